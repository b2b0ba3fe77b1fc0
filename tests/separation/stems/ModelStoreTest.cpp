// Model installation against a real HTTPS server on 127.0.0.1 with a certificate made for the run.

#include "EnsureInstalled.h"
#include "HttpsTestServer.h"

#include "library/DemucsStemSeparationModel.h"
#include "platform/AppPaths.h"
#include "platform/FullFileSystem.h"
#include "separation/common/DemucsError.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

namespace ostinel {
namespace {

using testing::ensureInstalled;
using testing::HttpsTestServer;
using testing::TestAnswer;
using testing::TestCertificate;

// This is U+2026, the single-character ellipsis that ends the status texts, so the expected
// strings must contain it rather than three dots.
const QString ellipsis = QString(QChar(0x2026));

// Records every write of the download fields, in order, as "field=value" lines.
class RecordingFields : public StemModelFields {
public:
    // Each entry is a "field=value" line, such as "progress=0" or "status=none", in call order;
    // tests compare it whole or check its first or last entry.
    std::vector<std::string> writes;
    // This mirrors the availability writes, so that after a sequence of writes it holds exactly
    // the models last set to true.
    std::set<DemucsStemSeparationModel> available;
    bool downloading = false;
    std::optional<QString> status, error;
    std::optional<double> progress;

    void setIsDownloadingStemModel(bool value) override {
        downloading = value;
        writes.push_back(std::string("downloading=") + (value ? "true" : "false"));
    }
    void setStemModelDownloadStatus(const std::optional<QString>& value) override {
        status = value;
        writes.push_back("status=" + (value ? value->toStdString() : "none"));
    }
    void setStemModelDownloadProgress(std::optional<double> value) override {
        progress = value;
        // QString::number uses up to six significant digits, so 0 and 1 are written as "0" and
        // "1", and fractions look like "0.974342".
        writes.push_back("progress=" + (value ? QString::number(*value).toStdString() : "none"));
    }
    void setStemModelDownloadError(const std::optional<QString>& value) override {
        error = value;
        writes.push_back("error=" + (value ? value->toStdString() : "none"));
    }
    void setStemModelAvailable(DemucsStemSeparationModel model, bool value) override {
        if (value) available.insert(model); else available.erase(model);
        // For example, "available htdemucs=true", where the model part comes from rawValue.
        writes.push_back("available " + std::string(rawValue(model)) + "=" + (value ? "true" : "false"));
    }
};

// Gives lowercase hex, which is the form the catalog requires; an upper-case digest is rejected
// below.
QString sha(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Makes deterministic filler whose bytes depend on both index and seed. For seed 1, index 0 gives
// 17, index 1 gives 48, and index 128 gives (3968 + 17 + 1) & 255 = 146. Different seeds give
// different contents and digests.
QByteArray patternBytes(int size, int seed) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 7)) & 0xff);
    return bytes;
}

const QByteArray weights = patternBytes(3000, 1);
// These 79 bytes are served and hashed but never loaded, since the store only checks them against
// the catalog.
const QByteArray config = R"({"model_class": "HTDemucsMLX", "sources": ["drums", "bass", "other", "vocals"]})";
// The store builds these paths from the base URL, the model name, "v1" and the file name.
const QString weightsPath = "/build-assets/veskit/htdemucs/v1/htdemucs.safetensors";
const QString configPath = "/build-assets/veskit/htdemucs/v1/htdemucs_config.json";

// The htdemucs digests and sizes are computed from the served bytes, so a correct download
// verifies. The htdemucs_6s entry has well-formed digests, but the server has no answer for its
// files, and no test installs it.
RemoteCatalog testCatalog() {
    return RemoteCatalog{
        {"htdemucs",
         {{"htdemucs.safetensors", sha(weights).toStdString(), weights.size()},
          {"htdemucs_config.json", sha(config).toStdString(), config.size()}}},
        {"htdemucs_6s", {{"htdemucs_6s.safetensors", std::string(64, 'a'), 10}, {"htdemucs_6s_config.json", std::string(64, 'b'), 10}}},
    };
}

// Install folders and download staging folders both live directly in this folder. Most tests check
// that it ends up holding only "htdemucs" or nothing at all.
QString v1Folder() { return AppPaths::modelsDirectory() + "/veskit/v1"; }
QString installFolder() { return v1Folder() + "/htdemucs"; }

QStringList entriesOf(const QString& folder) {
    // Hidden entries are included, so that .verified and dot-named staging folders show up;
    // entries are sorted by name for stable comparisons.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

void writeFile(const QString& path, const QByteArray& bytes) {
    // Missing parent folders are created first. A failed open only returns from this helper, with
    // a failure recorded.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}


// The two certificates are made once per suite and shared by every test. Each SetUp wipes the
// models directory and starts a fresh server with the two correct answers.
class ModelStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certificates_ = new QTemporaryDir();
        // Two separate self-signed identities: the server always presents "trusted", while
        // "stranger" is only used to make the client trust the wrong one.
        trusted_ = testing::makeLoopbackCertificate(certificates_->path(), "trusted");
        stranger_ = testing::makeLoopbackCertificate(certificates_->path(), "stranger");
    }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }

    void SetUp() override {
        // If openssl could not make the certificates, every test fails here with that reason, not
        // with a confusing TLS error.
        ASSERT_TRUE(trusted_ && stranger_) << "the openssl command could not make a certificate";
        QDir(AppPaths::modelsDirectory()).removeRecursively();
        // The server is replaced on every SetUp, including the ones the loops call, so answers,
        // request logs and ports never carry over between cases.
        server_ = std::make_unique<HttpsTestServer>(*trusted_);
        ASSERT_TRUE(server_->start());
        server_->setAnswer(weightsPath, TestAnswer{200, weights});
        server_->setAnswer(configPath, TestAnswer{200, config});
    }

    ModelDownloadSource source() const {
        ModelDownloadSource s;
        s.baseURL = server_->modelBaseURL();
        s.catalog = testCatalog();
        // The client accepts the server's self-signed certificate only because it is added here as
        // an extra CA.
        s.additionalCaCertificates = {trusted_->certificate};
        s.stallTimeoutMilliseconds = 10000;
        return s;
    }

    static QTemporaryDir* certificates_;
    static std::optional<TestCertificate> trusted_;
    static std::optional<TestCertificate> stranger_;
    std::unique_ptr<HttpsTestServer> server_;
    RecordingFields fields_;
};

// These are the definitions of the suite-wide statics that SetUpTestSuite fills.
QTemporaryDir* ModelStoreTest::certificates_ = nullptr;
std::optional<TestCertificate> ModelStoreTest::trusted_;
std::optional<TestCertificate> ModelStoreTest::stranger_;

TEST_F(ModelStoreTest, DownloadsVerifiesAndInstallsThenUsesTheInstallWithoutAnotherRequest) {
    ModelStore store(fields_, source());
    const auto result = ensureInstalled(store, DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_EQ(result.get(), installFolder());

    // Progress is weighted by bytes: after the weights it stands at 3000 / (3000 + 79), about
    // 0.974, and the config brings it to 1.
    const std::string firstShare = QString::number(double(weights.size()) / double(weights.size() + config.size())).toStdString();
    const std::vector<std::string> expected{
        "downloading=true",
        ("status=Preparing base model" + ellipsis).toStdString(),
        "progress=0",
        "error=none",
        ("status=Downloading htdemucs.safetensors" + ellipsis).toStdString(),
        "progress=0",
        "progress=" + firstShare,
        ("status=Downloading htdemucs_config.json" + ellipsis).toStdString(),
        "progress=" + firstShare,
        "progress=1",
        ("status=Verifying base model" + ellipsis).toStdString(),
        "status=Base model ready",
        "progress=1",
        "available htdemucs=true",
        "downloading=false",
    };
    // The whole sequence is compared, so the order of status, progress and availability writes is
    // part of the contract.
    EXPECT_EQ(fields_.writes, expected);

    EXPECT_EQ(entriesOf(installFolder()), (QStringList{".verified", "htdemucs.safetensors", "htdemucs_config.json"}));
    EXPECT_EQ(readFile(installFolder() + "/htdemucs.safetensors"), weights);
    // The marker is an empty file; only its presence counts.
    EXPECT_EQ(readFile(installFolder() + "/.verified"), QByteArray());
    // The download went into a staging folder beside the install folder, and that folder must have
    // been renamed or removed.
    EXPECT_EQ(entriesOf(v1Folder()), QStringList{"htdemucs"}) << "no staging folder may stay behind";
    EXPECT_EQ(server_->requestedPaths(), (QStringList{weightsPath, configPath}));
    EXPECT_EQ(store.installedModels({DemucsStemSeparationModel::htdemucs, DemucsStemSeparationModel::htdemucs6s}),
              std::vector<DemucsStemSeparationModel>{DemucsStemSeparationModel::htdemucs});

    // The writes are cleared so that the second call can be shown to write nothing at all.
    fields_.writes.clear();
    const auto again = ensureInstalled(store, DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(again.ok()) << again.errorMessage();
    EXPECT_EQ(again.get(), installFolder());
    // The count is still two: an installed, marked folder is used without any request.
    EXPECT_EQ(server_->requestedPaths().size(), 2);
    EXPECT_TRUE(fields_.writes.empty());
}

TEST_F(ModelStoreTest, ASecondRequestSharesTheRunningDownload) {
    ModelStore store(fields_, source());
    std::vector<AsyncResult<QString>> results;
    QEventLoop loop;
    auto collect = [&](const AsyncResult<QString>& r) {
        results.push_back(r);
        if (results.size() == 2) loop.quit();
    };
    // The download is registered during this call, so isDownloading is already true and the second
    // call joins it instead of starting another.
    store.ensureModelInstalled(DemucsStemSeparationModel::htdemucs, collect);
    EXPECT_TRUE(store.isDownloading(DemucsStemSeparationModel::htdemucs));
    store.ensureModelInstalled(DemucsStemSeparationModel::htdemucs, collect);
    // The timer only keeps a hang from blocking the test; normally the second completion quits the
    // loop.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) EXPECT_EQ(r.get(), installFolder());
    EXPECT_EQ(server_->requestedPaths().size(), 2) << "one request per file, not per caller";
}

struct FailureCase {
    const char* label;
    std::function<void(HttpsTestServer&, ModelDownloadSource&)> arrange;
    // When prefixOnly is set, only the start of the message is compared, and the rest may vary.
    std::string message;  // exact, or a prefix when `prefixOnly`
    bool prefixOnly = false;
};

TEST_F(ModelStoreTest, FailedDownloadsReportTheirCauseAndInstallNothing) {
    const std::vector<FailureCase> cases{
        {"404 for the weights",
         [](HttpsTestServer& s, ModelDownloadSource&) { s.setAnswer(weightsPath, TestAnswer{404, "missing"}); },
         "Download failed for htdemucs.safetensors with HTTP 404."},
        {"500 for the config",
         [](HttpsTestServer& s, ModelDownloadSource&) { s.setAnswer(configPath, TestAnswer{500, "oops"}); },
         "Download failed for htdemucs_config.json with HTTP 500."},
        {"wrong bytes",
         [](HttpsTestServer& s, ModelDownloadSource&) { s.setAnswer(weightsPath, TestAnswer{200, patternBytes(3000, 2)}); },
         "Downloaded htdemucs.safetensors did not match the expected checksum."},
        {"more bytes than the catalog's count",
         [](HttpsTestServer& s, ModelDownloadSource&) { s.setAnswer(weightsPath, TestAnswer{200, weights + weights}); },
         "Downloaded htdemucs.safetensors did not match the expected checksum."},
        {"more bytes than the catalog's count, length not announced",
         [](HttpsTestServer& s, ModelDownloadSource&) {
             // The fields are status, body, dropMidway and omitLength. The 6000 bytes arrive with
             // no Content-Length and end when the connection closes, and the result is still the
             // checksum failure.
             s.setAnswer(weightsPath, TestAnswer{200, weights + weights, false, true});
         },
         "Downloaded htdemucs.safetensors did not match the expected checksum."},
        {"connection dropped mid-file",
         [](HttpsTestServer& s, ModelDownloadSource&) { s.setAnswer(weightsPath, TestAnswer{200, weights, true}); },
         "Connection closed"},
        {"closed port",
         [](HttpsTestServer&, ModelDownloadSource& src) {
             // The probe takes a free port and closes it at once, so the URL points at a port
             // where nothing listens.
             QTcpServer probe;
             probe.listen(QHostAddress::LocalHost, 0);
             const quint16 port = probe.serverPort();
             probe.close();
             src.baseURL.setPort(port);
         },
         "Connection refused"},
        {"untrusted certificate",
         [](HttpsTestServer&, ModelDownloadSource& src) { src.additionalCaCertificates = {stranger_->certificate}; },
         "SSL handshake failed", true},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh server per case: one case's broken answer must not leak into the next.
        SetUp();
        RecordingFields fields;
        ModelDownloadSource src = source();
        c.arrange(*server_, src);
        ModelStore store(fields, src);
        const auto result = ensureInstalled(store, DemucsStemSeparationModel::htdemucs);
        ASSERT_FALSE(result.ok());
        const std::string message = result.errorMessage();
        if (c.prefixOnly) {
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
            EXPECT_FALSE(message.empty());
        } else {
            EXPECT_EQ(message, c.message);
        }
        // After a failure only the error stays set; status and progress go back to none and the
        // last write ends the download.
        EXPECT_EQ(fields.error, QString::fromStdString(message));
        EXPECT_EQ(fields.status, std::nullopt);
        EXPECT_EQ(fields.progress, std::nullopt);
        EXPECT_FALSE(fields.downloading);
        EXPECT_TRUE(fields.available.empty());
        EXPECT_EQ(fields.writes.back(), "downloading=false");
        // Nothing at all may stay in the v1 folder: no staging folder and no half-made install
        // folder.
        EXPECT_TRUE(entriesOf(v1Folder()).isEmpty()) << entriesOf(v1Folder()).join(", ").toStdString();
    }
}

TEST_F(ModelStoreTest, AModelWithoutAVerifiedSourceIsNeverRequested) {
    struct Case {
        const char* label;
        std::function<void(ModelDownloadSource&)> arrange;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no digest", [](ModelDownloadSource& s) { s.catalog["htdemucs"][1].sha256.clear(); },
         "No verified download source is configured for the base model."},
        {"plain http address", [](ModelDownloadSource& s) { s.baseURL.setScheme("http"); },
         "No verified download source is configured for the base model."},
        {"no address", [](ModelDownloadSource& s) { s.baseURL = QUrl(); },
         "No verified download source is configured for the base model."},
        {"an upper-case digest", [](ModelDownloadSource& s) {
             // Digests must be lowercase hex; the same value in upper case counts as no verified
             // source.
             for (char& c : s.catalog["htdemucs"][0].sha256) c = static_cast<char>(std::toupper(c));
         },
         "No verified download source is configured for the base model."},
        {"a file name with a folder", [](ModelDownloadSource& s) { s.catalog["htdemucs"][0].name = "../htdemucs.safetensors"; },
         "No verified download source is configured for the base model."},
        {"a hidden file name", [](ModelDownloadSource& s) { s.catalog["htdemucs"][1].name = ".verified"; },
         "No verified download source is configured for the base model."},
        {"no byte count", [](ModelDownloadSource& s) { s.catalog["htdemucs"][1].byteCount = 0; },
         "No verified download source is configured for the base model."},
        {"no catalog entry", [](ModelDownloadSource& s) { s.catalog.erase("htdemucs"); },
         "No remote catalog entry for htdemucs."},
    };
    // What the stem view asks to tell downloadable models apart says yes exactly when the store
    // would download.
    EXPECT_TRUE(ModelStore(fields_, source()).hasVerifiedSource(DemucsStemSeparationModel::htdemucs));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingFields fields;
        ModelDownloadSource src = source();
        c.arrange(src);
        ModelStore store(fields, src);
        EXPECT_FALSE(store.hasVerifiedSource(DemucsStemSeparationModel::htdemucs));
        // The store's answer and the free function's answer on the same source must agree.
        EXPECT_FALSE(hasVerifiedSource(src, DemucsStemSeparationModel::htdemucs));
        const auto result = ensureInstalled(store, DemucsStemSeparationModel::htdemucs);
        EXPECT_EQ(result.errorMessage(), c.message);
        EXPECT_TRUE(fields.writes.empty());
        EXPECT_TRUE(server_->requestedPaths().isEmpty());
        // The refusal comes before any work: no field writes, no request, and not even the v1
        // folder is created.
        EXPECT_FALSE(QFileInfo::exists(v1Folder()));
    }
}

TEST_F(ModelStoreTest, FolderStatesDecideBetweenUseMarkAndDownload) {
    const QByteArray damaged = patternBytes(3000, 9);
    struct Case {
        const char* label;
        // Empty means the weights file is not written, while the config is always written.
        QByteArray weightsOnDisk;  // empty: file absent
        bool marker;
        int serverWeightsStatus;
        bool expectSuccess;
        int expectedRequests;
        QByteArray expectedWeightsAfter;
        std::vector<std::string> expectedWrites;  // empty: checked only for "no writes"
    };
    // Read each row as its label says. A marker means the folder is used without hashing, even
    // with damaged bytes. Matching files without a marker get one, without requests. Wrong or
    // missing weights trigger a full download (two requests). A 404 on the weights stops after one
    // request and keeps the old damaged file.
    const std::vector<Case> cases{
        {"marked folder is trusted as it is", damaged, true, 200, true, 0, damaged, {}},
        {"verified files without marker get the marker", weights, false, 200, true, 0, weights, {}},
        {"wrong file without marker is downloaded again", damaged, false, 200, true, 2, weights, {"downloading=true"}},
        {"missing file without marker is downloaded", QByteArray(), false, 200, true, 2, weights, {"downloading=true"}},
        {"failed replacement keeps the old folder", damaged, false, 404, false, 1, damaged, {"downloading=true"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        if (!c.weightsOnDisk.isEmpty()) writeFile(installFolder() + "/htdemucs.safetensors", c.weightsOnDisk);
        writeFile(installFolder() + "/htdemucs_config.json", config);
        if (c.marker) writeFile(installFolder() + "/.verified", QByteArray());
        if (c.serverWeightsStatus != 200) server_->setAnswer(weightsPath, TestAnswer{c.serverWeightsStatus, "no"});

        RecordingFields fields;
        ModelStore store(fields, source());
        const auto result = ensureInstalled(store, DemucsStemSeparationModel::htdemucs);
        EXPECT_EQ(result.ok(), c.expectSuccess) << result.errorMessage();
        EXPECT_EQ(server_->requestedPaths().size(), c.expectedRequests);
        EXPECT_EQ(readFile(installFolder() + "/htdemucs.safetensors"), c.expectedWeightsAfter);
        // The marker exists exactly when the call succeeded: a failed replacement leaves the old
        // folder unmarked.
        EXPECT_EQ(QFileInfo::exists(installFolder() + "/.verified"), c.expectSuccess);
        EXPECT_EQ(entriesOf(v1Folder()), QStringList{"htdemucs"});
        // The rows with no expected writes take a silent path, while the downloading rows must
        // start with "downloading=true".
        if (c.expectedWrites.empty()) {
            EXPECT_TRUE(fields.writes.empty()) << "the available models are not touched on this path";
        } else {
            ASSERT_FALSE(fields.writes.empty());
            EXPECT_EQ(fields.writes.front(), c.expectedWrites.front());
        }
    }
}

TEST_F(ModelStoreTest, InstalledModelsNeedAReadableMarkerAndEveryCatalogFile) {
    struct Case {
        const char* label;
        bool weights, config, marker;
        bool installed;
    };
    const std::vector<Case> cases{
        {"all present", true, true, true, true},
        {"no marker", true, true, false, false},
        {"no config", true, false, true, false},
        {"no weights", false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // There is no SetUp call here, so each case clears the models folder itself.
        QDir(AppPaths::modelsDirectory()).removeRecursively();
        // Content is never hashed here: any bytes will do.
        if (c.weights) writeFile(installFolder() + "/htdemucs.safetensors", "x");
        if (c.config) writeFile(installFolder() + "/htdemucs_config.json", "y");
        if (c.marker) writeFile(installFolder() + "/.verified", QByteArray());
        RecordingFields fields;
        ModelStore store(fields, source());
        // Presence of the marker and of every catalog file name is enough. htdemucs6s is never
        // present, so at most one model is found.
        const auto found = store.installedModels({DemucsStemSeparationModel::htdemucs, DemucsStemSeparationModel::htdemucs6s});
        EXPECT_EQ(found.size(), c.installed ? 1u : 0u);
        // refreshModelAvailability reports the same answer through the fields as installedModels
        // gives directly.
        store.refreshModelAvailability(DemucsStemSeparationModel::htdemucs);
        EXPECT_EQ(fields.available.count(DemucsStemSeparationModel::htdemucs), c.installed ? 1u : 0u);
    }
}

// This uses the same fixture under its own suite name.
class ReliabilityModelStore : public ModelStoreTest {};

// Killed just before the staging folder was renamed into place, the model used to be lost: the
// old copy stayed in its set-aside folder for good, and so did download staging folders.
TEST_F(ReliabilityModelStore, AnUpdateKilledAtEachStepLeavesAnInstalledModelAtTheNextStart) {
    const QByteArray oldWeights = patternBytes(3000, 5);
    struct Case {
        const char* label;
        std::optional<InstallStep> killedAfter;  // none: killed during the download
        bool newInstalled;
    };
    // Kills before the new copy is in place must leave the old model installed; kills after it
    // must leave the new one.
    const Case cases[] = {
        {"during the download", std::nullopt, false},
        {"after the marker", InstallStep::markerWritten, false},
        {"after setting the old copy aside", InstallStep::oldSetAside, false},
        {"after moving the new copy in", InstallStep::newInPlace, true},
        {"after removing the old copy", InstallStep::oldRemoved, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        writeFile(installFolder() + "/htdemucs.safetensors", oldWeights);
        writeFile(installFolder() + "/htdemucs_config.json", config);
        writeFile(installFolder() + "/.verified", QByteArray());
        // The staging folder is hidden, named after the model plus an upper-case UUID, and lives
        // in v1 beside the install folder, where the next start must find and remove it.
        const QString staging = v1Folder() + "/.htdemucs-download-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        writeFile(staging + "/htdemucs.safetensors", weights);
        // A kill during the download leaves the config under its hidden ".part" name; the later
        // steps start from a complete staging folder.
        writeFile(staging + (c.killedAfter ? "/htdemucs_config.json" : "/.htdemucs_config.json.part"), config);

        // The install runs in a forked child that SIGKILL stops at the chosen step, so no cleanup
        // code runs, while the parent keeps the files exactly as the child left them.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // For this case the child dies before installStagedBundle runs, as if killed during
            // the download.
            if (!c.killedAfter) ::raise(SIGKILL);
            // The callback runs after each InstallStep and kills the process at the step named by
            // the case.
            installStagedBundle(staging, installFolder(), [&c](InstallStep step) {
                if (step == *c.killedAfter) ::raise(SIGKILL);
            });
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // The next start.
        RecordingFields fields;
        // Constructing the store is the next start: the checks below rely on its constructor
        // clearing staging and set-aside folders and finishing or undoing the move.
        ModelStore store(fields, source());
        EXPECT_EQ(entriesOf(v1Folder()), QStringList{"htdemucs"}) << "no staging or set-aside folder is left";
        EXPECT_EQ(readFile(installFolder() + "/htdemucs.safetensors"), c.newInstalled ? weights : oldWeights);
        EXPECT_TRUE(isModelInstalled(installFolder(), DemucsStemSeparationModel::htdemucs, testCatalog()));
        EXPECT_EQ(store.installedModels({DemucsStemSeparationModel::htdemucs}).size(), 1u);
        // Recovery must come from the files on disk alone, not from a new download.
        EXPECT_TRUE(server_->requestedPaths().isEmpty());
    }
}

TEST_F(ReliabilityModelStore, TheMarkerOnAFullDiskFailsWithTheSystemsReason) {
    testing::FullFileSystem disk(AppPaths::modelsDirectory(), "size=1m,nr_inodes=64");
    // Without a file system that can run out of inodes, the failure cannot be produced, so the
    // test skips with the reason it was given.
    if (!disk.isTmpfs()) GTEST_SKIP() << "an empty marker file only fails on a file system without free inodes, "
                                         "which needs a tmpfs mount: " << disk.how();
    writeFile(installFolder() + "/htdemucs.safetensors", weights);
    writeFile(installFolder() + "/htdemucs_config.json", config);
    // The files are written first, and then the disk is filled, so they exist but creating the
    // marker fails.
    disk.fillInodes(0);

    RecordingFields fields;
    // Unmarked files that match the catalog take the path that writes the marker, which fails
    // here.
    ModelStore store(fields, source());
    const auto result = ensureInstalled(store, DemucsStemSeparationModel::htdemucs);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(QString::fromStdString(result.errorMessage()), disk.expectedReason());
    EXPECT_FALSE(QFileInfo::exists(installFolder() + "/.verified"));
    // The failed marker leaves the folder exactly as it was, without a partly created marker.
    EXPECT_EQ(entriesOf(installFolder()), (QStringList{"htdemucs.safetensors", "htdemucs_config.json"}));
}

TEST_F(ReliabilityModelStore, ACancelledDownloadTellsEveryWaiterLaterAndLeavesNothing) {
    RecordingFields fields;
    ModelStore store(fields, source());
    std::vector<std::string> outcomes;
    bool calledInside = false;
    QEventLoop loop;
    // Two waiters join the same download.
    for (int i = 0; i < 2; ++i) {
        store.ensureModelInstalled(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<QString>& r) {
            outcomes.push_back(r.errorMessage());
            if (outcomes.size() == 2) loop.quit();
        });
    }
    ASSERT_TRUE(store.isDownloading(DemucsStemSeparationModel::htdemucs));
    // cancel is called while the download is still running, and no completion may run inside it.
    store.cancel(DemucsStemSeparationModel::htdemucs);
    calledInside = !outcomes.empty();
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    // The loop only runs if both completions have not already arrived; the timer guards against a
    // hang.
    if (outcomes.size() < 2) loop.exec();

    EXPECT_FALSE(calledInside) << "completions come later, through the event loop";
    // Both waiters get the cancellation message.
    EXPECT_EQ(outcomes, (std::vector<std::string>(2, DemucsError::cancelled().what())));
    EXPECT_FALSE(store.isDownloading(DemucsStemSeparationModel::htdemucs));
    EXPECT_FALSE(fields.downloading);
    EXPECT_EQ(fields.error, std::nullopt);
    EXPECT_EQ(fields.status, std::nullopt);
    // Cancelling clears the status and leaves no staging folder, but sets no error.
    EXPECT_TRUE(entriesOf(v1Folder()).isEmpty());

    // The next request downloads afresh.
    const auto again = ensureInstalled(store, DemucsStemSeparationModel::htdemucs);
    ASSERT_TRUE(again.ok()) << again.errorMessage();
    EXPECT_EQ(readFile(installFolder() + "/htdemucs.safetensors"), weights);
}

TEST(ModelFilesTest, Sha256HexStreamsFilesOfAnySize) {
    QTemporaryDir dir;
    // The contents are empty, three bytes and just over 3 MiB (3 * 1048576 + 17 = 3145745 bytes),
    // and each must hash like the in-memory digest.
    const std::vector<QByteArray> contents{QByteArray(), QByteArray("abc"), patternBytes(3 * (1 << 20) + 17, 5)};
    for (const QByteArray& bytes : contents) {
        writeFile(dir.path() + "/f", bytes);
        EXPECT_EQ(sha256Hex(dir.path() + "/f"), sha(bytes));
    }
    // The digest is always 64 hex characters, the length of a SHA-256 digest.
    EXPECT_EQ(sha256Hex(dir.path() + "/f").size(), 64);
    // This pins the hex form of the helper used as the reference above against a fixed digest.
    EXPECT_EQ(sha(QByteArray("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A missing file raises an exception instead of returning a digest of nothing.
    EXPECT_THROW(sha256Hex(dir.path() + "/absent"), std::exception);
}

}  // namespace
}  // namespace ostinel
