// A split's stems coming in while the song plays or counts in, as heard through the real output
// path (a private PulseAudio server's null sink, its monitor recorded): the music goes on, and a
// count-in under way is heard whole, once, with the stems on the beat after it.

#include "EnsureInstalled.h"
#include "Eventually.h"
#include "SoundServer.h"
#include "TestSignals.h"

#include "array/Safetensors.h"
#include "audio/AudioEngine.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/audio/AudioIO.h"
#include "platform/audio/PulseAudioOutputDevice.h"
#include "separation/network/HTDemucsGraph.h"
#include "separation/network/HTDemucsRuntimeConfig.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelLookup.h"
#include "separation/stems/StemJobs.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

namespace ostinel::testing {
namespace {

// A split of the small test model takes seconds; on a machine starved by the rest of the suite
// it took over a minute, which is no fault of what these tests hear.
constexpr int splitDeadlineMs = 240000;

constexpr double rate = SoundServer::sampleRate;
constexpr double bpm = 120.0;
constexpr double beat = 60.0 / bpm;

// A network small enough to split a few seconds in about a second.
nlohmann::json smallNetworkConfig() {
    return nlohmann::json{
        {"model_class", "HTDemucsMLX"},
        {"kwargs",
         {{"sources", {"drums", "bass", "other", "vocals"}}, {"audio_channels", 2}, {"channels", 8}, {"growth", 2},
          {"nfft", 256}, {"depth", 2}, {"norm_starts", 1}, {"dconv_comp", 4}, {"t_layers", 1}, {"t_heads", 2},
          {"t_hidden_scale", 2.0}, {"samplerate", 44100}, {"segment", 0.1}}},
    };
}

void installRandomBaseModel() {
    const std::filesystem::path folder = ostinel::toFilesystemPath(modelInstallDirectory(DemucsStemSeparationModel::htdemucs));
    std::filesystem::create_directories(folder);
    const nlohmann::json config = smallNetworkConfig();
    HTDemucsGraph graph(HTDemucsRuntimeConfig::fromConfig(config));
    std::map<std::string, Array> weights;
    for (const auto& [key, parameter] : graph.parameters()) weights.emplace(key, *parameter);
    array::saveSafetensors((folder / "htdemucs.safetensors").string(), weights);
    std::ofstream(folder / "htdemucs_config.json") << config.dump(1);
    std::ofstream(folder / modelVerifiedMarkerName);
}

/// Onsets (frames) where |x| first reaches `threshold` after 150 ms below it.
std::vector<std::int64_t> onsets(const std::vector<float>& x, float threshold) {
    std::vector<std::int64_t> found;
    const auto quiet = std::int64_t(0.15 * rate);
    std::int64_t lastLoud = -quiet - 1;
    for (std::int64_t i = 0; i < std::int64_t(x.size()); ++i) {
        if (std::fabs(x[std::size_t(i)]) < threshold) continue;
        if (i - lastLoud > quiet) found.push_back(i);
        lastLoud = i;
    }
    return found;
}

struct ArrivalCase {
    const char* name;
    std::int64_t countInBeats;  // 0: no count-in
    double arrivesAfter;        // seconds after Play that the stems come in (at least)
};

void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

template <typename Base>
class StemArrivalFixture : public Base {
protected:
    void SetUp() override {
        server_ = std::make_unique<SoundServer>();
        if (!server_->isRunning()) GTEST_SKIP() << "No PulseAudio server could be started: " << server_->error();
        server_->useForOutput();
        QDir(AppPaths::appDirectory()).removeRecursively();
        installRandomBaseModel();
        auto device = PulseAudioOutputDevice::openDefault();
        ASSERT_NE(device, nullptr) << "the private server did not answer the output";
        device_ = device.get();
        engine_ = std::make_unique<AudioEngine>(&StemJobs::installedModels, std::move(device));
        jobs_ = std::make_unique<StemJobs>(*engine_);
        const std::filesystem::path song = std::filesystem::path(dir_.path().toStdString()) / "song.wav";
        AudioIO::writeWAV(DemucsAudio::make(twoToneStereo(std::int64_t(16.0 * 44100), 220.0), 2, 44100), song,
                          WAVBitDepth::float32);
        engine_->loadFile(song);
        engine_->tempo().setBpm(bpm);
        engine_->tempo().setOffset(0.0);
        engine_->metronome().setEnabled(true);
    }
    void TearDown() override {
        jobs_.reset();
        engine_.reset();
        server_.reset();
    }

    QTemporaryDir dir_;
    std::unique_ptr<SoundServer> server_;
    PulseAudioOutputDevice* device_ = nullptr;
    std::unique_ptr<AudioEngine> engine_;
    std::unique_ptr<StemJobs> jobs_;
    std::unique_ptr<QTimer> watch_;
};

using StemArrival = StemArrivalFixture<::testing::TestWithParam<ArrivalCase>>;
using StemArrivalWhilePlaying = StemArrivalFixture<::testing::Test>;

// A split started while paused; Play is pressed as its last stem is being attached, which then
// come in during the count-in (or as the song starts), or a moment later (the main thread held
// up after Play). The count-in's clicks are heard once each, a beat apart, the stems start on
// the beat after the last, and the music goes on: the transport says playing and moves.
TEST_P(StemArrival, TheMusicGoesOnAndACountInIsHeardWholeOnce) {
    const ArrivalCase& c = GetParam();
    engine_->setIsCountInEnabled(c.countInBeats > 0);
    if (c.countInBeats > 0) engine_->setCountInBeats(c.countInBeats);
    Recorder recorder(*server_);
    ASSERT_EQ(recorder.error(), "");

    std::int64_t pressed = -1;
    watch_ = std::make_unique<QTimer>();
    watch_->setInterval(0);
    QObject::connect(watch_.get(), &QTimer::timeout, [&] {
        // Three of the four staged: the last one and the switch come next.
        if (engine_->filePlayer().stagedStemCount() < 3) return;
        watch_->stop();
        pressed = recorder.frames();
        engine_->togglePlayPause();
        // The main thread held up: the stems come in this much after the start.
        if (c.arrivesAfter > 0) std::this_thread::sleep_for(std::chrono::duration<double>(c.arrivesAfter));
    });
    watch_->start();
    const auto split = waitFor<SongStemReference>(
        [this](auto done) { jobs_->splitStems(DemucsStemSeparationModel::htdemucs, done); }, splitDeadlineMs);
    ASSERT_TRUE(split.ok()) << split.errorMessage();
    ASSERT_GE(pressed, 0) << "the stems were never staged";
    ASSERT_EQ(engine_->filePlayer().stemPlaybacks.size(), 4u);
    EXPECT_TRUE(engine_->isPlaying()) << "the stems' arrival stopped the music";

    const double countIn = double(c.countInBeats) * beat;
    const std::int64_t until = pressed + std::int64_t((countIn + c.arrivesAfter + 1.5) * rate);
    ASSERT_EVENTUALLY(recorder.frames() > until, 20000);
    EXPECT_TRUE(engine_->isPlaying());
    EXPECT_GT(engine_->currentPosition(), 0.5) << "the time stands still";
    recorder.stop();
    const std::vector<float> heard = recorder.samples();
    const std::vector<float> left(channelOf(heard, 0));
    const std::vector<std::int64_t> found = onsets(left, 0.02f);
    ASSERT_FALSE(found.empty()) << "nothing was heard";
    std::ostringstream at;
    for (std::int64_t o : found) at << double(o - found.front()) / rate << " ";
    // The count-in's clicks, then the music's start on the next beat: each a beat after the last.
    ASSERT_GE(found.size(), std::size_t(c.countInBeats + 1)) << at.str();
    for (std::int64_t k = 1; k <= c.countInBeats; ++k)
        EXPECT_NEAR(double(found[std::size_t(k)] - found.front()) / rate, double(k) * beat, 0.004)
            << "onsets at " << at.str();
    // From the music's start on it sounds to the end of the take: no stop, no count-in again.
    const std::int64_t music = found[std::size_t(c.countInBeats)];
    const std::vector<float> after(heard.begin() + 2 * music, heard.begin() + 2 * std::min<std::int64_t>(until, std::int64_t(heard.size() / 2)));
    const auto gaps = silences(after, std::int64_t(0.1 * rate), 1e-3f);
    EXPECT_TRUE(gaps.empty()) << gaps.size() << " silences, the first " << double(gaps.front().frames) / rate << " s at "
                              << double(gaps.front().startFrame) / rate << " s into the music; onsets at " << at.str();
    EXPECT_GT(lastSoundFrame(after, 1e-3f), std::int64_t(after.size() / 2) - std::int64_t(0.1 * rate))
        << "the music stopped before the end of the take";
}

// Digital silence of 3 ms or more in what was heard: a hole, not a quiet passage of the stems.
void expectNoHole(const std::vector<float>& heard, std::int64_t arrived) {
    const auto holes = silences(heard, std::int64_t(0.003 * rate), 1e-5f);
    EXPECT_TRUE(holes.empty()) << holes.size() << " holes, the first " << double(holes.front().frames) / rate * 1000
                               << " ms at " << double(holes.front().startFrame) / rate << " s; the stems came in at "
                               << double(arrived) / rate << " s";
}

// A split started while the song plays (no count-in, no metronome): its stems come in with the
// song well under way and take over from what is heard, with no hole where the song falls and
// the stems rise (stopping and starting the output there left 30 ms of digital silence).
TEST_F(StemArrivalWhilePlaying, TheStemsTakeOverWithoutAHole) {
    engine_->metronome().setEnabled(false);
    engine_->setIsCountInEnabled(false);
    // Looped, so that the song still plays when a slow machine has split it.
    engine_->setLoopRegion(LoopRegion{1.0, 13.0});
    Recorder recorder(*server_);
    ASSERT_EQ(recorder.error(), "");
    engine_->togglePlayPause();
    ASSERT_EVENTUALLY(engine_->isPlaying() && engine_->currentPosition() > 0.3, 20000);
    const auto split = waitFor<SongStemReference>(
        [this](auto done) { jobs_->splitStems(DemucsStemSeparationModel::htdemucs, done); }, splitDeadlineMs);
    ASSERT_TRUE(split.ok()) << split.errorMessage();
    ASSERT_EQ(engine_->filePlayer().stemPlaybacks.size(), 4u);
    ASSERT_TRUE(engine_->isPlaying());
    const std::int64_t arrived = recorder.frames();
    ASSERT_EVENTUALLY(recorder.frames() > arrived + std::int64_t(1.0 * rate), 20000);
    EXPECT_TRUE(engine_->isPlaying());
    recorder.stop();
    const std::vector<float> heard = recorder.samples();
    expectNoHole(heard, arrived);
}

// A song's saved stems, read in the background while the song plays (its split made earlier,
// the song loaded again and played before they are read), take over from what is heard with no
// hole: stopping and starting the output for them left one as it did for a split's.
TEST_F(StemArrivalWhilePlaying, SavedStemsLoadedInTheBackgroundTakeOverWithoutAHole) {
    engine_->metronome().setEnabled(false);
    engine_->setIsCountInEnabled(false);
    const auto split = waitFor<SongStemReference>(
        [this](auto done) { jobs_->splitStems(DemucsStemSeparationModel::htdemucs, done); }, splitDeadlineMs);
    ASSERT_TRUE(split.ok()) << split.errorMessage();
    const SongStemReference reference = split.get();
    engine_->loadFile(std::filesystem::path(dir_.path().toStdString()) / "song.wav");
    ASSERT_TRUE(engine_->filePlayer().stemPlaybacks.empty());
    engine_->setLoopRegion(LoopRegion{1.0, 13.0});

    Recorder recorder(*server_);
    ASSERT_EQ(recorder.error(), "");
    engine_->togglePlayPause();
    ASSERT_EVENTUALLY(engine_->isPlaying() && engine_->currentPosition() > 0.3, 20000);
    std::optional<std::exception_ptr> answer;
    jobs_->loadSavedStemsAsync(reference, [&](std::exception_ptr error) { answer = error; });
    ASSERT_EVENTUALLY(answer.has_value(), 20000);
    ASSERT_FALSE(*answer) << "the saved stems were not loaded";
    ASSERT_EQ(engine_->filePlayer().stemPlaybacks.size(), 4u);
    ASSERT_TRUE(engine_->isPlaying());
    const std::int64_t arrived = recorder.frames();
    ASSERT_EVENTUALLY(recorder.frames() > arrived + std::int64_t(1.0 * rate), 20000);
    EXPECT_TRUE(engine_->isPlaying());
    EXPECT_GT(engine_->currentPosition(), 0.5) << "the time stands still";
    recorder.stop();
    const std::vector<float> heard = recorder.samples();
    expectNoHole(heard, arrived);
}

INSTANTIATE_TEST_SUITE_P(
    Heard, StemArrival,
    ::testing::Values(ArrivalCase{"InACountInOfOne", 1, 0.0}, ArrivalCase{"InACountInOfEight", 8, 0.3},
                      ArrivalCase{"HalfWayThroughACountIn", 2, 0.7}, ArrivalCase{"JustAfterACountIn", 1, 0.7},
                      ArrivalCase{"JustAfterThePlay", 0, 0.7}),
    [](const ::testing::TestParamInfo<ArrivalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostinel::testing
