// After the sound server ran dry (the program stopped for a moment, as a starved process is), the
// position the program acts on is still what is heard: a seek of one second from it lands one
// second past what was heard when it was asked, however many holes came before. Heard through a
// private server's null sink, the song's place read back from the recording.

#include "EngineTestSupport.h"
#include "Eventually.h"
#include "HeardEngineTest.h"
#include "SoundServer.h"

#include "platform/audio/PulseAudioOutputDevice.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <sstream>

namespace ostinel::testing {
namespace {

constexpr double rate = SoundServer::sampleRate;
// The song says where it is: a steady 600 Hz tone, and a 400 Hz one whose level grows with the
// song's time, read as the ratio of the two (so no gain on the way changes it).
constexpr double steadyHz = 600.0;
constexpr double rampHz = 400.0;
constexpr double steadyLevel = 0.2;
constexpr double rampFrom = 0.01;
constexpr double rampPerSecond = 0.03;
constexpr std::int64_t window = std::int64_t(0.01 * rate);  // whole periods of both tones

/// The song time heard around recorded frame `at` (a 10 ms window centred there).
double songTimeAt(const std::vector<float>& left, std::int64_t at) {
    const double steady = amplitudeAt(left, at - window / 2, window, steadyHz);
    const double ramp = amplitudeAt(left, at - window / 2, window, rampHz);
    if (steady < 0.02) return -1.0;
    return (ramp / steady * steadyLevel - rampFrom) / rampPerSecond;
}

/// Stops this whole process for `seconds` (SIGSTOP, then SIGCONT from a child), as a machine
/// starving it would: its render thread and the sound server's client thread stand still while
/// the server plays on.
void stopThisProcessFor(double seconds) {
    const pid_t self = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        kill(self, SIGSTOP);
        timespec pause{0, long(seconds * 1e9)};
        while (nanosleep(&pause, &pause) != 0) {
        }
        kill(self, SIGCONT);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
}

class HeardAfterDryRun : public HeardEngineTest {
protected:
    void TearDown() override {
        recorder_.reset();
        HeardEngineTest::TearDown();
    }
    std::unique_ptr<Recorder> recorder_;
};

// One seek before any hole, three after a hole, three after a second: each lands one second past
// what was heard when it was asked, within what a seek's crossing may be late by.
TEST_F(HeardAfterDryRun, ASeekOfASecondIsHeardAsOneSecondAfterEachHole) {
    const auto seconds = std::int64_t(20.0 * rate);
    const DecodedAudio audio = makeAudio(seconds, 2, std::int64_t(rate), [](std::int64_t i, std::int64_t) {
        const double t = double(i) / rate;
        return float(steadyLevel * std::sin(2.0 * std::numbers::pi * steadyHz * t) +
                     (rampFrom + rampPerSecond * t) * std::sin(2.0 * std::numbers::pi * rampHz * t));
    });
    engine_->loadFile(writeWav(dir_, "song.wav", audio));
    recorder_ = std::make_unique<Recorder>(*server_);
    ASSERT_EQ(recorder_->error(), "");
    engine_->seek(2.0);
    const std::int64_t started = recorder_->frames();
    engine_->resume(false);
    const auto playOn = [&](double forSeconds) {
        const std::int64_t from = recorder_->frames();
        ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t(forSeconds * rate), 10000);
    };
    ASSERT_EVENTUALLY(recorder_->hasSoundAfter(started), 10000);
    playOn(0.5);

    struct Seek {
        std::uint64_t pressed;
        int holesBefore;
        double lag;  // what the output said it ran behind by then
    };
    std::vector<Seek> seeks;
    const auto seekOnASecond = [&](int holes) {
        seeks.push_back({HostClock::now(), holes, device_->heardLagSeconds()});
        engine_->seek(engine_->heardPosition() + 1.0);
        playOn(0.5);
    };
    seekOnASecond(0);
    // Longer than the queue holds; the second longer still, since the queue grows at the first.
    const double stops[] = {0.35, 0.5};
    for (int hole = 1; hole <= 2; ++hole) {
        const std::uint64_t underflows = device_->underflowCount();
        stopThisProcessFor(stops[hole - 1]);
        ASSERT_EVENTUALLY(device_->underflowCount() > underflows, 5000) << "the output did not run dry";
        playOn(0.6);
        for (int i = 0; i < 3; ++i) seekOnASecond(hole);
    }
    engine_->pause();
    ASSERT_EVENTUALLY(device_->isIdle(), 5000);

    const std::vector<float> left = channelOf(recorder_->samples(), 0);
    const auto frameOf = [&](std::uint64_t hostTime) {
        return HostClock::framesForTicks(HostClock::difference(hostTime, recorder_->hostTimeOfFrame(0)), rate);
    };
    const auto holes = silences(recorder_->samples(), std::int64_t(0.02 * rate));
    std::ostringstream heard;
    for (const Seek& seek : seeks) {
        const std::int64_t key = frameOf(seek.pressed);
        const double atKey = songTimeAt(left, key);
        ASSERT_GT(atKey, 0.0) << "nothing heard at the key";
        // The crossing: the first window past the key whose song time is half a second on.
        std::int64_t crossed = -1;
        for (std::int64_t at = key; at + window < std::int64_t(left.size()); at += 48)
            if (const double t = songTimeAt(left, at); t > atKey + 0.5 + double(at - key) / rate) {
                crossed = at;
                break;
            }
        ASSERT_GT(crossed, key) << "the seek was not heard";
        // The new music's time at the crossing, read 20 ms into it.
        const std::int64_t into = std::int64_t(0.02 * rate);
        const double landed = songTimeAt(left, crossed + into) - double(into) / rate;
        const double off = landed - atKey - 1.0;
        heard << "after " << seek.holesBefore << " holes (lag " << seek.lag * 1000.0 << " ms): " << off * 1000.0
              << " ms off, heard " << double(crossed - key) / rate * 1000.0 << " ms after the key; ";
        EXPECT_LT(std::abs(off), 0.03) << "a seek after " << seek.holesBefore << " holes landed " << off * 1000.0
                                       << " ms away from one second past what was heard";
    }
    for (const Silence& hole : holes)
        heard << "hole of " << double(hole.frames) / rate * 1000.0 << " ms at " << double(hole.startFrame) / rate << " s; ";
    std::cerr << heard.str() << "\n";
    EXPECT_GE(holes.size(), 2u) << "the stops left no hole to judge";
}

}  // namespace
}  // namespace ostinel::testing
