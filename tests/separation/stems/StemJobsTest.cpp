// Stem files and the audio engine's stem jobs: a generated song split by a small random network
// installed by the test, through the real separator, writer, player and song library.

#include "EnsureInstalled.h"
#include "HttpsTestServer.h"
#include "TestSignals.h"

#include "array/Safetensors.h"
#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "library/RecordingIdentity.h"
#include "library/SplitDescription.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/audio/AudioIO.h"
#include "platform/audio/OfflineOutputDevice.h"
#include "platform/FullFileSystem.h"
#include "platform/ReadOnlyFolder.h"
#include "separation/common/DemucsError.h"
#include "separation/common/StemSeparationError.h"
#include "separation/network/CheckpointLoader.h"
#include "separation/runtime/SeparationQueue.h"
#include "separation/network/HTDemucsGraph.h"
#include "separation/network/HTDemucsRuntimeConfig.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelLookup.h"
#include "separation/stems/StemFiles.h"
#include "separation/stems/StemJobs.h"
#include "separation/stems/StemPlatformError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <numbers>

namespace ostinel {
namespace {

// Runs what was posted to the main thread so far: a call queued now runs after it.
void runPostedWork() {
    bool reached = false;
    QMetaObject::invokeMethod(qApp, [&reached] { reached = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reached; }, 10000));
}

const QChar ellipsis(0x2026);
constexpr std::int64_t songFrames = 13230;  // 0.3 s at 44.1 kHz

// A network small enough to split 0.3 s in a fraction of a second.
nlohmann::json smallNetworkConfig() {
    return nlohmann::json{
        {"model_class", "HTDemucsMLX"},
        {"kwargs",
         {{"sources", {"drums", "bass", "other", "vocals"}}, {"audio_channels", 2}, {"channels", 8}, {"growth", 2},
          {"nfft", 256}, {"depth", 2}, {"norm_starts", 1}, {"dconv_comp", 4}, {"t_layers", 1}, {"t_heads", 2},
          {"t_hidden_scale", 2.0}, {"samplerate", 44100}, {"segment", 0.1}}},
    };
}

// Writes the base model's two files with seeded random weights into `folder`.
void writeRandomBaseModel(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const nlohmann::json config = smallNetworkConfig();
    HTDemucsGraph graph(HTDemucsRuntimeConfig::fromConfig(config));
    std::map<std::string, Array> weights;
    for (const auto& [key, parameter] : graph.parameters()) weights.emplace(key, *parameter);
    array::saveSafetensors((folder / "htdemucs.safetensors").string(), weights);
    std::ofstream(folder / "htdemucs_config.json") << config.dump(1);
}

// Installs the base model as a finished download leaves it: both files and the marker.
void installRandomBaseModel() {
    const std::filesystem::path folder = toFilesystemPath(modelInstallDirectory(DemucsStemSeparationModel::htdemucs));
    writeRandomBaseModel(folder);
    std::ofstream(folder / modelVerifiedMarkerName);
}

QByteArray readAll(const std::filesystem::path& path) {
    QFile file(fromFilesystemPath(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

DemucsAudio tone(std::int64_t frames, double frequency) {
    return DemucsAudio::make(testing::twoToneStereo(frames, frequency), 2, 44100);
}

using testing::waitFor;

class StemJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppPaths::appDirectory()).removeRecursively();
        installRandomBaseModel();
        songs_ = std::filesystem::path(songsDir_.path().toStdString());
        AudioIO::writeWAV(tone(songFrames, 220.0), songs_ / "song.wav", WAVBitDepth::float32);
        AudioIO::writeWAV(tone(songFrames * 2, 330.0), songs_ / "other song.wav", WAVBitDepth::float32);
        engine_ = std::make_unique<AudioEngine>(&StemJobs::installedModels,
                                                std::make_unique<OfflineOutputDevice>());
        jobs_ = std::make_unique<StemJobs>(*engine_);
        QObject::connect(engine_.get(), &AudioEngine::stemSeparationStatusChanged, [this] {
            const auto& status = engine_->stemSeparationStatus();
            statuses_.push_back(status ? *status : QStringLiteral("<none>"));
        });
    }

    AsyncResult<SongStemReference> split() {
        return waitFor<SongStemReference>([this](auto done) { jobs_->splitStems(DemucsStemSeparationModel::htdemucs, done); });
    }

    // Runs `action` once, at the first turn of the event loop at which the split's finished stems
    // are being attached to the player (one per turn).
    void onceStemsAreStaged(std::function<void()> action) {
        stagingWatch_ = std::make_unique<QTimer>();
        stagingWatch_->setInterval(0);
        QObject::connect(stagingWatch_.get(), &QTimer::timeout, [this, action] {
            if (engine_->filePlayer().stagedStemCount() == 0) return;
            stagingWatch_->stop();
            action();
        });
        stagingWatch_->start();
    }

    QTemporaryDir songsDir_;
    std::filesystem::path songs_;
    std::unique_ptr<AudioEngine> engine_;
    std::unique_ptr<StemJobs> jobs_;
    QStringList statuses_;
    std::unique_ptr<QTimer> stagingWatch_;
};

TEST_F(StemJobsTest, SplitWritesStemsPlaysThemAndGivesTheReferenceToRecord) {
    ASSERT_EQ(engine_->availableStemSeparationModels().count(DemucsStemSeparationModel::htdemucs), 1u);
    engine_->loadFile(songs_ / "song.wav");
    engine_->setCurrentPosition(0.2);
    statuses_.clear();  // the load wrote "no status"
    const auto result = split();
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    const SongStemReference& reference = result.get();

    EXPECT_EQ(reference.modelName, "htdemucs");
    EXPECT_EQ(reference.modelWeightsVersion, QString("v1"));
    // A build whose catalog lists no weights digest stores none, never an empty text.
    const std::string listed = weightsSHA256(DemucsStemSeparationModel::htdemucs);
    EXPECT_EQ(reference.modelWeightsSHA256,
              listed.empty() ? std::optional<QString>() : std::optional<QString>(QString::fromStdString(listed)));
    EXPECT_EQ(encodeJsonCompact(reference.toJson()).find("modelWeightsSHA256") != std::string::npos, !listed.empty());
    EXPECT_EQ(reference.sampleRate, 44100.0);
    EXPECT_EQ(reference.channelCount, 2);
    EXPECT_EQ(reference.frameCount, songFrames);
    ASSERT_EQ(reference.stems.size(), 4u);
    const QRegularExpression folderName("^song-\\d+-[0-9a-f]{8}$");
    const QStringList names{"bass", "drums", "other", "vocals"};
    for (int i = 0; i < 4; ++i) {
        const StemFile& stem = reference.stems[static_cast<std::size_t>(i)];
        EXPECT_EQ(stem.name, names[i]);
        EXPECT_EQ(stem.volume, 1.0f);
        const QStringList parts = stem.relativePath.split('/');
        ASSERT_EQ(parts.size(), 2);
        EXPECT_TRUE(folderName.match(parts[0]).hasMatch()) << parts[0].toStdString();
        EXPECT_EQ(parts[1], names[i] + ".wav");
        const DemucsAudio written = AudioIO::read(toFilesystemPath(AppPaths::stemsRootDirectory() + "/" + stem.relativePath));
        EXPECT_EQ(written.frameCount(), songFrames);
        EXPECT_EQ(written.channels, 2);
    }

    // The status words of the run, the stems as mixer channels, the saved position kept.
    ASSERT_GE(statuses_.size(), 5);
    EXPECT_EQ(statuses_.front(), QStringLiteral("Listening") + ellipsis);
    EXPECT_EQ(statuses_.mid(statuses_.size() - 4),
              (QStringList{QStringLiteral("Polishing") + ellipsis, "Stem separation complete",
                           QStringLiteral("Polishing") + ellipsis, "<none>"}));
    const QStringList allowed{"Listening", "Learning", "Noodling", "Thinking", "Drumming", "Strumming",
                              "Stemming", "Performing", "Rushing", "Dragging", "Polishing"};
    for (const QString& status : statuses_.mid(0, statuses_.size() - 3)) {
        EXPECT_TRUE(status.endsWith(ellipsis) && allowed.contains(status.chopped(1))) << status.toStdString();
    }
    EXPECT_FALSE(engine_->isSeparatingStems());
    EXPECT_EQ(engine_->stemSeparationProgress(), 1.0);
    EXPECT_EQ(engine_->stemSeparationError(), std::nullopt);
    std::vector<StemMixerChannel> expectedChannels;
    for (const QString& name : names) expectedChannels.push_back({name, name, 1.0f, false, false});
    EXPECT_EQ(engine_->stemMixerChannels(), expectedChannels);
    ASSERT_EQ(engine_->filePlayer().stemPlaybacks.size(), 4u);
    EXPECT_EQ(engine_->filePlayer().stemPlaybacks[0]->name, "bass");
    EXPECT_NEAR(engine_->duration(), double(songFrames) / 44100.0, 1e-9);
    EXPECT_DOUBLE_EQ(engine_->currentPosition(), 0.2);
    ASSERT_TRUE(engine_->lastStemSeparationResult());
    EXPECT_EQ(SongStemReference::fromSeparationResult(*engine_->lastStemSeparationResult()), reference);

    // The folder says what it holds: the reference as it is recorded, with the fingerprint of
    // the song's audio, beside the stems and nothing else.
    const QString folder = AppPaths::stemsRootDirectory() + "/" + reference.stems.front().relativePath.section('/', 0, 0);
    const SplitDescription described = readSplitDescription(folder);
    ASSERT_EQ(described.state, SplitDescription::State::Read) << described.problem.toStdString();
    EXPECT_EQ(described.reference, reference);
    ASSERT_TRUE(reference.sourceAudioFingerprint);
    EXPECT_EQ(reference.sourceAudioFingerprint->toStdString(),
              audioFingerprint(*FilePlayer::decodeFile(songs_ / "song.wav")));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"bass.wav", "drums.wav", "other.wav", "split.json", "vocals.wav"}));

    // The song library records it as the song's active reference.
    Library library;
    library.addSong(QString::fromStdString((songs_ / "song.wav").string()), engine_->duration());
    ASSERT_FALSE(library.songs().isEmpty());
    library.setActiveStemReference(library.songs().front().id, reference);
    EXPECT_EQ(library.songs().front().stemReference, reference);
    EXPECT_EQ(library.songs().front().savedStemReference(DemucsStemSeparationModel::htdemucs), reference);
}

// A split is this run's from the request on: the last run's error goes and "Listening…" shows
// before the event loop turns again. Reading and building the model never runs on the main
// thread, and the percentage never goes back, to the stems playing.
TEST_F(StemJobsTest, ASplitShowsItselfFromTheRequestBuildsItsModelOffTheMainThreadAndNeverGoesBack) {
    QThread* const mainThread = QThread::currentThread();
    auto builtOnMainThread = std::make_shared<std::atomic<int>>(0);
    auto built = std::make_shared<std::atomic<int>>(0);
    const StemJobs::SeparatorFactory network = StemJobs::networkSeparators();
    jobs_ = std::make_unique<StemJobs>(
        *engine_, ModelDownloadSource::configured(),
        [=](const std::string& name, const DemucsSeparationParameters& parameters, const std::filesystem::path& folder) {
            if (QThread::currentThread() == mainThread) ++*builtOnMainThread;
            ++*built;
            return network(name, parameters, folder);
        });
    engine_->loadFile(songs_ / "song.wav");
    engine_->setStemSeparationError(QStringLiteral("Audio I/O error: No space left on device"));
    std::vector<double> shown;
    QObject::connect(engine_.get(), &AudioEngine::stemSeparationProgressChanged, [&] {
        if (const auto progress = engine_->stemSeparationProgress()) shown.push_back(*progress);
    });

    std::optional<AsyncResult<SongStemReference>> result;
    jobs_->splitStems(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<SongStemReference>& r) { result = r; });
    EXPECT_EQ(engine_->stemSeparationError(), std::nullopt);
    EXPECT_EQ(engine_->stemSeparationStatus(), QStringLiteral("Listening") + ellipsis);
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 60000));
    ASSERT_TRUE(result->ok()) << result->errorMessage();

    EXPECT_EQ(built->load(), 1);
    EXPECT_EQ(builtOnMainThread->load(), 0);
    ASSERT_FALSE(shown.empty());
    std::string sequence;
    for (const double fraction : shown) sequence += std::to_string(fraction) + " ";
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << sequence;
    EXPECT_EQ(shown.back(), 1.0);
    EXPECT_EQ(engine_->stemMixerChannels().size(), 4u);
}

TEST_F(StemJobsTest, AFirstSplitDownloadsTheModelOverVerifiedTlsAndMakesItAvailable) {
    // The model lives only on a local HTTPS server whose certificate this run made.
    QDir(AppPaths::modelsDirectory()).removeRecursively();
    jobs_.reset();
    engine_ = std::make_unique<AudioEngine>(&StemJobs::installedModels, std::make_unique<OfflineOutputDevice>());
    ASSERT_TRUE(engine_->availableStemSeparationModels().empty());

    QTemporaryDir served;
    const std::filesystem::path servedFolder(served.path().toStdString());
    writeRandomBaseModel(servedFolder);
    const QByteArray weights = readAll(servedFolder / "htdemucs.safetensors");
    const QByteArray config = readAll(servedFolder / "htdemucs_config.json");
    const auto digest = [](const QByteArray& bytes) {
        return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
    };
    const auto certificate = testing::makeLoopbackCertificate(served.path(), "server");
    ASSERT_TRUE(certificate);
    testing::HttpsTestServer server(*certificate);
    ASSERT_TRUE(server.start());
    server.setAnswer("/build-assets/veskit/htdemucs/v1/htdemucs.safetensors", {200, weights});
    server.setAnswer("/build-assets/veskit/htdemucs/v1/htdemucs_config.json", {200, config});

    RemoteCatalog catalog = remoteCatalog();
    catalog["htdemucs"] = {{"htdemucs.safetensors", digest(weights), weights.size()},
                           {"htdemucs_config.json", digest(config), config.size()}};
    setRemoteCatalogForTesting(catalog);
    ModelDownloadSource source;
    source.baseURL = server.modelBaseURL();
    source.catalog = catalog;
    source.additionalCaCertificates = {certificate->certificate};
    jobs_ = std::make_unique<StemJobs>(*engine_, source);

    engine_->loadFile(songs_ / "song.wav");
    const auto result = split();
    setRemoteCatalogForTesting(std::nullopt);
    ASSERT_TRUE(result.ok()) << result.errorMessage();
    EXPECT_EQ(result.get().modelWeightsSHA256, QString::fromStdString(digest(weights)));
    EXPECT_EQ(server.requestedPaths().size(), 2);
    EXPECT_EQ(engine_->availableStemSeparationModels(), std::set{DemucsStemSeparationModel::htdemucs});
    EXPECT_EQ(engine_->stemModelDownloadStatus(), QString("Base model ready"));
    EXPECT_EQ(engine_->stemModelDownloadProgress(), 1.0);
    EXPECT_FALSE(engine_->isDownloadingStemModel());
    EXPECT_EQ(engine_->stemMixerChannels().size(), 4u);
}

TEST_F(StemJobsTest, ASongLoadedDuringTheSplitKeepsThePlayerAndTheStemsStayOnDisk) {
    struct Case {
        const char* label;
        const char* reloaded;
        bool whileTheStemsAreAttached;  // else right after the request
    };
    const Case cases[] = {{"another song", "other song.wav", false},
                          {"the same file again", "song.wav", false},
                          {"another song as the stems are attached", "other song.wav", true},
                          {"the same file again as the stems are attached", "song.wav", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        engine_->loadFile(songs_ / "song.wav");
        std::optional<AsyncResult<SongStemReference>> result;
        QEventLoop loop;
        jobs_->splitStems(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<SongStemReference>& r) {
            result = r;
            loop.quit();
        });
        bool reloaded = false;
        const auto reload = [&] {
            engine_->loadFile(songs_ / c.reloaded);
            reloaded = true;
        };
        if (c.whileTheStemsAreAttached) {
            onceStemsAreStaged(reload);
        } else {
            reload();
        }
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_TRUE(result);
        EXPECT_TRUE(reloaded);
        EXPECT_EQ(engine_->filePlayer().stagedStemCount(), 0u);
        EXPECT_EQ(result->errorMessage(), "The loaded track changed before stem separation finished.");
        EXPECT_EQ(engine_->audioFileURL(), songs_ / c.reloaded);
        EXPECT_TRUE(engine_->stemMixerChannels().empty());
        EXPECT_TRUE(engine_->filePlayer().stemPlaybacks.empty());
        EXPECT_EQ(engine_->stemSeparationStatus(), std::nullopt);
        EXPECT_EQ(engine_->stemSeparationProgress(), std::nullopt);
        ASSERT_TRUE(engine_->lastStemSeparationResult()) << "the run's result stays known";
        for (const auto& stem : engine_->lastStemSeparationResult()->stems) {
            EXPECT_TRUE(std::filesystem::exists(stem.fileURL)) << stem.fileURL;
        }
    }
}

// What plays when the stems come in goes on with them, whatever it was at the request: a song
// paused during the split stays paused where it was paused; one started during it plays on.
TEST_F(StemJobsTest, PlaybackStateIsTheOneAtTheStemsArrival) {
    struct Case {
        const char* label;
        bool playingAtRequest;
    };
    const Case cases[] = {{"playing at the request, paused meanwhile", true},
                          {"paused at the request, started meanwhile", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        jobs_.reset();
        auto device = std::make_unique<OfflineOutputDevice>();
        OfflineOutputDevice& output = *device;
        engine_ = std::make_unique<AudioEngine>(&StemJobs::installedModels, std::move(device));
        jobs_ = std::make_unique<StemJobs>(*engine_);
        engine_->loadFile(songs_ / "song.wav");
        output.render(1024);
        engine_->setCurrentPosition(0.15);
        if (c.playingAtRequest) {
            engine_->play();
            output.render(2048);
        }

        std::optional<AsyncResult<SongStemReference>> result;
        QEventLoop loop;
        jobs_->splitStems(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<SongStemReference>& r) {
            result = r;
            loop.quit();
        });
        double pausedAt = 0.0;
        if (c.playingAtRequest) {
            engine_->pause();
            pausedAt = engine_->currentPosition();
        } else {
            engine_->play();
            output.render(2048);
        }
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_TRUE(result && result->ok()) << (result ? result->errorMessage() : "timed out");
        EXPECT_EQ(engine_->isPlaying(), !c.playingAtRequest);
        if (c.playingAtRequest) {
            EXPECT_DOUBLE_EQ(engine_->currentPosition(), pausedAt);
        }
    }
}

TEST_F(StemJobsTest, RefusedSplitsChangeNothing) {
    // No song loaded: refused before any model work.
    QDir(AppPaths::modelsDirectory()).removeRecursively();
    const auto noTrack = split();
    EXPECT_EQ(noTrack.errorMessage(), "No loaded track is available for stem separation.");
    EXPECT_TRUE(statuses_.isEmpty());
    EXPECT_FALSE(engine_->isDownloadingStemModel());
    EXPECT_EQ(engine_->stemModelDownloadStatus(), std::nullopt);

    // A second split while one runs.
    installRandomBaseModel();
    engine_->loadFile(songs_ / "song.wav");
    std::vector<AsyncResult<SongStemReference>> results;
    QEventLoop loop;
    auto collect = [&](const AsyncResult<SongStemReference>& r) {
        results.push_back(r);
        if (results.size() == 2) loop.quit();
    };
    jobs_->splitStems(DemucsStemSeparationModel::htdemucs, collect);
    jobs_->splitStems(DemucsStemSeparationModel::htdemucs, collect);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].errorMessage(), "A stem split is already running.");
    EXPECT_TRUE(results[1].ok()) << results[1].errorMessage();
    EXPECT_FALSE(jobs_->isSplitting());
}

TEST_F(StemJobsTest, SavedStemsLoadBackWithTheirVolumes) {
    engine_->loadFile(songs_ / "song.wav");
    const auto split1 = split();
    ASSERT_TRUE(split1.ok()) << split1.errorMessage();
    engine_->loadFile(songs_ / "song.wav");  // the song alone again, as when it is selected
    engine_->setCurrentPosition(5.0);        // beyond the stems' end

    SongStemReference reference = split1.get();
    const float volumes[] = {1.7f, -0.2f, 0.5f, std::nanf("")};
    const float shown[] = {1.0f, 0.0f, 0.5f, 0.0f};
    for (std::size_t i = 0; i < 4; ++i) reference.stems[i].volume = volumes[i];

    jobs_->loadSavedStems(reference);
    ASSERT_EQ(engine_->stemMixerChannels().size(), 4u);
    ASSERT_EQ(engine_->filePlayer().stemPlaybacks.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(engine_->stemMixerChannels()[i].name, reference.stems[i].name);
        EXPECT_EQ(engine_->stemMixerChannels()[i].volume, shown[i]);
        EXPECT_EQ(engine_->filePlayer().stemPlaybacks[i]->playerNode->volume(), shown[i]);
    }
    EXPECT_EQ(engine_->lastStemSeparationResult(), reference.toSeparationResult());
    EXPECT_NEAR(engine_->currentPosition(), engine_->duration(), 1e-12);
    EXPECT_EQ(engine_->stemSeparationProgress(), 1.0);
    EXPECT_EQ(engine_->stemSeparationStatus(), std::nullopt);
}

// A split song is selected and Play pressed at once, with a count-in: its saved stems come in
// during the count-in, which goes on (its clicks neither dropped nor begun again); stems that
// come in while the song plays just play on.
TEST_F(StemJobsTest, SavedStemsArrivingDuringACountInKeepIt) {
    engine_->loadFile(songs_ / "song.wav");
    const auto split1 = split();
    ASSERT_TRUE(split1.ok()) << split1.errorMessage();
    engine_->setIsCountInEnabled(true);
    engine_->setCountInBeats(2);
    for (const bool inCountIn : {true, false}) {
        SCOPED_TRACE(inCountIn ? "in the count-in" : "after it");
        engine_->loadFile(songs_ / "song.wav");  // the song alone again, as when it is selected
        dynamic_cast<OfflineOutputDevice&>(engine_->engine().device()).render(1024);
        engine_->setIsCountInEnabled(inCountIn);
        engine_->play();
        ASSERT_EQ(engine_->preRollTargetTime().has_value(), inCountIn);
        // The host time the plan puts the music's start at (the song's time 0).
        const auto musicStart = [this] {
            const TransportAnchor& anchor = *engine_->transportAnchor();
            return HostClock::secondsForHostTime(anchor.engineStartHostTime) -
                   double(anchor.trackStartFrame) / anchor.fileSampleRate / anchor.rate;
        };
        const double plannedStart = musicStart();
        jobs_->loadSavedStems(split1.get());
        EXPECT_EQ(engine_->filePlayer().stemPlaybacks.size(), 4u);
        EXPECT_TRUE(engine_->isPlaying());
        EXPECT_EQ(engine_->preRollTargetTime().has_value(), inCountIn);
        if (inCountIn) {
            EXPECT_NEAR(musicStart(), plannedStart, 0.001) << "the count-in was begun again";
        }
        engine_->pause();
    }
}

TEST_F(StemJobsTest, ABrokenSavedReferenceFailsBeforeAnythingChanges) {
    engine_->loadFile(songs_ / "song.wav");
    const auto split1 = split();
    ASSERT_TRUE(split1.ok()) << split1.errorMessage();
    engine_->loadFile(songs_ / "other song.wav");
    engine_->setCurrentPosition(0.1);
    const SongStemReference good = split1.get();

    struct Case {
        const char* label;
        std::function<SongStemReference()> make;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no stems", [&] { SongStemReference r = good; r.stems.clear(); return r; },
         "The saved stem reference does not contain any stems"},
        {"second file deleted",
         [&] {
             SongStemReference r = good;
             r.stems[1].relativePath = r.stems[1].relativePath.section('/', 0, 0) + "/gone.wav";
             return r;
         },
         "Saved stem file is missing: gone.wav"},
        {"path leading out of the stems folder",
         [&] {
             SongStemReference r = good;
             r.stems[2].relativePath = "../../../../../song.wav";
             return r;
         },
         "Saved stem file is missing: song.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            jobs_->loadSavedStems(c.make());
            ADD_FAILURE() << "loaded";
        } catch (const StemSeparationError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(engine_->audioFileURL(), songs_ / "other song.wav");
        EXPECT_TRUE(engine_->filePlayer().stemPlaybacks.empty());
        EXPECT_TRUE(engine_->stemMixerChannels().empty());
        EXPECT_DOUBLE_EQ(engine_->currentPosition(), 0.1);
        EXPECT_NEAR(engine_->duration(), 2.0 * songFrames / 44100.0, 1e-9);
    }
}

// The same audio backwards: another take of exactly the same length and file size.
DemucsAudio reversed(DemucsAudio audio) {
    for (std::int64_t c = 0; c < audio.channels; ++c) std::reverse(audio.channel(c), audio.channel(c) + audio.frameCount());
    return audio;
}

void setModificationTime(const std::filesystem::path& path, const QDateTime& time) {
    QFile file(fromFilesystemPath(path));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

QDateTime modificationTime(const std::filesystem::path& path) {
    return QFileInfo(fromFilesystemPath(path)).lastModified();
}

// How the song's file changed after its split was made.
struct ReplacedFileCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    bool splitFromBefore = false;  // the split was saved without the recording's identity
    bool attaches = false;
};

void PrintTo(const ReplacedFileCase& c, std::ostream* os) { *os << c.name; }

class SavedSplitOfAReplacedFile : public StemJobsTest, public ::testing::WithParamInterface<ReplacedFileCase> {};

// The song's file replaced by another recording: its saved split is refused on both attach paths
// before anything changes, so the song keeps its own length and plays alone. A difference in
// length or audio is another recording; the same audio written again or touched is not, whatever
// its file's time. A split saved before the recording's identity was kept is told apart by its
// length, as it always was.
TEST_P(SavedSplitOfAReplacedFile, IsNeverAttachedOverAnotherRecording) {
    const ReplacedFileCase& c = GetParam();
    const std::filesystem::path song = songs_ / "song.wav";
    setModificationTime(song, QDateTime::currentDateTime().addSecs(-3600));
    engine_->loadFile(song);
    const auto made = split();
    ASSERT_TRUE(made.ok()) << made.errorMessage();
    SongStemReference reference = made.get();
    ASSERT_TRUE(reference.sourceFileSize && reference.sourceFileModificationDate && reference.sourceAudioFingerprint);
    if (c.splitFromBefore) {
        reference.sourceFileSize.reset();
        reference.sourceFileModificationDate.reset();
        reference.sourceAudioFingerprint.reset();
    }
    c.change(song);
    engine_->loadFile(song);
    engine_->setCurrentPosition(0.1);
    const double length = engine_->duration();
    const auto unchanged = [&] {
        EXPECT_TRUE(engine_->filePlayer().stemPlaybacks.empty());
        EXPECT_EQ(engine_->filePlayer().stagedStemCount(), 0u);
        EXPECT_TRUE(engine_->stemMixerChannels().empty());
        EXPECT_FALSE(engine_->lastStemSeparationResult());
        EXPECT_DOUBLE_EQ(engine_->duration(), length);
        EXPECT_DOUBLE_EQ(engine_->currentPosition(), 0.1);
    };
    EXPECT_EQ(jobs_->fitsLoadedRecording(reference), c.attaches);

    std::optional<std::exception_ptr> answer;
    jobs_->loadSavedStemsAsync(reference, [&](std::exception_ptr error) { answer = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
    if (c.attaches) {
        EXPECT_FALSE(*answer);
        EXPECT_EQ(engine_->stemMixerChannels().size(), 4u);
        return;
    }
    ASSERT_TRUE(*answer) << "attached";
    try {
        std::rethrow_exception(*answer);
    } catch (const StemSeparationError& e) {
        EXPECT_EQ(std::string(e.what()), "Saved stems do not match the loaded file");
    }
    runPostedWork();  // whatever a late step could still attach
    unchanged();

    try {
        jobs_->loadSavedStems(reference);
        ADD_FAILURE() << "attached";
    } catch (const StemSeparationError& e) {
        EXPECT_EQ(std::string(e.what()), "Saved stems do not match the loaded file");
    }
    unchanged();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SavedSplitOfAReplacedFile,
    ::testing::Values(
        ReplacedFileCase{"unchanged", [](const auto&) {}, false, true},
        ReplacedFileCase{"anotherLength",
                         [](const auto& path) {
                             AudioIO::writeWAV(tone(songFrames * 2, 330.0), path, WAVBitDepth::float32);
                         }},
        ReplacedFileCase{"theSameTakeReversed",
                         [](const auto& path) { AudioIO::writeWAV(reversed(tone(songFrames, 220.0)), path, WAVBitDepth::float32); }},
        // Each part of the identity on its own.
        ReplacedFileCase{"anotherTakeWithTheSameSizeAndTime",
                         [](const auto& path) {
                             const QDateTime time = modificationTime(path);
                             AudioIO::writeWAV(reversed(tone(songFrames, 220.0)), path, WAVBitDepth::float32);
                             setModificationTime(path, time);
                         }},
        ReplacedFileCase{"theSameAudioWrittenAgain",
                         [](const auto& path) { AudioIO::writeWAV(tone(songFrames, 220.0), path, WAVBitDepth::float32); },
                         false, true},
        ReplacedFileCase{"touched",
                         [](const auto& path) { setModificationTime(path, QDateTime::currentDateTime().addSecs(60)); },
                         false, true},
        ReplacedFileCase{"theSameTakeAsASmallerFile",
                         [](const auto& path) {
                             const QDateTime time = modificationTime(path);
                             AudioIO::writeWAV(tone(songFrames, 220.0), path, WAVBitDepth::int16);
                             setModificationTime(path, time);
                         }},
        // Saved before the identity was kept: checked by length alone, as before.
        ReplacedFileCase{"splitFromBeforeAndTheSameTakeReversed",
                         [](const auto& path) { AudioIO::writeWAV(reversed(tone(songFrames, 220.0)), path, WAVBitDepth::float32); },
                         true, true},
        ReplacedFileCase{"splitFromBeforeAndAnotherLength",
                         [](const auto& path) {
                             AudioIO::writeWAV(tone(songFrames * 2, 330.0), path, WAVBitDepth::float32);
                         },
                         true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Another take of the same length written over the song's file after it was loaded, then split:
// the stems are of that take and are not played over the loaded one; the split ends as a changed
// track, and its result names the take it was made from.
TEST_F(StemJobsTest, ASplitOfAnotherTakeWrittenAfterLoadingIsNotPlayed) {
    const std::filesystem::path song = songs_ / "song.wav";
    setModificationTime(song, QDateTime::currentDateTime().addSecs(-3600));
    engine_->loadFile(song);
    AudioIO::writeWAV(reversed(tone(songFrames, 220.0)), song, WAVBitDepth::float32);
    const auto made = split();
    ASSERT_FALSE(made.ok()) << "played";
    EXPECT_EQ(made.errorMessage(), "The loaded track changed before stem separation finished.");
    EXPECT_TRUE(engine_->stemMixerChannels().empty());
    ASSERT_TRUE(engine_->lastStemSeparationResult());
    const SongStemReference recorded = SongStemReference::fromSeparationResult(*engine_->lastStemSeparationResult());
    EXPECT_FALSE(jobs_->fitsLoadedRecording(recorded));
    engine_->loadFile(song);
    EXPECT_TRUE(jobs_->fitsLoadedRecording(recorded)) << "the take it was made from";
}

// The file replaced on disk after it was loaded, then split: the stems are of the new recording
// and are not played over the one that plays; the split ends as a changed track, whose result
// the caller records for the song.
TEST_F(StemJobsTest, ASplitOfAFileReplacedAfterItWasLoadedIsNotPlayed) {
    engine_->loadFile(songs_ / "song.wav");
    AudioIO::writeWAV(tone(songFrames * 2, 330.0), songs_ / "song.wav", WAVBitDepth::float32);
    const auto made = split();
    ASSERT_FALSE(made.ok()) << "played";
    EXPECT_EQ(made.errorMessage(), "The loaded track changed before stem separation finished.");
    EXPECT_TRUE(engine_->filePlayer().stemPlaybacks.empty());
    EXPECT_TRUE(engine_->stemMixerChannels().empty());
    EXPECT_NEAR(engine_->duration(), songFrames / 44100.0, 1e-9);
    ASSERT_TRUE(engine_->lastStemSeparationResult());
    EXPECT_EQ(engine_->lastStemSeparationResult()->frameCount, songFrames * 2);
}

// Files of a model that the loader has not judged in their present state are being checked from
// the request of a look until its answer: neither missing nor refused meanwhile. Files judged
// before, unchanged, and folders without files are not.
TEST_F(StemJobsTest, AModelsFilesAreBeingCheckedUntilTheLoaderHasJudgedThem) {
    const auto base = DemucsStemSeparationModel::htdemucs;
    const auto six = DemucsStemSeparationModel::htdemucs6s;
    QSignalSpy looked(jobs_.get(), &StemJobs::modelsRechecked);
    QSignalSpy checking(jobs_.get(), &StemJobs::modelsCheckingChanged);
    ASSERT_TRUE(QTest::qWaitFor([&] { return looked.count() > 0; }, 30000)) << "the look made at creation";
    EXPECT_FALSE(jobs_->isCheckingModel(base));
    EXPECT_FALSE(jobs_->isCheckingModel(six));

    jobs_->recheckModels();
    EXPECT_FALSE(jobs_->isCheckingModel(base)) << "unchanged since judged";
    EXPECT_FALSE(jobs_->isCheckingModel(six)) << "no files to check";
    ASSERT_TRUE(QTest::qWaitFor([&] { return looked.count() > 1; }, 30000));

    // The folder changed (its marker gone): judged again.
    checking.clear();
    ASSERT_TRUE(QFile::remove(modelInstallDirectory(base) + "/" + QString::fromUtf8(modelVerifiedMarkerName)));
    jobs_->recheckModels();
    EXPECT_TRUE(jobs_->isCheckingModel(base));
    EXPECT_FALSE(jobs_->isCheckingModel(six));
    EXPECT_EQ(checking.count(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return looked.count() > 2; }, 30000));
    EXPECT_FALSE(jobs_->isCheckingModel(base));
    EXPECT_EQ(checking.count(), 2);
    ASSERT_TRUE(jobs_->modelVerdict(base));
    EXPECT_NE(jobs_->modelVerdict(base)->state, ModelFolderVerdict::State::absent);
}

TEST(StemFilesTest, StemsAreWrittenAs16BitWavInNameOrder) {
    QTemporaryDir dir;
    const std::filesystem::path folder(dir.path().toStdString());
    std::map<std::string, DemucsAudio> stems;
    for (const char* name : {"vocals", "piano", "other", "guitar", "drums", "bass", "kit/snare"}) {
        stems.emplace(name, DemucsAudio::make({0.5f, -0.25f, 1.5f, -2.0f}, 2, 44100));
    }
    const auto files = writeStemFiles(stems, folder);
    std::vector<std::string> names, fileNames;
    for (const auto& f : files) {
        names.push_back(f.name);
        fileNames.push_back(f.fileURL.filename().string());
        EXPECT_EQ(f.fileURL.parent_path(), folder);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"bass", "drums", "guitar", "kit/snare", "other", "piano", "vocals"}));
    EXPECT_EQ(fileNames[3], "kit_snare.wav");

    const DemucsAudio back = AudioIO::read(files[0].fileURL);
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.sampleRate, 44100);
    const std::vector<float> clamped{0.5f, -0.25f, 1.0f, -1.0f};
    ASSERT_EQ(back.channelMajorSamples.size(), clamped.size());
    for (std::size_t i = 0; i < clamped.size(); ++i) EXPECT_NEAR(back.channelMajorSamples[i], clamped[i], 1.0 / 32768.0);
    // 16-bit PCM: a 44-byte header and two bytes per sample.
    EXPECT_EQ(std::filesystem::file_size(files[0].fileURL), 44u + 4u * 2u);
}

// A split's stems are written as the separation makes them, in pieces of a segment or so; the
// files must be the very ones that writing each stem whole gives.
TEST(StemFilesTest, StemsWrittenInPiecesDuringTheSeparationAreTheFilesWrittenWhole) {
    QTemporaryDir dir;
    const std::filesystem::path root(dir.path().toStdString());
    writeRandomBaseModel(root / "model");
    struct Case {
        const char* name;
        DemucsSeparationParameters parameters;
        std::int64_t frames;
    };
    const Case cases[] = {
        {"the split's parameters, 0.1 s segments", DemucsSeparationParameters::stemSplit(), 44100},
        {"three segments a batch", {1, 0.5f, true, std::nullopt, 3, std::nullopt}, 30000},
        {"two averaged shifted passes", {2, 0.25f, true, std::nullopt, 1, 5}, 20000},
        {"a song shorter than a segment and a stride", DemucsSeparationParameters::stemSplit(), 7000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto separator = DemucsSeparator::make("htdemucs", c.parameters, root / "model");
        // Loud enough that some samples clip.
        std::vector<float> samples = testing::twoToneStereo(c.frames, 97.0);
        for (auto& v : samples) v *= 3.0f;
        const DemucsAudio song = DemucsAudio::make(std::move(samples), 2, 44100);

        const std::filesystem::path whole = root / (std::string(c.name) + " whole");
        const auto wholeFiles = writeStemFiles(separator->separateAudio(song).stems, whole);

        const std::filesystem::path pieces = root / (std::string(c.name) + " pieces");
        StemFileWriter writer(pieces);
        const DemucsSeparationResult streamed = separator->separate(song, c.parameters, std::nullopt, &writer);
        EXPECT_TRUE(streamed.stems.empty());
        EXPECT_FALSE(std::filesystem::exists(pieces)) << "nothing is in the folder before the commit";
        const auto files = writer.commit();

        ASSERT_EQ(files.size(), 4u);
        ASSERT_EQ(files.size(), wholeFiles.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(files[i].name, wholeFiles[i].name);
            EXPECT_EQ(files[i].fileURL, pieces / stemFileName(files[i].name));
            const QByteArray bytes = readAll(files[i].fileURL);
            EXPECT_EQ(bytes.size(), 44 + c.frames * 4) << files[i].name;
            EXPECT_TRUE(bytes == readAll(wholeFiles[i].fileURL)) << files[i].name;
        }
        EXPECT_FALSE(std::filesystem::exists(stemStagingFolder(pieces)));
    }
}

// What the WAV writer refuses reaches the split as the separation's own error, its reason told once.
TEST(StemFilesTest, AStemTheWriterRefusesFailsWithTheWritersReasonOnce) {
    struct Case { const char* name; std::int64_t channels, rate, frames; std::string message; };
    const Case cases[] = {
        {"no channels", 0, 44100, 10, "Audio I/O error: Failed to create 16-bit PCM format description"},
        {"no sample rate", 2, 0, 10, "Audio I/O error: Failed to create 16-bit PCM format description"},
        {"a negative length", 2, 44100, -1, "Audio I/O error: Failed to allocate PCM buffer (-1 frames, 2 channels)"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = toFilesystemPath(dir.path()) / c.name;
        StemFileWriter writer(folder);
        try {
            writer.begin({"drums", "bass"}, c.channels, c.rate, c.frames);
            ADD_FAILURE() << "the writer took it";
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::audioIO);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_FALSE(std::filesystem::exists(stemStagingFolder(folder))) << "nothing is left behind";
    }
}

TEST(StemFilesTest, SplitFoldersAreNewEachTimeAndNamedAfterTheSong) {
    const std::filesystem::path first = makeStemOutputDirectory("/music/My Song.final.mp3");
    const std::filesystem::path second = makeStemOutputDirectory("/music/My Song.final.mp3");
    EXPECT_NE(first, second) << "two splits in one second still get their own folders";
    for (const auto& folder : {first, second}) {
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        EXPECT_EQ(fromFilesystemPath(folder.parent_path()), AppPaths::stemsRootDirectory());
        EXPECT_TRUE(QRegularExpression("^My Song\\.final-\\d{10,}-[0-9a-f]{8}$")
                        .match(fromFilesystemPath(folder.filename()))
                        .hasMatch())
            << folder;
    }
}

// A long but legal file name (120 Cyrillic letters, 245 bytes with ".flac"): the split folder and
// its staging folder fit the 255-byte limit, the title cut on a character boundary and the time
// and unique part kept, and the stems are written in it.
TEST(StemFilesTest, ASplitOfASongWithALongTitleFitsTheFileSystem) {
    const QString title = QString(120, QChar(0x0416));  // Ж
    const QString song = "/music/" + title + ".flac";
    ASSERT_EQ((title + ".flac").toUtf8().size(), 245);
    const std::filesystem::path folder = makeStemOutputDirectory(toFilesystemPath(song));
    const QString name = fromFilesystemPath(folder.filename());
    EXPECT_LE(name.toUtf8().size() + 9, 255) << "the staging folder's name fits too";
    const QRegularExpressionMatch match = stemOutputFolderPattern().match(name);
    ASSERT_TRUE(match.hasMatch()) << name.toStdString();
    EXPECT_TRUE(title.startsWith(match.captured(1)));
    EXPECT_EQ(match.captured(1).size(), 112) << "cut on a character boundary, not inside one";
    EXPECT_EQ(match.captured(1), stemFolderTitle(title));

    std::map<std::string, DemucsAudio> stems;
    for (const char* stem : {"bass", "drums", "other", "vocals"}) stems.emplace(stem, DemucsAudio::make({0.5f, -0.25f}, 2, 44100));
    const auto files = writeStemFiles(stems, folder);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_TRUE(std::filesystem::is_regular_file(files[0].fileURL));

    // A title that fits is kept whole.
    EXPECT_EQ(stemFolderTitle(QString(100, QChar(0x0416))), QString(100, QChar(0x0416)));
    // Characters beyond the basic plane are cut whole.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xB8").repeated(70);
    EXPECT_TRUE(emoji.startsWith(stemFolderTitle(emoji)));
    EXPECT_EQ(stemFolderTitle(emoji).size() % 2, 0);
    EXPECT_LE(stemFolderTitle(emoji).toUtf8().size(), 224);
}

// A title with control characters (a newline, a tab, DEL) gives a folder name without them,
// which the split folders' pattern still reads.
TEST(StemFilesTest, ASplitFolderNameHoldsNoControlCharacters) {
    const QString song = QStringLiteral("/music/Line one\nLine\ttwo\x7f\x01.flac");
    const QString name = fromFilesystemPath(makeStemOutputDirectory(toFilesystemPath(song)).filename());
    for (const QChar character : name) EXPECT_NE(character.category(), QChar::Other_Control) << name.toStdString();
    EXPECT_TRUE(name.startsWith(QStringLiteral("Line one Line two  -"))) << name.toStdString();
    EXPECT_EQ(stemOutputFolderPattern().match(name).captured(1), stemFolderTitle(QStringLiteral("Line one\nLine\ttwo\x7f\x01")));
}

// A split folder's name is one FAT, exFAT and NTFS take: the characters they refuse become "_",
// a name Windows keeps for a device is given a "_", the rest is kept; the split folders' pattern
// reads the name, and a folder an earlier version named with the song's name as it was is still
// taken as the song's.
TEST(StemFilesTest, ASplitFolderNameIsOneEveryCommonDiskTakes) {
    struct Case {
        QString file;
        QString title;
    };
    const Case cases[] = {
        {QStringLiteral("a:b?c*"), QStringLiteral("a_b_c_")},
        {QStringLiteral("<live> \"take\" 1|2\\3"), QStringLiteral("_live_ _take_ 1_2_3")},
        {QStringLiteral("CON"), QStringLiteral("CON_")},
        {QStringLiteral("nul"), QStringLiteral("nul_")},
        {QStringLiteral("aux.live"), QStringLiteral("aux_.live")},
        {QStringLiteral("COM1 .mix"), QStringLiteral("COM1_ .mix")},
        {QStringLiteral("lpt9"), QStringLiteral("lpt9_")},
        {QStringLiteral("CONCERT"), QStringLiteral("CONCERT")},
        {QStringLiteral("com10"), QStringLiteral("com10")},
        {QStringLiteral("Ends with dots..."), QStringLiteral("Ends with dots...")},
        {QStringLiteral("Ends with spaces  "), QStringLiteral("Ends with spaces  ")},
        {QStringLiteral(".hidden"), QStringLiteral(".hidden")},
        {QStringLiteral("Tab\there"), QStringLiteral("Tab here")},
        {QStringLiteral("Caf\u00e9 \u00bd-time"), QStringLiteral("Caf\u00e9 \u00bd-time")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        EXPECT_EQ(stemFolderTitle(c.file), c.title);
        const QString name =
            fromFilesystemPath(makeStemOutputDirectory(toFilesystemPath(QStringLiteral("/music/") + c.file + QStringLiteral(".wav"))).filename());
        EXPECT_EQ(stemOutputFolderPattern().match(name).captured(1), c.title) << name.toStdString();
        for (const QChar character : name) {
            EXPECT_FALSE(QStringView(u"<>:\"/\\|?*").contains(character) || character.category() == QChar::Other_Control)
                << name.toStdString();
        }
        EXPECT_FALSE(name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) << name.toStdString();
        // The name as an earlier version made it is one of the song's still.
        EXPECT_TRUE(stemFolderTitles(c.file).contains(c.title));
        if (!c.file.contains(QLatin1Char('\t'))) {
            EXPECT_TRUE(stemFolderTitles(c.file).contains(c.file));
        }
    }
}

// The disk filling while a split's stems are written is said as the check before a split says
// it, with the room the stems need and what is free, and nothing of the run stays behind.
TEST(StemFilesTest, ADiskThatFillsDuringASplitIsSaidWithTheFigures) {
    const QString stems = AppPaths::stemsRootDirectory();
    QDir(stems).removeRecursively();
    testing::FullFileSystem disk(stems, "size=2m");
    if (!disk.isTmpfs()) GTEST_SKIP() << "no full disk here: " << disk.how();
    const std::filesystem::path folder = makeStemOutputDirectory("/music/Song.wav");
    StemFileWriter writer(folder);
    constexpr std::int64_t frames = 44100 * 10;  // 1.76 MB a stem, four of them
    const std::vector<float> block(2 * 44100, 0.25f);
    QString message;
    try {
        writer.begin({"bass", "drums", "other", "vocals"}, 2, 44100, frames);
        for (std::size_t source = 0; source < 4; ++source) {
            for (std::int64_t at = 0; at < frames; at += 44100) writer.append(source, block.data(), 44100, 44100);
        }
        writer.finish();
        writer.commit();
    } catch (const StemSeparationError& error) {
        message = QString::fromStdString(error.what());
    } catch (const std::exception& error) {
        message = QStringLiteral("other error: ") + QString::fromStdString(error.what());
    }
    EXPECT_TRUE(message.startsWith(QStringLiteral("Not enough disk space to split this song: it needs about 8 MB of disk space; ")))
        << message.toStdString();
    EXPECT_TRUE(message.contains(QRegularExpression(QStringLiteral("; [12] MB is free in the Stems folder \\(.+\\)\\.$"))))
        << message.toStdString();
    EXPECT_FALSE(std::filesystem::exists(stemStagingFolder(folder))) << "the run's files are gone";
}

// A split folder that cannot be made is named with the system's reason, as a failed save is:
// a read-only data folder, a file where a folder must go, a file where the data folder's parent
// must be.
TEST(StemFilesTest, AFolderThatCannotBeMadeIsNamedWithItsCause) {
    const QString app = AppPaths::appDirectory();
    const QString stems = AppPaths::stemsRootDirectory();
    const auto failureOf = [] {
        try {
            makeStemOutputDirectory("/music/Song.wav");
        } catch (const StemPlatformError& error) {
            return QString::fromStdString(error.what());
        }
        return QString();
    };
    const auto fileAt = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    };
    const QString notADirectory = QString::fromUtf8(std::strerror(ENOTDIR));

    QDir(app).removeRecursively();
    {
        testing::ReadOnlyFolder locked(app);
        if (locked.isReadOnly()) {
            EXPECT_EQ(failureOf(), "The folder \"" + stems + "\" could not be created: " + locked.expectedReason() + ".")
                << locked.how();
        } else {
            std::cout << "[ note ] read-only case not run: " << locked.how() << "\n";
        }
    }
    QDir(app).removeRecursively();
    ASSERT_TRUE(fileAt(stems));
    EXPECT_EQ(failureOf(), "The folder \"" + stems + "\" could not be created: " + notADirectory + ".");
    QDir(app).removeRecursively();
    ASSERT_TRUE(fileAt(app));
    EXPECT_EQ(failureOf(), "The folder \"" + stems + "\" could not be created: " + notADirectory + ".");
    QFile::remove(app);
    EXPECT_NE(makeStemOutputDirectory("/music/Song.wav"), std::filesystem::path()) << "made once the way is clear";
}

// The separation network with a counter of predicted batches and a pause per batch, so a split
// of a few seconds runs long enough to be cancelled midway.
class CountingModel : public StemSeparationModel {
public:
    CountingModel(std::shared_ptr<StemSeparationModel> inner, std::shared_ptr<std::atomic<int>> batches)
        : inner_(std::move(inner)), batches_(std::move(batches)) {}
    const DemucsModelDescriptor& descriptor() const override { return inner_->descriptor(); }
    std::vector<float> predict(const std::vector<float>& samples, std::int64_t batchSize, std::int64_t channels,
                               std::int64_t frames, const std::optional<SeparationMonitor>& monitor) override {
        ++*batches_;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        return inner_->predict(samples, batchSize, channels, frames, monitor);
    }

private:
    std::shared_ptr<StemSeparationModel> inner_;
    std::shared_ptr<std::atomic<int>> batches_;
};

QStringList stemsRootEntries() {
    return QDir(AppPaths::stemsRootDirectory())
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

class ReliabilityStemJobs : public StemJobsTest {
protected:
    void SetUp() override {
        StemJobsTest::SetUp();
        AudioIO::writeWAV(tone(44100 * 3, 110.0), songs_ / "long song.wav", WAVBitDepth::float32);
        jobs_ = std::make_unique<StemJobs>(*engine_, ModelDownloadSource::configured(), countingSeparators());
        QObject::connect(engine_.get(), &AudioEngine::stemSeparationStatusChanged, [this] {
            if (onStatus_) onStatus_(engine_->stemSeparationStatus());
        });
    }

    StemJobs::SeparatorFactory countingSeparators() {
        return [batches = batches_](const std::string& modelName, const DemucsSeparationParameters& parameters,
                                    const std::filesystem::path& modelDirectory) {
            const DemucsSeparator::ModelLoader loader = [batches](const DemucsModelDescriptor& descriptor,
                                                                  const DemucsSeparator::ModelDirectory& directory) {
                return std::shared_ptr<StemSeparationModel>(std::make_shared<CountingModel>(
                    std::shared_ptr<StemSeparationModel>(loadDemucsModel(descriptor, directory)), batches));
            };
            return DemucsSeparator::make(modelName, parameters, modelDirectory, loader);
        };
    }

    /// The check before a split sees plenty of room, so a disk that fills is met while it runs.
    void assumeRoomOnDisk() {
        SplitResources roomy = SplitResources::system();
        roomy.freeDiskBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1ull << 30); };
        jobs_->setSplitResources(roomy);
    }

    std::shared_ptr<std::atomic<int>> batches_ = std::make_shared<std::atomic<int>>(0);
    std::function<void(const std::optional<QString>&)> onStatus_;
};

TEST_F(ReliabilityStemJobs, ACancelledSplitLeavesNoFolderNoReferenceAndTheNextSplitWorks) {
    engine_->loadFile(songs_ / "long song.wav");
    // The whole split, for the number of batches it takes.
    const auto full = split();
    ASSERT_TRUE(full.ok()) << full.errorMessage();
    const int batchesOfAWholeSplit = batches_->exchange(0);
    const QStringList before = stemsRootEntries();
    ASSERT_EQ(before.size(), 1);
    const auto resultBefore = engine_->lastStemSeparationResult();
    const auto playingBefore = engine_->filePlayer().stemPlaybacks;

    enum class Moment { beforeTheModelIsReady, duringTheSeparation, whileTheStemsAreWritten, whileTheyAreAttached };
    const std::pair<Moment, const char*> moments[] = {
        {Moment::beforeTheModelIsReady, "before the model was ready"},
        {Moment::duringTheSeparation, "during the separation"},
        {Moment::whileTheStemsAreWritten, "while the stems are written"},
        {Moment::whileTheyAreAttached, "while the finished stems are attached"},
    };
    for (const auto& [moment, label] : moments) {
        SCOPED_TRACE(label);
        *batches_ = 0;
        std::optional<AsyncResult<SongStemReference>> result;
        QEventLoop loop;
        bool cancelled = false;
        const auto cancel = [&] {
            jobs_->cancelSplit();
            cancelled = true;
        };
        if (moment == Moment::duringTheSeparation) {
            onStatus_ = [&](const std::optional<QString>& status) {
                if (!cancelled && status && *status != QStringLiteral("Listening") + ellipsis && batches_->load() > 0) {
                    cancel();
                }
            };
        }
        QMetaObject::Connection writing;
        if (moment == Moment::whileTheStemsAreWritten) {
            // The separation is over and the stems go to the writer.
            writing = QObject::connect(engine_.get(), &AudioEngine::stemSeparationProgressChanged, [&] {
                if (!cancelled && engine_->stemSeparationProgress() == 0.97) cancel();
            });
        }
        if (moment == Moment::whileTheyAreAttached) onceStemsAreStaged(cancel);
        jobs_->splitStems(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<SongStemReference>& r) {
            result = r;
            loop.quit();
        });
        if (moment == Moment::beforeTheModelIsReady) cancel();
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        if (!result) loop.exec();
        onStatus_ = nullptr;
        QObject::disconnect(writing);
        EXPECT_TRUE(cancelled);

        ASSERT_TRUE(result && !result->ok());
        EXPECT_EQ(result->errorMessage(), DemucsError::cancelled().what());
        try {
            result->get();
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::cancelled);
        }
        if (moment == Moment::beforeTheModelIsReady || moment == Moment::duringTheSeparation) {
            std::cout << "[ note ] " << batches_->load() << " of " << batchesOfAWholeSplit << " batches before the cancel\n";
            EXPECT_LT(batches_->load(), batchesOfAWholeSplit) << "the separation stopped early";
        }
        EXPECT_EQ(stemsRootEntries(), before) << "no partial split folder";
        EXPECT_EQ(engine_->filePlayer().stagedStemCount(), 0u);
        EXPECT_EQ(engine_->filePlayer().stemPlaybacks, playingBefore) << "the earlier split's stems still play";
        EXPECT_EQ(engine_->lastStemSeparationResult(), resultBefore) << "no result of the cancelled split";
        EXPECT_FALSE(jobs_->isSplitting());
        EXPECT_FALSE(engine_->isSeparatingStems());
        EXPECT_EQ(engine_->stemSeparationError(), std::nullopt);
        EXPECT_EQ(engine_->stemSeparationStatus(), std::nullopt);
    }

    const auto next = split();
    ASSERT_TRUE(next.ok()) << next.errorMessage();
    EXPECT_EQ(stemsRootEntries().size(), 2);
}

TEST_F(ReliabilityStemJobs, QuittingDuringASplitStopsTheSeparationAndLeavesNoFolder) {
    engine_->loadFile(songs_ / "long song.wav");
    bool ended = false;
    jobs_->splitStems(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<SongStemReference>&) { ended = true; });
    QEventLoop running;
    onStatus_ = [&](const std::optional<QString>&) {
        if (batches_->load() > 0) running.quit();
    };
    QTimer::singleShot(60000, &running, &QEventLoop::quit);
    running.exec();
    onStatus_ = nullptr;
    ASSERT_GT(batches_->load(), 0);

    const auto quitAt = std::chrono::steady_clock::now();
    jobs_.reset();  // what quitting does
    // The worker takes jobs in order: this one runs once the cancelled separation has stopped.
    QEventLoop drained;
    SeparationQueue::submit([&drained] { QMetaObject::invokeMethod(&drained, &QEventLoop::quit, Qt::QueuedConnection); });
    drained.exec();
    std::cout << "[ note ] the worker was free "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - quitAt).count()
              << " ms after the quit\n";
    const int batches = batches_->load();
    runPostedWork();
    EXPECT_FALSE(ended) << "a dropped completion is never called";
    EXPECT_EQ(batches_->load(), batches);
    EXPECT_LT(batches, 20) << "a whole split of this song takes far more batches";
    EXPECT_TRUE(stemsRootEntries().isEmpty()) << stemsRootEntries().join(", ").toStdString();
}

TEST_F(ReliabilityStemJobs, QuittingOnceTheSeparationIsOverLeavesNoFolderAndNoStagedStems) {
    for (const bool whileAttaching : {false, true}) {
        SCOPED_TRACE(whileAttaching ? "while the stems are attached" : "while the stems are written");
        jobs_ = std::make_unique<StemJobs>(*engine_);
        engine_->loadFile(songs_ / "song.wav");
        bool ended = false;
        bool quit = false;
        QEventLoop loop;
        const auto quitNow = [&] {
            jobs_.reset();  // what quitting does
            quit = true;
            loop.quit();
        };
        QMetaObject::Connection writing;
        if (whileAttaching) {
            onceStemsAreStaged(quitNow);
        } else {
            writing = QObject::connect(engine_.get(), &AudioEngine::stemSeparationProgressChanged, [&] {
                // Left in the signal; the writer has its job by the next turn.
                if (!quit && engine_->stemSeparationProgress() == 0.97) QTimer::singleShot(0, &loop, quitNow);
            });
        }
        jobs_->splitStems(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<SongStemReference>&) { ended = true; });
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        QObject::disconnect(writing);
        ASSERT_TRUE(quit);
        QThreadPool::globalInstance()->waitForDone();  // a writer that was running has finished
        runPostedWork();
        EXPECT_FALSE(ended) << "a dropped completion is never called";
        EXPECT_EQ(engine_->filePlayer().stagedStemCount(), 0u);
        EXPECT_TRUE(engine_->filePlayer().stemPlaybacks.empty());
        EXPECT_TRUE(stemsRootEntries().isEmpty()) << stemsRootEntries().join(", ").toStdString();
    }
}

/// A full disk met during a split is said as the check before a split says it, with the figures;
/// a file size limit (where no tmpfs can be had) with the system's reason.
void expectFullDiskSaid(const testing::FullFileSystem& disk, const std::string& message) {
    const QString said = QString::fromStdString(message);
    if (disk.isTmpfs()) {
        EXPECT_TRUE(said.startsWith("Not enough disk space to split this song: it needs about ")) << message;
        EXPECT_TRUE(said.contains(" is free in the Stems folder (")) << message;
    } else {
        EXPECT_NE(said.indexOf(disk.expectedReason()), -1) << message;
    }
}

TEST_F(ReliabilityStemJobs, AFullDiskFailsTheSplitWithTheReasonAndKeepsTheEarlierSplit) {
    testing::FullFileSystem disk(AppPaths::stemsRootDirectory(), "size=2m");
    engine_->loadFile(songs_ / "song.wav");
    const auto first = split();
    ASSERT_TRUE(first.ok()) << first.errorMessage();
    const QString firstFolder = AppPaths::stemsRootDirectory() + "/" + first.get().stems.front().relativePath.section('/', 0, 0);
    std::map<QString, QByteArray> kept;
    for (const StemFile& stem : first.get().stems) {
        kept[stem.relativePath] = readAll(toFilesystemPath(AppPaths::stemsRootDirectory() + "/" + stem.relativePath));
    }
    disk.fill(1000);
    // The check before the split saw room: the disk filled after it looked.
    assumeRoomOnDisk();

    const auto second = split();
    ASSERT_FALSE(second.ok()) << disk.how();
    std::cout << "[ note ] " << disk.how() << ": " << second.errorMessage() << "\n";
    expectFullDiskSaid(disk, second.errorMessage());
    EXPECT_EQ(engine_->stemSeparationError(), QString::fromStdString(second.errorMessage()));
    for (const auto& [path, bytes] : kept) {
        EXPECT_EQ(readAll(toFilesystemPath(AppPaths::stemsRootDirectory() + "/" + path)), bytes) << path.toStdString();
    }
    QStringList expected{QFileInfo(firstFolder).fileName()};
    if (disk.isTmpfs()) expected.prepend(".filler");
    EXPECT_EQ(stemsRootEntries(), expected) << "no partial split folder is left";
}

TEST_F(ReliabilityStemJobs, ASplitThatCannotFitStartsNothingAndSaysWhy) {
    // The Stems folder on a small file system with no room left (a tmpfs when the tests may
    // mount one, else a free-space source that says so), and a machine short of memory.
    testing::FullFileSystem disk(AppPaths::stemsRootDirectory(), "size=1m");
    const QString stems = folderForPeople(AppPaths::stemsRootDirectory());
    SplitResources fullDisk = SplitResources::system();
    if (disk.isTmpfs()) {
        disk.fill(0);
    } else {
        fullDisk.freeDiskBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(0); };
    }
    std::vector<std::filesystem::path> asked;
    const auto probe = fullDisk.freeDiskBytes;
    fullDisk.freeDiskBytes = [&asked, probe](const std::filesystem::path& folder) {
        asked.push_back(folder);
        return probe(folder);
    };
    SplitResources lowMemory;
    lowMemory.availableMemoryBytes = [] { return std::optional<std::uint64_t>(300'000'000); };

    struct Case {
        const char* what;
        SplitResources resources;
        std::string message;
    };
    const Case cases[] = {
        {"full disk", fullDisk,
         "Not enough disk space to split this song: it needs about 1 MB of disk space; 0 MB is free in the Stems "
         "folder (" + stems.toStdString() + ")."},
        {"low memory", lowMemory,
         "Not enough memory to split this song: it needs about 0.9 GB of memory; 0.3 GB is available."},
    };
    engine_->loadFile(songs_ / "song.wav");
    const QStringList before = stemsRootEntries();
    bool separating = false;
    const QMetaObject::Connection watch =
        QObject::connect(engine_.get(), &AudioEngine::isSeparatingStemsChanged, [&separating] { separating = true; });
    for (const Case& c : cases) {
        statuses_.clear();
        separating = false;
        jobs_->setSplitResources(c.resources);
        const auto refused = split();
        ASSERT_FALSE(refused.ok()) << c.what;
        EXPECT_EQ(refused.errorMessage(), c.message) << c.what;
        EXPECT_EQ(*batches_, 0) << c.what << ": nothing was separated";
        EXPECT_FALSE(separating) << c.what;
        EXPECT_TRUE(statuses_.isEmpty()) << c.what << ": " << statuses_.join(", ").toStdString();
        EXPECT_EQ(engine_->stemSeparationError(), std::nullopt) << c.what;
        EXPECT_FALSE(engine_->isDownloadingStemModel()) << c.what;
        EXPECT_EQ(stemsRootEntries(), before) << c.what << ": no split folder";
        EXPECT_FALSE(jobs_->isSplitting()) << c.what;
        EXPECT_TRUE(engine_->filePlayer().stemPlaybacks.empty()) << c.what;
    }
    QObject::disconnect(watch);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(fromFilesystemPath(asked.front()), AppPaths::stemsRootDirectory());

    // With room again, the same song splits.
    jobs_->setSplitResources(SplitResources{});
    QFile::remove(AppPaths::stemsRootDirectory() + "/.filler");
    const auto fits = split();
    EXPECT_TRUE(fits.ok()) << fits.errorMessage();
}

// With the stems written as they are made, a disk that fills up stops the split at that write,
// not after the whole separation has run for nothing.
TEST_F(ReliabilityStemJobs, ADiskThatFillsDuringTheSplitStopsItAtTheFailingWriteAndLeavesNoFolder) {
    engine_->loadFile(songs_ / "long song.wav");
    const auto full = split();
    ASSERT_TRUE(full.ok()) << full.errorMessage();
    const int batchesOfAWholeSplit = batches_->exchange(0);

    // About a fifth of the long song's stems fit on the small disk (without a tmpfs, a quarter
    // of each stem fits under the file size limit).
    testing::FullFileSystem disk(AppPaths::stemsRootDirectory(), "size=384k");
    if (!disk.isTmpfs()) disk.fill(128 * 1024);
    // The check before the split saw room: the disk fills while it runs.
    assumeRoomOnDisk();
    const QStringList before = stemsRootEntries();
    const auto failed = split();
    ASSERT_FALSE(failed.ok()) << disk.how();
    std::cout << "[ note ] " << disk.how() << ": " << failed.errorMessage() << " after " << batches_->load() << " of "
              << batchesOfAWholeSplit << " batches\n";
    expectFullDiskSaid(disk, failed.errorMessage());
    EXPECT_EQ(engine_->stemSeparationError(), QString::fromStdString(failed.errorMessage()));
    EXPECT_LT(batches_->load(), batchesOfAWholeSplit / 2) << "the split stopped at the failing write";
    EXPECT_EQ(stemsRootEntries(), before) << "no partial split folder";
    EXPECT_FALSE(jobs_->isSplitting());
    EXPECT_FALSE(engine_->isSeparatingStems());
}

// The stems are written while the network runs, so a cancel then stops the writing and the
// network together, at the next segment.
TEST_F(ReliabilityStemJobs, ACancelWhileTheStemsAreBeingWrittenStopsAtTheNextSegment) {
    engine_->loadFile(songs_ / "long song.wav");
    const auto full = split();
    ASSERT_TRUE(full.ok()) << full.errorMessage();
    const int batchesOfAWholeSplit = batches_->exchange(0);
    const QStringList before = stemsRootEntries();

    const auto writtenStemBytes = [] {
        qint64 bytes = 0;
        for (const QFileInfo& folder : QDir(AppPaths::stemsRootDirectory())
                                           .entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (!folder.fileName().endsWith(".partial")) continue;
            for (const QFileInfo& file : QDir(folder.filePath()).entryInfoList(QDir::Files | QDir::Hidden)) {
                bytes += file.size();
            }
        }
        return bytes;
    };
    std::optional<AsyncResult<SongStemReference>> result;
    int batchesAtCancel = -1;
    std::chrono::steady_clock::time_point cancelledAt;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (batchesAtCancel >= 0 || writtenStemBytes() == 0) return;
        cancelledAt = std::chrono::steady_clock::now();
        jobs_->cancelSplit();
        // Counted after the cancel: only a batch already past its check can still start.
        batchesAtCancel = batches_->load();
    });
    watch.start();
    QEventLoop loop;
    jobs_->splitStems(DemucsStemSeparationModel::htdemucs, [&](const AsyncResult<SongStemReference>& r) {
        result = r;
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    if (!result) loop.exec();
    watch.stop();

    ASSERT_GE(batchesAtCancel, 0) << "stem bytes were seen on the disk";
    ASSERT_TRUE(result.has_value());
    std::cout << "[ note ] cancelled after " << batchesAtCancel << " of " << batchesOfAWholeSplit
              << " batches; the split ended "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cancelledAt).count()
              << " ms later, after " << batches_->load() - batchesAtCancel << " more batches\n";
    EXPECT_LT(batchesAtCancel, batchesOfAWholeSplit) << "the stems are written during the separation";
    EXPECT_LE(batches_->load() - batchesAtCancel, 1) << "at most the batch under way";
    EXPECT_EQ(result->errorMessage(), DemucsError::cancelled().what());
    EXPECT_EQ(stemsRootEntries(), before) << "no partial split folder";
    EXPECT_EQ(engine_->stemSeparationError(), std::nullopt);
    EXPECT_FALSE(jobs_->isSplitting());
}

std::map<std::string, DemucsAudio> stemsOf(std::int64_t frames) {
    std::map<std::string, DemucsAudio> stems;
    double frequency = 110.0;
    for (const char* name : {"bass", "drums", "other", "vocals"}) stems.emplace(name, tone(frames, frequency *= 1.5));
    return stems;
}

TEST(StemFilesTest, ACancelledWriteLeavesTheFolderEmptyAndNoStagingFolder) {
    // The writer asks before each of the four stems and once more before the final rename.
    for (const int answeredNo : {0, 2, 4}) {
        SCOPED_TRACE(answeredNo);
        QTemporaryDir dir;
        const std::filesystem::path folder = std::filesystem::path(dir.path().toStdString()) / "split";
        std::filesystem::create_directory(folder);
        int asked = 0;
        try {
            writeStemFiles(stemsOf(441), folder, [&] { return asked++ >= answeredNo; });
            ADD_FAILURE() << "the write went on after the cancel";
        } catch (const DemucsError& error) {
            EXPECT_EQ(error.kind(), DemucsError::Kind::cancelled);
        }
        EXPECT_EQ(asked, answeredNo + 1);
        EXPECT_FALSE(std::filesystem::exists(stemStagingFolder(folder)));
        EXPECT_TRUE(std::filesystem::is_directory(folder) && std::filesystem::is_empty(folder));
    }
}

// A killed re-split used to leave a folder with stems of two runs; now the stems of a run appear
// in their folder together, and the song's reference moves only after that.
TEST(ReliabilityStemFiles, ASplitKilledWhileWritingLeavesTheReferenceOnACompleteSplit) {
    QDir(AppPaths::appDirectory()).removeRecursively();
    const std::filesystem::path songFile = "/music/Song.wav";
    const auto firstFolder = makeStemOutputDirectory(songFile);
    StemSeparationResult first;
    first.modelName = "htdemucs";
    first.sampleRate = 44100;
    first.channelCount = 2;
    first.stems = writeStemFiles(stemsOf(4410), firstFolder);
    first.frameCount = 4410;
    QUuid songID;
    {
        Library library;
        Song song;
        song.id = songID = QUuid::createUuid();
        song.title = "Song";
        library.setSongs({song});
        library.setActiveStemReference(songID, SongStemReference::fromSeparationResult(first));
    }
    const SongStemReference firstReference = SongStemReference::fromSeparationResult(first);

    const auto secondFolder = makeStemOutputDirectory(songFile);
    const auto staging = stemStagingFolder(secondFolder);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What the split job does: write every stem, then record the reference.
        StemSeparationResult second = first;
        second.stems = writeStemFiles(stemsOf(44100 * 20), secondFolder);
        Library library;
        library.setActiveStemReference(songID, SongStemReference::fromSeparationResult(second));
        ::_exit(0);
    }
    // Killed once the first stem of the new run is whole, while the others are being written.
    while (!std::filesystem::exists(staging / "bass.wav")) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
    ASSERT_TRUE(std::filesystem::is_empty(secondFolder)) << "no stem appears in the new folder before all are written";

    // The next start.
    AudioEngine engine(&StemJobs::installedModels, std::make_unique<OfflineOutputDevice>());
    StemJobs jobs(engine);
    Library library;
    ASSERT_EQ(library.songs().size(), 1);
    EXPECT_EQ(library.songs().front().stemReference, firstReference);
    for (const StemSeparatedFile& stem : first.stems) {
        const DemucsAudio audio = AudioIO::read(stem.fileURL);
        EXPECT_EQ(audio.frameCount(), 4410) << stem.name;
    }
    EXPECT_EQ(stemsRootEntries(), QStringList{fromFilesystemPath(firstFolder.filename())})
        << "the staging folder and the empty folder of the killed run are gone";
    jobs.loadSavedStems(*library.songs().front().stemReference);
    EXPECT_EQ(engine.stemMixerChannels().size(), 4u);
}

TEST(ReliabilityStemFiles, LeftoversOfKilledSplitsAreRemovedAtStartAndNothingElse) {
    QDir(AppPaths::appDirectory()).removeRecursively();
    const QString root = AppPaths::stemsRootDirectory();
    const auto write = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("RIFF");
    };
    write(root + "/.Song-1700000000-0123abcd.partial/bass.wav");
    QDir().mkpath(root + "/Song-1700000000-0123abcd");
    write(root + "/Old-1700000000-89abcdef/bass.wav");
    write(root + "/Old-1700000000-89abcdef/.vocals.wav.0badf00d.tmp");
    write(root + "/Old-1700000000-89abcdef/.drums.wav.12345678.tmp");
    write(root + "/Old-1700000000-89abcdef/notes.txt");
    QDir().mkpath(root + "/My stuff");
    write(root + "/.hidden-by-the-user/bass.wav");

    AudioEngine engine(&StemJobs::installedModels, std::make_unique<OfflineOutputDevice>());
    StemJobs jobs(engine);
    EXPECT_EQ(stemsRootEntries(), (QStringList{".hidden-by-the-user", "My stuff", "Old-1700000000-89abcdef"}));
    EXPECT_EQ(QDir(root + "/Old-1700000000-89abcdef").entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"bass.wav", "notes.txt"}));
}

}  // namespace
}  // namespace ostinel
