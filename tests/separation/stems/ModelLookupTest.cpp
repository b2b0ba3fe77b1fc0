// Where a stem model may be, and whether it may be used: the mixer's availability, the
// installer and the checkpoint loader give one answer. Models are written by the random
// checkpoint writer of the checkpoint tool (small networks) into real folders.

#include "EnsureInstalled.h"

#include "audio/AudioEngine.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/audio/OfflineOutputDevice.h"
#include "separation/common/StemSeparationError.h"
#include "separation/network/RandomCheckpoint.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelLookup.h"
#include "separation/stems/ModelStore.h"
#include "separation/stems/StemJobs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>

namespace ostinel {
namespace {

// Every test here judges, installs or offers this one model.
constexpr auto base = DemucsStemSeparationModel::htdemucs;

// Describes a deliberately tiny network (8 channels, depth 2, one transformer layer), so that
// writing a random checkpoint stays fast. The damage cases below also start from this
// configuration and change one key.
nlohmann::json smallConfig(std::vector<std::string> sources = {"drums", "bass", "other", "vocals"}) {
    return nlohmann::json{
        {"model_class", "HTDemucsMLX"},
        {"kwargs",
         {{"sources", sources}, {"audio_channels", 2}, {"channels", 8}, {"growth", 2}, {"nfft", 256}, {"depth", 2},
          {"norm_starts", 1}, {"dconv_comp", 4}, {"t_layers", 1}, {"t_heads", 2}, {"t_hidden_scale", 2.0},
          {"samplerate", 44100}, {"segment", 0.1}}},
    };
}

// This folder is the first place the loader looks. SetUp deletes the whole app directory, so every
// case starts with it absent.
QString installFolder() { return modelInstallDirectory(base); }

// The checkpoint is written into the folder. A different seed gives different weight bytes, which
// the digest test relies on (seed 7 against the reference written with seed 1). Writing again
// replaces a damaged configuration with a valid one.
void writeModel(const QString& folder, std::uint64_t seed = 1) {
    writeRandomCheckpoint(toFilesystemPath(folder), "htdemucs", smallConfig(), seed);
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives a lowercase hex SHA-256 of the file. An unreadable file is hashed as empty bytes.
std::string digestOf(const QString& path) {
    return QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256).toHex().toStdString();
}

// This build's catalog without digests: models are the user's own files.
RemoteCatalog catalogWithoutDigests() {
    RemoteCatalog catalog = remoteCatalog();
    for (auto& [name, files] : catalog)
        for (auto& file : files) file.sha256.clear();
    return catalog;
}

// Throws away every field write, for tests where only the install result matters.
class NoFields : public StemModelFields {
public:
    void setIsDownloadingStemModel(bool) override {}
    void setStemModelDownloadStatus(const std::optional<QString>&) override {}
    void setStemModelDownloadProgress(std::optional<double>) override {}
    void setStemModelDownloadError(const std::optional<QString>&) override {}
    void setStemModelAvailable(DemucsStemSeparationModel, bool) override {}
};

AsyncResult<QString> ensureInstalled(ModelStore& store) { return testing::ensureInstalled(store, base); }

ModelDownloadSource sourceWith(RemoteCatalog catalog) {
    // With no base URL, ensureInstalled can only succeed with a folder that is already on disk.
    ModelDownloadSource source;  // no address: nothing is ever downloaded
    source.catalog = std::move(catalog);
    return source;
}

// TEST_F runs SetUp once per test, so the table-driven tests call it again for each case to wipe
// the install folder and unset the variable.
class ModelLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppPaths::appDirectory()).removeRecursively();
        qunsetenv("VESKIT_MODEL_DIR");
    }
    void TearDown() override { qunsetenv("VESKIT_MODEL_DIR"); }

    // This folder stands in for $VESKIT_MODEL_DIR and outlives the cases of a test, so the loops
    // clear it themselves.
    QTemporaryDir elsewhere_;
};

TEST_F(ModelLookupTest, AModelPlacedByHandIsUsedWithoutAMarkerWhereTheLoaderFindsIt) {
    struct Case {
        const char* label;
        bool inInstallFolder;
        QString variableFolder;  // $VESKIT_MODEL_DIR ("" unset)
        QString modelFolder;     // where the files are written
    };
    const QString variable = elsewhere_.path();
    const std::vector<Case> cases{
        {"install folder", true, "", installFolder()},
        {"$VESKIT_MODEL_DIR/<name>", false, variable, variable + "/htdemucs"},
        {"$VESKIT_MODEL_DIR itself", false, variable, variable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Earlier cases left their own model behind, in the install folder or in the variable
        // folder; resetting both keeps each case's folder the only one that exists.
        SetUp();
        QDir(variable).removeRecursively();
        QDir().mkpath(variable);
        // An empty variableFolder leaves the variable unset by SetUp, so only the install folder
        // is a candidate.
        if (!c.variableFolder.isEmpty()) qputenv("VESKIT_MODEL_DIR", c.variableFolder.toUtf8());
        writeModel(c.modelFolder);
        // A hand-placed model has no .verified marker; the test proves that the marker is not
        // required.
        ASSERT_FALSE(QFileInfo::exists(c.modelFolder + "/.verified"));

        const ModelFolderVerdict verdict = judgeModelFolder(base, installFolder(), catalogWithoutDigests());
        EXPECT_EQ(verdict.state, ModelFolderVerdict::State::usable) << verdict.reason.toStdString();
        // The paths are compared after cleanPath, because the verdict and the case may differ in
        // separators, for example a trailing slash.
        EXPECT_EQ(QDir::cleanPath(verdict.folder), QDir::cleanPath(c.modelFolder));

        // The installer hands that folder to the separator, and downloads nothing.
        NoFields fields;
        ModelStore store(fields, sourceWith(catalogWithoutDigests()));
        const auto installed = ensureInstalled(store);
        ASSERT_TRUE(installed.ok()) << installed.errorMessage();
        EXPECT_EQ(QDir::cleanPath(installed.get()), QDir::cleanPath(c.modelFolder));
        // A folder used as it is must not gain a marker, even when it is usable.
        EXPECT_FALSE(QFileInfo::exists(c.modelFolder + "/.verified")) << "the user's folder is not written to";
    }
}

TEST_F(ModelLookupTest, AFolderTheLoaderRefusesIsNamedWithItsReasonAndNotUsed) {
    struct Case {
        const char* label;
        std::function<void(const QString& folder)> damage;
        std::string reasonPart;
    };
    const std::vector<Case> cases{
        {"configuration is not JSON",
         [](const QString& folder) { std::ofstream(toFilesystemPath(folder + "/htdemucs_config.json")) << "{\"model_class\": "; },
         "parse error"},
        {"unknown network class",
         [](const QString& folder) {
             nlohmann::json config = smallConfig();
             config["model_class"] = "Transformer9000";
             std::ofstream(toFilesystemPath(folder + "/htdemucs_config.json")) << config.dump();
         },
         "Unknown model class 'Transformer9000'"},
        {"weights of another network",
         [](const QString& folder) {
             nlohmann::json config = smallConfig();
             config["kwargs"]["channels"] = 16;  // every weight now has the wrong shape
             std::ofstream(toFilesystemPath(folder + "/htdemucs_config.json")) << config.dump();
         },
         "Shape mismatch for \"encoder.0.conv.conv.weight\""},
    };
    // Each case writes a good model and then breaks one file. The verdict must stay on the install
    // folder, carry the loader's own wording and turn back to usable once the model is rewritten.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        writeModel(installFolder());
        c.damage(installFolder());

        const ModelFolderVerdict verdict = judgeModelFolder(base, installFolder(), catalogWithoutDigests());
        EXPECT_EQ(verdict.state, ModelFolderVerdict::State::unusable);
        EXPECT_EQ(verdict.folder, installFolder());
        EXPECT_NE(verdict.reason.toStdString().find(c.reasonPart), std::string::npos) << verdict.reason.toStdString();
        const std::string shown = unusableModelText(base, verdict).toStdString();
        // rfind with position 0 returning 0 means the shown text starts with this exact sentence;
        // the reason follows it.
        EXPECT_EQ(shown.rfind("The base model in " + installFolder().toStdString() + " cannot be used: ", 0), 0u) << shown;

        // The installer does not offer it to the separator either.
        NoFields fields;
        ModelStore store(fields, sourceWith(catalogWithoutDigests()));
        const auto installed = ensureInstalled(store);
        ASSERT_FALSE(installed.ok());
        // The installer refuses with the same text the mixer shows, not with a message of its own.
        EXPECT_EQ(installed.errorMessage(), shown);

        // Mended, it is judged again and used.
        writeModel(installFolder(), 2);
        EXPECT_EQ(judgeModelFolder(base, installFolder(), catalogWithoutDigests()).state,
                  ModelFolderVerdict::State::usable);
    }
}

TEST_F(ModelLookupTest, WithDigestsOnlyMatchingFilesAreUsed) {
    // The reference folder supplies the digests the catalog expects, taken from a seed-1 model.
    writeModel(elsewhere_.path() + "/reference");
    const QString reference = elsewhere_.path() + "/reference";
    RemoteCatalog catalog = remoteCatalog();
    catalog["htdemucs"] = {{"htdemucs.safetensors", digestOf(reference + "/htdemucs.safetensors"), 100},
                           {"htdemucs_config.json", digestOf(reference + "/htdemucs_config.json"), 100}};

    // Other weights in the install folder, no marker: not offered, and not handed out.
    writeModel(installFolder(), 7);
    ModelFolderVerdict verdict = judgeModelFolder(base, installFolder(), catalog);
    EXPECT_EQ(verdict.state, ModelFolderVerdict::State::unusable);
    EXPECT_EQ(verdict.reason, "Its files do not match the checksums this build expects.");
    {
        NoFields fields;
        ModelStore store(fields, sourceWith(catalog));
        EXPECT_FALSE(ensureInstalled(store).ok());
    }

    // The same in $VESKIT_MODEL_DIR.
    QDir(installFolder()).removeRecursively();
    qputenv("VESKIT_MODEL_DIR", elsewhere_.path().toUtf8());
    writeModel(elsewhere_.path() + "/htdemucs", 7);
    EXPECT_EQ(judgeModelFolder(base, installFolder(), catalog).state, ModelFolderVerdict::State::unusable);

    // The right files there are used where they are.
    writeModel(elsewhere_.path() + "/htdemucs", 1);
    verdict = judgeModelFolder(base, installFolder(), catalog);
    EXPECT_EQ(verdict.state, ModelFolderVerdict::State::usable);
    NoFields fields;
    ModelStore store(fields, sourceWith(catalog));
    const auto installed = ensureInstalled(store);
    ASSERT_TRUE(installed.ok()) << installed.errorMessage();
    // The store hands out the variable's folder itself; nothing is copied into the install folder.
    EXPECT_EQ(installed.get(), elsewhere_.path() + "/htdemucs");

    // A downloaded model (marked) is trusted as it is, whatever its bytes.
    writeModel(installFolder(), 9);
    // An empty .verified file marks the folder as downloaded, and then the seed-9 bytes are not
    // hashed against the catalog.
    std::ofstream(toFilesystemPath(installFolder() + "/.verified"));
    EXPECT_EQ(judgeModelFolder(base, installFolder(), catalog).state, ModelFolderVerdict::State::usable);
}

TEST_F(ModelLookupTest, TheInstallFolderComesBeforeTheVariableAsForTheLoader) {
    qputenv("VESKIT_MODEL_DIR", elsewhere_.path().toUtf8());
    // The order is install/<name>, install, variable/<name>, variable.
    EXPECT_EQ(modelFolderCandidates(base, "/i"), (QStringList{"/i/htdemucs", "/i", elsewhere_.path() + "/htdemucs",
                                                              elsewhere_.path()}));
    // An empty variable adds no candidates, just like an unset one.
    qputenv("VESKIT_MODEL_DIR", "");
    EXPECT_EQ(modelFolderCandidates(base, "/i"), (QStringList{"/i/htdemucs", "/i"}));

    // A broken install folder is what the loader would take: it is reported, not skipped.
    qputenv("VESKIT_MODEL_DIR", elsewhere_.path().toUtf8());
    writeModel(elsewhere_.path());
    writeModel(installFolder());
    // "[]" is valid JSON but not a configuration object. The verdict stops at this broken first
    // candidate and does not fall through to the good model in the variable folder.
    std::ofstream(toFilesystemPath(installFolder() + "/htdemucs_config.json")) << "[]";
    const ModelFolderVerdict verdict = judgeModelFolder(base, installFolder(), catalogWithoutDigests());
    EXPECT_EQ(verdict.folder, installFolder());
    EXPECT_EQ(verdict.state, ModelFolderVerdict::State::unusable);
    EXPECT_EQ(verdict.reason, "Unsupported model backend: Invalid model config JSON");
}

TEST_F(ModelLookupTest, AModelAddedWhileRunningIsOfferedAtTheNextLook) {
    // The engine takes its offered models from StemJobs::installedModels; the output device is
    // offline, so no sound hardware is needed.
    AudioEngine engine(&StemJobs::installedModels, std::make_unique<OfflineOutputDevice>());
    StemJobs jobs(engine, sourceWith(catalogWithoutDigests()));
    QSignalSpy looked(&jobs, &StemJobs::modelsRechecked);
    // The first look runs when StemJobs is created and finishes asynchronously, so the test waits
    // for its signal before checking anything.
    ASSERT_TRUE(looked.wait(20000));  // the look made at creation
    EXPECT_TRUE(engine.availableStemSeparationModels().empty());
    EXPECT_EQ(jobs.modelVerdict(base)->state, ModelFolderVerdict::State::absent);

    writeModel(installFolder());
    // A model written after creation is only seen once recheckModels runs and its signal arrives.
    jobs.recheckModels();
    ASSERT_TRUE(looked.wait(20000));
    EXPECT_EQ(engine.availableStemSeparationModels(), std::set{base});
    EXPECT_EQ(jobs.modelVerdict(base)->folder, installFolder());

    // Broken while running: withdrawn, with the reason kept for the mixer.
    std::ofstream(toFilesystemPath(installFolder() + "/htdemucs_config.json")) << "not json";
    jobs.recheckModels();
    ASSERT_TRUE(looked.wait(20000));
    EXPECT_TRUE(engine.availableStemSeparationModels().empty());
    EXPECT_EQ(jobs.modelVerdict(base)->state, ModelFolderVerdict::State::unusable);
    EXPECT_FALSE(jobs.modelVerdict(base)->reason.isEmpty());
}

}  // namespace
}  // namespace ostinel
