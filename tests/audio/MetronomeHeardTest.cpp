// The metronome and the count-in as heard through the real output path: the engine plays a
// click song into a private PulseAudio server and the sink's monitor is recorded. The song's
// clicks sit in the side channel (left = -right) and the metronome, mixed equally into both
// channels, in the middle, so the recording splits exactly into the two. Every case starts
// with the output asleep, where the first block after a wake and the device's latency decide
// where the clicks fall.

#include "EngineTestSupport.h"
#include "Eventually.h"
#include "HeardEngineTest.h"
#include "SoundServer.h"

#include "platform/audio/AudioSourceNode.h"
#include "platform/audio/PulseAudioOutputDevice.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>

namespace ostinel::testing {
namespace {

constexpr double rate = SoundServer::sampleRate;
constexpr double bpm = 120.0;
constexpr double beat = 60.0 / bpm;
constexpr double songSeconds = 64.0;
constexpr float onsetThreshold = 0.05f;

/// 10 ms of 3.5 kHz at every beat of a 120-BPM grid from 0:00, in the side channel only.
DecodedAudio clickSong() {
    const auto beatFrames = std::int64_t(beat * rate);
    const auto clickFrames = std::int64_t(0.01 * rate);
    return makeAudio(std::int64_t(songSeconds * rate), 2, std::int64_t(rate), [=](std::int64_t i, std::int64_t c) {
        const std::int64_t into = i % beatFrames;
        if (into >= clickFrames) return 0.0f;
        const float value = 0.3f * float(std::sin(2.0 * std::numbers::pi * 3500.0 * double(into) / rate));
        return c == 0 ? value : -value;
    });
}

/// Onsets (frames) where |x| first reaches the threshold after 150 ms below it.
std::vector<std::int64_t> onsets(const std::vector<float>& x, std::int64_t from) {
    std::vector<std::int64_t> found;
    const auto quiet = std::int64_t(0.15 * rate);
    std::int64_t lastLoud = -quiet - 1;
    for (std::int64_t i = std::max<std::int64_t>(from, 0); i < std::int64_t(x.size()); ++i) {
        if (std::fabs(x[std::size_t(i)]) < onsetThreshold) continue;
        if (i - lastLoud > quiet) found.push_back(i);
        lastLoud = i;
    }
    return found;
}

/// The metronome (middle) and the song (side) of an interleaved stereo recording.
struct Split {
    std::vector<float> metronome;
    std::vector<float> song;
};
Split split(const std::vector<float>& stereo) {
    Split s;
    const std::size_t frames = stereo.size() / 2;
    s.metronome.resize(frames);
    s.song.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        s.metronome[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
        s.song[i] = 0.5f * (stereo[2 * i] - stereo[2 * i + 1]);
    }
    return s;
}

class MetronomeHeardTest : public HeardEngineTest {
public:
    // The take runners below work on the rig directly.
    using HeardEngineTest::device_;
    using HeardEngineTest::engine_;
    using HeardEngineTest::server_;
    void SetUp() override {
        HeardEngineTest::SetUp();
        if (!ready()) return;
        engine_->loadFile(writeWav(dir_, "clicks.wav", clickSong()));
        engine_->tempo().setBpm(bpm);
        engine_->tempo().setOffset(0.0);
        engine_->metronome().setEnabled(true);
        recorder_ = std::make_unique<Recorder>(*server_);
        ASSERT_EQ(recorder_->error(), "");
    }
    void TearDown() override {
        recorder_.reset();
        HeardEngineTest::TearDown();
    }

    /// Pauses (if playing) and waits until the output sleeps and `seconds` more have been
    /// recorded.
    void sleepOutput(double seconds) {
        if (engine_->isPlaying()) engine_->pause();
        ASSERT_EVENTUALLY(device_->isIdle(), 5000);
        const std::int64_t at = recorder_->frames();
        ASSERT_EVENTUALLY(recorder_->frames() > at + std::int64_t(seconds * rate), 10000);
    }

    /// Waits until `clicks` metronome clicks have been heard after frame `from`.
    void waitForClicks(std::int64_t from, std::size_t clicks) {
        ASSERT_EVENTUALLY(onsets(split(recorder_->samples()).metronome, from).size() >= clicks, 20000);
    }

    std::unique_ptr<Recorder> recorder_;
};

std::string describe(const std::vector<double>& values) {
    std::ostringstream text;
    for (double v : values) text << v << " ";
    return text.str();
}

/// Each metronome click heard after frame `from`, from the song's first click on, against the
/// song's beat grid as heard (one beat every `heardBeat` seconds through the song's clicks), in
/// ms: a click on a song click is judged against it, one in the silence of a count-in against
/// the grid the nearest song click continues. (The start's fade-in delays the song's first
/// click by about a millisecond.)
std::vector<double> offsetsFromTheSongsGrid(const std::vector<float>& stereo, std::int64_t from, double heardBeat) {
    const Split s = split(stereo);
    const std::vector<std::int64_t> song = onsets(s.song, from);
    std::vector<double> offsets;
    if (song.size() < 2) return offsets;
    const double beatFrames = heardBeat * rate;
    for (const std::int64_t click : onsets(s.metronome, song.front() - std::int64_t(beatFrames / 4))) {
        if (click > song.back() + std::int64_t(beatFrames / 2)) break;
        const auto nearest = std::min_element(song.begin(), song.end(), [&](std::int64_t a, std::int64_t b) {
            return std::llabs(a - click) < std::llabs(b - click);
        });
        const double apart = double(click - *nearest);
        offsets.push_back((apart - std::round(apart / beatFrames) * beatFrames) / rate * 1000.0);
    }
    return offsets;
}

struct StartCase {
    const char* name;
    double speed;
    std::optional<LoopRegion> loop;
    double position;  // where the playhead is when Play is pressed
    bool countIn;
    double pausedSeconds;  // how long the output sleeps before Play
    enum class Then { nothing, seek, speedChange } then = Then::nothing;
    double thenTo = 0.0;  // the seek's target or the new speed
    double thenBackTo = 0.0;  // after a speed change, a second one (0: none)
};

/// Plays each case as a take from a sleeping output and judges every click of it against the
/// song's beat: within 2 ms at 1.0x, within 10 ms at other speeds (the stretcher's own placement
/// of a hit) and after a speed change while playing (the stretcher takes a new rate in over its
/// processing steps).
void playTakes(MetronomeHeardTest& test, const std::vector<StartCase>& cases) {
    using Then = StartCase::Then;
    AudioEngine& engine = *test.engine_;
    Recorder& recorder = *test.recorder_;
    engine.setCountInBeats(2);
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A gap in the output (a machine too busy to feed it) delays what follows it; such a
        // take is played again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            engine.setPlaybackSpeed(c.speed);
            engine.setIsCountInEnabled(c.countIn);
            engine.setLoopRegion(c.loop);
            engine.seek(c.position);
            test.sleepOutput(c.pausedSeconds);
            const std::uint64_t underflows = test.device_->underflowCount();
            std::int64_t from = recorder.frames();
            engine.togglePlayPause();
            ASSERT_TRUE(engine.isPlaying());
            double speed = c.speed;
            if (c.then != Then::nothing) {
                test.waitForClicks(from, 2);
                if (c.then == Then::seek) {
                    engine.seek(c.thenTo);
                } else {
                    speed = c.thenTo;
                    engine.setPlaybackSpeed(speed);
                    if (c.thenBackTo > 0.0) {
                        test.waitForClicks(recorder.frames(), 2);
                        speed = c.thenBackTo;
                        engine.setPlaybackSpeed(speed);
                    }
                }
                // Judged from a moment after the change is heard: the output's queue plays first.
                from = recorder.frames() + std::int64_t((PulseAudioOutputDevice::queueSeconds + 0.2) * rate);
            }
            test.waitForClicks(from, (c.countIn ? 2 : 0) + 4);
            engine.pause();
            if (test.device_->underflowCount() != underflows && attempt < 2) continue;
            const std::vector<double> offsets = offsetsFromTheSongsGrid(recorder.samples(), from, beat / speed);
            EXPECT_GE(offsets.size(), 2u);
            const double tolerance = speed == 1.0 && c.then != Then::speedChange ? 2.0 : 10.0;
            for (double o : offsets) EXPECT_NEAR(o, 0.0, tolerance) << describe(offsets);
            break;
        }
    }
}

// A start from anywhere, inside or outside a loop, with or without a count-in, after a short or
// a longer sleep of the output.
TEST_F(MetronomeHeardTest, EveryClickFallsOnTheSongsBeatFromAnyStart) {
    playTakes(*this, {
        {"from 0:00", 1.0, std::nullopt, 0.0, false, 0.3},
        {"from the middle of a beat", 1.0, std::nullopt, 20.13, false, 1.5},
        {"after a loop's end", 1.0, LoopRegion{10.0, 12.0}, 15.2, false, 0.3},
        {"before a loop's start", 1.0, LoopRegion{10.0, 12.0}, 7.7, false, 0.3},
        {"inside a loop, across its wrap", 1.0, LoopRegion{10.0, 11.5}, 10.9, false, 0.3},
        {"count-in outside a loop, across its wrap", 1.0, LoopRegion{10.0, 11.0}, 15.2, true, 1.0},
        {"count-in from a position", 1.0, std::nullopt, 30.37, true, 0.3},
    });
}

TEST_F(MetronomeHeardTest, EveryClickFallsOnTheSongsBeatAfterASeekOrASpeedChangeWhilePlaying) {
    using Then = StartCase::Then;
    playTakes(*this, {
        {"a seek", 1.0, std::nullopt, 5.3, false, 0.3, Then::seek, 25.37},
        {"to 1.5x", 1.0, std::nullopt, 5.3, false, 0.3, Then::speedChange, 1.5},
        {"back to 1.0x", 0.75, std::nullopt, 5.3, false, 0.3, Then::speedChange, 1.0},
        // The stretcher takes over from the pass-through, and later hands back to it.
        {"to 1.5x and back to 1.0x", 1.0, std::nullopt, 5.3, false, 0.3, Then::speedChange, 1.5, 1.0},
    });
}

TEST_F(MetronomeHeardTest, EveryClickFallsOnTheSongsBeatAtOtherSpeeds) {
    playTakes(*this, {
        {"0.5x", 0.5, std::nullopt, 20.13, false, 0.3},
        {"0.5x in a loop with a count-in", 0.5, LoopRegion{10.0, 12.0}, 12.0, true, 0.3},
        {"1.5x from before a loop with a count-in", 1.5, LoopRegion{10.0, 12.0}, 7.7, true, 0.3},
    });
}

struct CountInCase {
    const char* name;
    std::int64_t beats;
    double speed;
    double position;
    double pausedSeconds;
};

// A count-in of N beats after the output has slept is N clicks one beat apart at the speed
// heard, and the song's first beat sounds one beat after the last click.
TEST_F(MetronomeHeardTest, ACountInAfterTheOutputSleptIsEveryBeatAndThenTheSong) {
    const CountInCase cases[] = {
        {"4 from 0:00 after 3 s", 4, 1.0, 0.0, 3.0},
        {"4 from a paused place", 4, 1.0, 20.2, 0.3},
        {"2 from a paused place after 1 s", 2, 1.0, 12.0, 1.0},
        {"3 at 1.5x", 3, 1.5, 8.0, 0.3},
    };
    for (const CountInCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 0; attempt < 3; ++attempt) {
            engine_->setPlaybackSpeed(c.speed);
            engine_->setIsCountInEnabled(true);
            engine_->setCountInBeats(c.beats);
            engine_->seek(c.position);
            sleepOutput(c.pausedSeconds);
            const std::uint64_t underflows = device_->underflowCount();
            const std::int64_t from = recorder_->frames();
            engine_->togglePlayPause();
            ASSERT_TRUE(engine_->isPlaying());
            ASSERT_EVENTUALLY(onsets(split(recorder_->samples()).song, from).size() >= 2, 20000);
            engine_->pause();
            if (device_->underflowCount() != underflows && attempt < 2) continue;
            const Split s = split(recorder_->samples());
            const std::int64_t song = onsets(s.song, from).front();
            std::vector<std::int64_t> clicks = onsets(s.metronome, from);
            std::erase_if(clicks, [&](std::int64_t click) { return click >= song - std::int64_t(0.05 * rate); });
            ASSERT_EQ(clicks.size(), std::size_t(c.beats));
            const double heardBeat = beat / c.speed * 1000.0;
            std::vector<double> spacings;
            for (std::size_t i = 1; i < clicks.size(); ++i)
                spacings.push_back(double(clicks[i] - clicks[i - 1]) / rate * 1000.0);
            spacings.push_back(double(song - clicks.back()) / rate * 1000.0);
            // A gap in the output only ever lengthens what it falls in; early clicks and lost
            // clicks are the faults.
            const bool gap = std::any_of(spacings.begin(), spacings.end(), [&](double d) { return d > heardBeat + 2.0; });
            if (gap && attempt < 2) continue;
            spacings.pop_back();
            for (double spacing : spacings) EXPECT_NEAR(spacing, heardBeat, 2.0) << describe(spacings);
            EXPECT_NEAR(double(song - clicks.back()) / rate * 1000.0, heardBeat, c.speed == 1.0 ? 2.0 : 10.0);
            break;
        }
    }
}

struct SeamCase {
    const char* name;
    LoopRegion loop;
    double speed;
};

// A loop's seam clicks once per beat heard, at every speed: a loop on the grid (its end and its
// start both on a beat) gives one click there, not two on one sample (an accent nearly twice as
// loud as the others); a loop that starts off the beat gives none at the wrap, where the song
// plays no beat. Every click lies on the song's beat and is as loud as the others.
TEST_F(MetronomeHeardTest, ALoopsSeamClicksOncePerBeatHeardAtEverySpeed) {
    const SeamCase cases[] = {
        {"on the grid at 0.75x", LoopRegion{10.0, 12.0}, 0.75},
        {"on the grid at 1.0x", LoopRegion{10.0, 12.0}, 1.0},
        {"on the grid at 1.5x", LoopRegion{10.0, 12.0}, 1.5},
        {"off the beat at 0.75x", LoopRegion{10.2, 12.0}, 0.75},
        {"off the beat at 1.0x", LoopRegion{10.2, 12.0}, 1.0},
        {"off the beat at 1.5x", LoopRegion{10.2, 12.0}, 1.5},
    };
    engine_->setIsCountInEnabled(false);
    for (const SeamCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 0; attempt < 3; ++attempt) {
            engine_->setPlaybackSpeed(c.speed);
            engine_->setLoopRegion(c.loop);
            engine_->seek(c.loop.lowerBound);
            sleepOutput(0.3);
            const std::uint64_t underflows = device_->underflowCount();
            const std::int64_t from = recorder_->frames();
            engine_->togglePlayPause();
            ASSERT_TRUE(engine_->isPlaying());
            // Three wraps.
            const double pass = (c.loop.upperBound - c.loop.lowerBound) / c.speed;
            ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t((3.2 * pass + 0.5) * rate), 30000);
            engine_->pause();
            if (device_->underflowCount() != underflows && attempt < 2) continue;
            const std::vector<float> heard = recorder_->samples();
            const std::vector<double> offsets = offsetsFromTheSongsGrid(heard, from, beat / c.speed);
            EXPECT_GE(offsets.size(), 8u);
            for (double o : offsets) EXPECT_NEAR(o, 0.0, c.speed == 1.0 ? 2.0 : 10.0) << describe(offsets);
            const Split s = split(heard);
            std::vector<double> peaks;
            for (const std::int64_t click : onsets(s.metronome, from)) {
                float peak = 0.0f;
                for (std::int64_t i = click; i < click + std::int64_t(0.005 * rate) && i < std::int64_t(s.metronome.size()); ++i)
                    peak = std::max(peak, std::fabs(s.metronome[std::size_t(i)]));
                peaks.push_back(peak);
            }
            ASSERT_GE(peaks.size(), 8u);
            std::vector<double> sorted = peaks;
            std::sort(sorted.begin(), sorted.end());
            const double typical = sorted[sorted.size() / 2];
            for (double p : peaks) EXPECT_LT(p, 1.3 * typical) << "two clicks on one sample; peaks " << describe(peaks);
            break;
        }
    }
}

// A change heard at once rewinds the output and renders again from just past what is heard:
// the metronome then gives exactly the clicks of the span rendered again, once each, whether the
// rewind point falls well before a click, just before it, on it or in it. Twenty changes, each
// at another distance before a beat (0 to 240 ms), so the rewind point falls at every place
// about a click; every beat is heard as one click as loud as the others, a beat after the last.
TEST_F(MetronomeHeardTest, AChangeHeardAtOnceClicksEachBeatOnce) {
    engine_->setIsCountInEnabled(false);
    engine_->seek(2.0);
    sleepOutput(0.3);
    const std::int64_t from = recorder_->frames();
    engine_->resume(false);
    ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t(1.0 * rate), 10000);
    const std::uint64_t underflows = device_->underflowCount();
    double nextBeat = std::ceil(engine_->heardPosition() / beat) * beat + beat;
    for (int change = 0; change < 20; ++change) {
        const double before = 0.012 * change;
        ASSERT_EVENTUALLY(engine_->heardPosition() >= nextBeat - before, 5000);
        engine_->setPlaybackSpeed(1.0);  // the same speed: only the rewrite is heard
        nextBeat += beat;
    }
    ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t((nextBeat - 2.0 + 1.0) * rate), 20000);
    engine_->pause();
    if (device_->underflowCount() != underflows) GTEST_SKIP() << "the machine let the output run dry";
    const Split s = split(recorder_->samples());
    const std::vector<std::int64_t> clicks = onsets(s.metronome, from);
    ASSERT_GE(clicks.size(), 24u);
    std::vector<double> gaps, peaks;
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        if (i > 0) gaps.push_back(double(clicks[i] - clicks[i - 1]) / rate * 1000.0);
        float peak = 0.0f;
        for (std::int64_t j = clicks[i]; j < clicks[i] + std::int64_t(0.005 * rate) && j < std::int64_t(s.metronome.size()); ++j)
            peak = std::max(peak, std::fabs(s.metronome[std::size_t(j)]));
        peaks.push_back(peak);
    }
    // The last onset is the pause's: not a beat.
    gaps.pop_back();
    peaks.pop_back();
    for (double g : gaps) EXPECT_NEAR(g, beat * 1000.0, 3.0) << "a click lost or given twice; gaps " << describe(gaps);
    std::vector<double> sorted = peaks;
    std::sort(sorted.begin(), sorted.end());
    const double typical = sorted[sorted.size() / 2];
    for (double p : peaks) {
        EXPECT_LT(p, 1.3 * typical) << "two clicks on one sample; peaks " << describe(peaks);
        EXPECT_GT(p, 0.6 * typical) << "a click cut; peaks " << describe(peaks);
    }
}

/// Onsets (frames) of clicks in `x`: where the level over 2 ms more than doubles from the 2 ms
/// before and reaches `threshold`. A click begun again under one that still sounds is found too.
std::vector<std::int64_t> risingOnsets(const std::vector<float>& x, std::int64_t from, float threshold) {
    const auto window = std::int64_t(0.002 * rate);
    std::vector<std::int64_t> found;
    float previous = 0.0f;
    for (std::int64_t at = std::max<std::int64_t>(from, 0); at + window <= std::int64_t(x.size()); at += window) {
        float level = 0.0f;
        for (std::int64_t i = at; i < at + window; ++i) level = std::max(level, std::fabs(x[std::size_t(i)]));
        // A click's rise may straddle two windows: one onset.
        if (level >= threshold && level > 2.0f * previous && (found.empty() || at - found.back() > 2 * window))
            found.push_back(at);
        previous = level;
    }
    return found;
}

// Seeks onto a beat pressed from just as a metronome click is heard to 45 ms after it: the click
// that sounds where the seek is heard is not begun again, so no two clicks are heard within
// 80 ms of each other (a flam).
TEST_F(MetronomeHeardTest, ASeekOntoABeatWhileAClickSoundsClicksOnce) {
    engine_->setIsCountInEnabled(false);
    engine_->seek(2.0);
    const std::int64_t from = recorder_->frames();
    engine_->resume(false);
    ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t(1.0 * rate), 10000);
    const std::uint64_t underflows = device_->underflowCount();
    for (int press = 0; press < 16; ++press) {
        const double after = 0.003 * press;  // song seconds past the click heard
        const double beatHeard = std::ceil(engine_->heardPosition() / beat) * beat;
        ASSERT_EVENTUALLY(engine_->heardPosition() >= beatHeard + after, 5000);
        engine_->seek(4.0 + 2.0 * press);  // a bar's first beat: the take starts with a click
        const std::int64_t at = recorder_->frames();
        ASSERT_EVENTUALLY(recorder_->frames() > at + std::int64_t(0.8 * rate), 5000);
    }
    const std::int64_t to = recorder_->frames();
    engine_->pause();
    if (device_->underflowCount() != underflows) GTEST_SKIP() << "the machine let the output run dry";
    const Split s = split(recorder_->samples());
    const std::vector<float> metronome(s.metronome.begin(), s.metronome.begin() + to);
    const std::vector<std::int64_t> clicks = risingOnsets(metronome, from, 0.05f);
    ASSERT_GE(clicks.size(), 20u);
    std::vector<double> close;
    for (std::size_t i = 1; i < clicks.size(); ++i)
        if (clicks[i] - clicks[i - 1] < std::int64_t(0.08 * rate)) close.push_back(double(clicks[i] - clicks[i - 1]) / rate * 1000.0);
    EXPECT_TRUE(close.empty()) << close.size() << " clicks begun again, after (ms) " << describe(close);
}

// The song's first beat after a count-in keeps its attack: its first 5 ms are as loud (within
// 1 dB) as the same beat's in plain play. (A start's 5 ms rise took 4-10 dB off it.)
TEST_F(MetronomeHeardTest, TheFirstBeatAfterACountInKeepsItsAttack) {
    const auto attack = [](const std::vector<float>& song, std::int64_t onset) {
        // From a little before the onset found at the threshold, over the click's first 5 ms.
        std::int64_t start = onset;
        while (start > 0 && std::fabs(song[std::size_t(start - 1)]) > 1e-4f && onset - start < 96) --start;
        double sum = 0.0;
        const auto n = std::int64_t(0.005 * rate);
        for (std::int64_t i = start; i < start + n; ++i) sum += double(song[std::size_t(i)]) * song[std::size_t(i)];
        return 10.0 * std::log10(sum / double(n));
    };
    std::optional<double> plain, afterCountIn;
    for (const bool countIn : {false, true}) {
        SCOPED_TRACE(countIn ? "after a count-in" : "plain play");
        engine_->setIsCountInEnabled(countIn);
        engine_->setCountInBeats(2);
        // Plain play starts a little before the beat; the count-in starts on it.
        engine_->seek(countIn ? 20.0 : 19.8);
        sleepOutput(0.3);
        const std::int64_t from = recorder_->frames();
        engine_->togglePlayPause();
        ASSERT_EVENTUALLY(onsets(split(recorder_->samples()).song, from).size() >= 2, 20000);
        engine_->pause();
        const Split s = split(recorder_->samples());
        const std::int64_t first = onsets(s.song, from).front();
        (countIn ? afterCountIn : plain) = attack(s.song, first);
    }
    ASSERT_TRUE(plain && afterCountIn);
    EXPECT_NEAR(*afterCountIn, *plain, 1.0);
}

struct ClickSweepCase {
    const char* name;
    double speed;
    // A count-in begun again: "l" while playing clears the loop and plays again. A seek in a
    // count-in: pressed before one of a long count-in's clicks.
    enum class Change { seekOntoABar, seekBetweenBeats, speed, countInAgain, seekInCountIn } change;
    // The first block of each change's rendering takes this long (ms), as a stretcher's restart
    // does on a busy machine: the output crosses into it late, a block or more past where it was
    // planned.
    int heldUpMs = 0;
};

void PrintTo(const ClickSweepCase& c, std::ostream* os) { *os << c.name; }

class MetronomeClickSweep : public MetronomeHeardTest, public ::testing::WithParamInterface<ClickSweepCase> {};

// Changes pressed from 20 ms before a heard click to 40 ms after it, away from normal speed too:
// each beat is heard as one click, never begun again a few tens of milliseconds later.
TEST_P(MetronomeClickSweep, EachBeatClicksOnce) {
    using Change = ClickSweepCase::Change;
    const ClickSweepCase& c = GetParam();
    const bool countIn = c.change == Change::countInAgain || c.change == Change::seekInCountIn;
    std::shared_ptr<AudioSourceNode> holdUp;
    if (c.heldUpMs > 0) {
        holdUp = std::make_shared<AudioSourceNode>(
            [last = std::uint64_t(0), held = c.heldUpMs](bool& isSilence, const AudioTime& time, std::uint32_t frames,
                                      std::span<float* const> channels) mutable {
                for (float* channel : channels) std::fill(channel, channel + frames, 0.0f);
                isSilence = true;
                if (time.hostTime < last) std::this_thread::sleep_for(std::chrono::milliseconds(held));
                last = time.hostTime;
            });
        AudioGraph& graph = engine_->engine();
        graph.attach(holdUp);
        graph.connect(*holdUp, *graph.mainMixerNode(), graph.mainMixerNode()->outputFormat(0));
    }
    engine_->setIsCountInEnabled(countIn);
    engine_->setCountInBeats(c.change == Change::seekInCountIn ? 96 : 4);
    engine_->setPlaybackSpeed(c.speed);
    engine_->seek(2.0);
    const std::int64_t from = recorder_->frames();
    if (countIn)
        engine_->play();
    else
        engine_->resume(false);
    ASSERT_EVENTUALLY(recorder_->frames() > from + std::int64_t(1.0 * rate), 10000);
    std::int64_t countInSpacing = 0;
    if (c.change == Change::seekInCountIn) {
        std::vector<std::int64_t> first;
        ASSERT_EVENTUALLY((first = risingOnsets(split(recorder_->samples()).metronome, from, 0.05f)).size() >= 3, 10000);
        countInSpacing = first[2] - first[1];
    }
    const std::uint64_t underflows = device_->underflowCount();
    for (int press = 0; press < 16; ++press) {
        // Song seconds from the click heard; crossed late, from further before it (a click
        // heard up to a late crossing comes from the queue).
        const double after = ((c.heldUpMs > 0 ? -0.03 - 0.001 * c.heldUpMs : -0.02) + 0.004 * press) * c.speed;
        if (countIn) {
            // The count-in's clicks are found in what is heard (the playhead holds still then);
            // the recording comes in chunks, so the press falls up to a chunk later still.
            const std::int64_t seen = recorder_->frames();
            std::vector<std::int64_t> heard;
            ASSERT_EVENTUALLY(!(heard = risingOnsets(split(recorder_->samples()).metronome, seen, 0.05f)).empty(), 5000);
            const std::int64_t pressAt =
                c.change == Change::seekInCountIn
                    ? heard.front() + countInSpacing + std::int64_t(after / c.speed * rate)  // before the next
                    : heard.front() + std::max<std::int64_t>(std::int64_t(after * rate), 0);
            ASSERT_EVENTUALLY(recorder_->frames() >= pressAt, 5000);
        } else {
            const double beatHeard = std::ceil((engine_->heardPosition() - after) / beat) * beat + beat;
            ASSERT_EVENTUALLY(engine_->heardPosition() >= beatHeard + after, 5000);
        }
        switch (c.change) {
        case Change::seekOntoABar: engine_->seek(4.0 + 2.0 * press); break;
        case Change::seekBetweenBeats: engine_->seek(4.25 + 2.0 * press); break;
        case Change::speed: engine_->setPlaybackSpeed(press % 2 == 0 ? c.speed * 1.1 : c.speed); break;
        case Change::countInAgain:
            engine_->setLoopRegion(std::nullopt);
            engine_->play();
            break;
        // A beat further each time: the count-in's accent moves with the music's bar.
        case Change::seekInCountIn: engine_->seek(4.25 + 2.0 * press + beat * (press % 4)); break;
        }
        const std::int64_t at = recorder_->frames();
        ASSERT_EVENTUALLY(recorder_->frames() > at + std::int64_t(0.6 * rate), 5000);
    }
    const std::int64_t to = recorder_->frames();
    engine_->pause();
    if (device_->underflowCount() != underflows) GTEST_SKIP() << "the machine let the output run dry";
    const Split s = split(recorder_->samples());
    const std::vector<float> metronome(s.metronome.begin(), s.metronome.begin() + to);
    const std::vector<std::int64_t> clicks = risingOnsets(metronome, from, 0.05f);
    ASSERT_GE(clicks.size(), 16u);
    std::vector<double> close;
    for (std::size_t i = 1; i < clicks.size(); ++i)
        if (clicks[i] - clicks[i - 1] < std::int64_t(0.08 * rate)) close.push_back(double(clicks[i] - clicks[i - 1]) / rate * 1000.0);
    EXPECT_TRUE(close.empty()) << close.size() << " clicks begun again, after (ms) " << describe(close);
    // The clicks whose first 25 ms the take holds: one begun just before its end is cut by the
    // take, not the output (0.6 s after the last change at 1.5x, a beat often falls there).
    std::vector<std::int64_t> whole = clicks;
    std::erase_if(whole, [&](std::int64_t click) { return click + std::int64_t(0.025 * rate) > to; });
    // The loudest sample of each click over [from, to) seconds into it, and the clicks where that
    // is below `fraction` of the typical (median) one's: their level against it, and their onset.
    struct Low {
        double level;
        std::int64_t onset;
    };
    const auto lowClicks = [&](double fromSeconds, double toSeconds, float fraction) {
        std::vector<float> levels;
        for (const std::int64_t click : whole) {
            float p = 0.0f;
            for (std::int64_t i = click + std::int64_t(fromSeconds * rate); i < click + std::int64_t(toSeconds * rate); ++i)
                p = std::max(p, std::fabs(metronome[std::size_t(i)]));
            levels.push_back(p);
        }
        std::vector<float> sorted = levels;
        std::sort(sorted.begin(), sorted.end());
        const float typical = sorted[sorted.size() / 2];
        std::vector<Low> low;
        for (std::size_t i = 0; i < whole.size(); ++i)
            if (levels[i] < fraction * typical) low.push_back({levels[i] / typical, whole[i]});
        return low;
    };
    // Every click is heard whole: none starts weak, from a click's decaying tail,
    std::vector<double> weak;
    for (const Low& low : lowClicks(0.0, 0.02, 0.8f)) weak.push_back(20.0 * std::log10(low.level));
    EXPECT_TRUE(weak.empty()) << weak.size() << " clicks heard weak, by (dB) " << describe(weak);
    // nor is any cut short: 15-25 ms into it, it still rings as a whole one does.
    std::vector<double> cut;
    for (const Low& low : lowClicks(0.015, 0.025, 0.5f)) cut.push_back(double(low.onset - from) / rate);
    EXPECT_TRUE(cut.empty()) << cut.size() << " clicks cut short, at (s into the take) " << describe(cut);
    // nor does one turn into the other sound halfway (a beat's click crossed into an accent).
    std::vector<double> turned;
    const auto accentAt = [&](std::int64_t at, double seconds) {
        const auto length = std::int64_t(seconds * rate);
        return amplitudeAt(metronome, at, length, Metronome::accentFrequency) >
               amplitudeAt(metronome, at, length, Metronome::regularFrequency);
    };
    for (const std::int64_t click : whole)
        if (accentAt(click, 0.005) != accentAt(click + std::int64_t(0.009 * rate), 0.007))
            turned.push_back(double(click - from) / rate);
    EXPECT_TRUE(turned.empty()) << turned.size() << " clicks changed their sound halfway, at (s into the take) "
                                << describe(turned);
}

INSTANTIATE_TEST_SUITE_P(
    Output, MetronomeClickSweep,
    ::testing::Values(ClickSweepCase{"SeekOntoABarAtThreeQuarters", 0.75, ClickSweepCase::Change::seekOntoABar},
                      ClickSweepCase{"SeekOntoABarAtOneAndAHalf", 1.5, ClickSweepCase::Change::seekOntoABar},
                      ClickSweepCase{"SeekBetweenBeats", 1.0, ClickSweepCase::Change::seekBetweenBeats},
                      ClickSweepCase{"SeekBetweenBeatsAtOneAndAHalf", 1.5, ClickSweepCase::Change::seekBetweenBeats},
                      ClickSweepCase{"SeekBetweenBeatsCrossedLateAtOneAndAHalf", 1.5,
                                     ClickSweepCase::Change::seekBetweenBeats, 20},
                      ClickSweepCase{"SeekBetweenBeatsCrossedVeryLateAtOneAndAHalf", 1.5,
                                     ClickSweepCase::Change::seekBetweenBeats, 45},
                      ClickSweepCase{"SeekBetweenBeatsCrossedVeryLate", 1.0,
                                     ClickSweepCase::Change::seekBetweenBeats, 45},
                      ClickSweepCase{"SpeedChange", 1.0, ClickSweepCase::Change::speed},
                      ClickSweepCase{"SpeedChangeAtOneAndAHalf", 1.5, ClickSweepCase::Change::speed},
                      ClickSweepCase{"CountInBegunAgain", 1.0, ClickSweepCase::Change::countInAgain},
                      ClickSweepCase{"SeekInACountInCrossedLateAtOneAndAHalf", 1.5,
                                     ClickSweepCase::Change::seekInCountIn, 20}),
    [](const ::testing::TestParamInfo<ClickSweepCase>& info) { return std::string(info.param.name); });

struct HeldUpStartCase {
    const char* name;
    double speed;
    bool outputAsleep;  // Play from a sleeping output, or from one just paused (awake, quiet)
};

void PrintTo(const HeldUpStartCase& c, std::ostream* os) { *os << c.name; }

class MetronomeHeldUpStart : public MetronomeHeardTest, public ::testing::WithParamInterface<HeldUpStartCase> {
public:
    void SetUp() override {
        MetronomeHeardTest::SetUp();
        if (!ready()) return;
        // A part of the mix that holds the render thread up once when asked, as a machine busy
        // with other work does: the output's queue runs dry under it.
        holdUp_ = std::make_shared<AudioSourceNode>(
            [hold = hold_](bool& isSilence, const AudioTime&, std::uint32_t frames, std::span<float* const> channels) {
                for (float* channel : channels) std::fill(channel, channel + frames, 0.0f);
                isSilence = true;
                if (const int ms = hold->exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            });
        AudioGraph& graph = engine_->engine();
        graph.attach(holdUp_);
        graph.connect(*holdUp_, *graph.mainMixerNode(), graph.mainMixerNode()->outputFormat(0));
    }

    std::shared_ptr<std::atomic<int>> hold_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<AudioSourceNode> holdUp_;
};

// A count-in whose start the render thread is held up at (the queue runs dry): the clicks heard
// and the song stay on one clock. Every click that is heard lies on the count-in's beat, the
// song comes a beat after the last, and a click the output could not play in time counts as a
// run-dry, never passing unreported.
TEST_P(MetronomeHeldUpStart, KeepsTheClicksAndTheSongOnOneClock) {
    const HeldUpStartCase& c = GetParam();
    engine_->setPlaybackSpeed(c.speed);
    engine_->setIsCountInEnabled(true);
    engine_->setCountInBeats(4);
    const double heardBeat = beat / c.speed * 1000.0;
    for (const int holdMs : {30, 60, 90}) {
        SCOPED_TRACE("held up " + std::to_string(holdMs) + " ms");
        engine_->seek(20.0);
        if (c.outputAsleep) {
            sleepOutput(0.3);
        } else {
            // Played a moment and paused: the output stays awake, quiet, with little queued.
            sleepOutput(0.3);
            engine_->resume(false);
            const std::int64_t at = recorder_->frames();
            ASSERT_EVENTUALLY(recorder_->frames() > at + std::int64_t(0.3 * rate), 10000);
            engine_->pause();
            const std::int64_t paused = recorder_->frames();
            ASSERT_EVENTUALLY(recorder_->frames() > paused + std::int64_t(0.12 * rate), 10000);
            ASSERT_FALSE(device_->isIdle());
            engine_->seek(20.0);
        }
        const std::uint64_t underflows = device_->underflowCount();
        const std::int64_t from = recorder_->frames();
        hold_->store(holdMs);
        engine_->togglePlayPause();
        ASSERT_TRUE(engine_->isPlaying());
        ASSERT_EVENTUALLY(onsets(split(recorder_->samples()).song, from).size() >= 2, 20000);
        engine_->pause();
        const bool ranDry = device_->underflowCount() != underflows;
        const Split s = split(recorder_->samples());
        const std::int64_t song = onsets(s.song, from).front();
        std::vector<std::int64_t> clicks = onsets(s.metronome, from);
        std::erase_if(clicks, [&](std::int64_t click) { return click >= song - std::int64_t(0.05 * rate); });
        ASSERT_FALSE(clicks.empty());
        std::vector<double> spacings;
        for (std::size_t i = 1; i < clicks.size(); ++i) spacings.push_back(double(clicks[i] - clicks[i - 1]) / rate * 1000.0);
        spacings.push_back(double(song - clicks.back()) / rate * 1000.0);
        // The server's own resume after a dry run places what follows within a few ms.
        const double tolerance = c.speed != 1.0 ? 10.0 : ranDry ? 5.0 : 2.0;
        for (double spacing : spacings)
            EXPECT_NEAR(spacing, heardBeat, tolerance) << "clicks and song apart (ms): " << describe(spacings);
        if (clicks.size() < 4) {
            EXPECT_TRUE(ranDry) << clicks.size() << " clicks of 4, and no run-dry reported";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Output, MetronomeHeldUpStart,
                         ::testing::Values(HeldUpStartCase{"FromAQuietOutput", 1.0, false},
                                           HeldUpStartCase{"FromAQuietOutputAtOneAndAHalf", 1.5, false},
                                           HeldUpStartCase{"FromASleepingOutput", 1.0, true}),
                         [](const ::testing::TestParamInfo<HeldUpStartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostinel::testing
