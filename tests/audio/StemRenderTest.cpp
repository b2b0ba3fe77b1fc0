// The stems of a split through the real engine offline: at normal speed what is heard is their
// mix, bit for bit; a speed change hands over to the stretcher without a dip or a step; a seek
// falls and rises as a single song's does.

#include "EngineTestSupport.h"
#include "TestSignals.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

namespace ostinel {
namespace {

using namespace ostinel::testing;

const char* const stemNames[] = {"drums", "bass", "vocals", "guitar", "piano", "other"};
constexpr double stemHz[] = {220.0, 330.0, 440.0, 550.0, 660.0, 770.0};
constexpr float stemLevel = 0.08f;

/// Six stereo stems at 48 kHz: `noise` gives each its own noise (for exact comparisons), else
/// each its own tone (for level and pitch).
std::vector<StemSeparatedFile> writeStems(const QTemporaryDir& dir, double seconds, bool noise) {
    std::vector<StemSeparatedFile> stems;
    for (int i = 0; i < 6; ++i) {
        auto generator = std::make_shared<std::mt19937>(100 + i);
        const DecodedAudio audio =
            makeAudio(std::int64_t(seconds * outputRate), 2, 48000, [&, i](std::int64_t f, std::int64_t) {
                if (noise) return std::uniform_real_distribution<float>(-0.1f, 0.1f)(*generator);
                return stemLevel * float(std::sin(2.0 * M_PI * stemHz[i] * double(f) / outputRate));
            });
        const std::string file = std::string(stemNames[i]) + ".wav";
        stems.push_back({stemNames[i], writeWav(dir, file.c_str(), audio)});
    }
    return stems;
}

/// The level of the `hz` component of x[from, from + n) (n a whole number of its periods).
double componentLevel(const std::vector<float>& x, std::int64_t from, std::int64_t n, double hz) {
    double re = 0.0, im = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        const double phase = 2.0 * M_PI * hz * double(k) / outputRate;
        re += x[std::size_t(from + k)] * std::cos(phase);
        im += x[std::size_t(from + k)] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / double(n);
}

/// Plays the stems (after loading `song`) from the start at `speed`; returns the frame of the
/// next render at which the music starts.
std::int64_t playStems(OfflineEngine& rig, const std::vector<StemSeparatedFile>& stems, double speed) {
    AudioEngine& engine = *rig.engine;
    engine.loadFile(stems.front().fileURL);
    engine.filePlayer().loadStems(stems);
    rig.render(1024);
    engine.setPlaybackSpeed(speed);
    engine.play();
    return rig.frameOf(engine.transportAnchor()->engineStartHostTime);
}

/// The lowest level over 5 ms windows of x[from, to) as a share of `steady`, and the largest step
/// between neighbouring samples.
struct Continuity {
    double lowestLevel = 1e9;
    float largestStep = 0.0f;
    std::int64_t largestAt = -1;
};

Continuity continuity(const std::vector<float>& x, std::int64_t from, std::int64_t to, double steady) {
    Continuity c;
    for (std::int64_t i = from; i + 240 <= to; i += 48) c.lowestLevel = std::min(c.lowestLevel, rms(x, i, 240) / steady);
    for (std::int64_t i = from + 1; i < to; ++i) {
        const float step = std::abs(x[std::size_t(i)] - x[std::size_t(i - 1)]);
        if (step > c.largestStep) c.largestStep = step, c.largestAt = i;
    }
    return c;
}

// At 1.0x the stretcher is out of the way: what is heard is each stem at its strip's gain, summed,
// exactly (after the start's 5 ms rise), also with a strip turned down and one muted.
TEST(StemRender, AtNormalSpeedSixStemsAreTheirMixBitForBit) {
    QTemporaryDir dir;
    const auto stems = writeStems(dir, 2.0, true);
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    const std::int64_t start = playStems(rig, stems, 1.0);
    std::vector<StemMixerChannel> channels;
    for (const char* name : stemNames) channels.push_back({name, name});
    engine.setStemMixerChannels(channels);
    engine.setStemVolume("bass", 0.5f);
    engine.toggleStemMute("piano");
    const std::vector<float> gains = {1.0f, 0.5f, 1.0f, 1.0f, 0.0f, 1.0f};
    const std::vector<float> heard = rig.render(start + 48000);

    std::vector<DecodedAudio> decoded;
    for (const auto& stem : stems) decoded.push_back(AudioIO::read(stem.fileURL));
    const auto rise = std::int64_t(AudioPlayerNode::fadeFrames(outputRate));
    std::int64_t mismatches = 0, firstMismatch = -1;
    for (std::int64_t k = rise; k < 48000; ++k) {
        float expected = 0.0f;
        for (std::size_t i = 0; i < decoded.size(); ++i)
            expected += decoded[i].channelMajorSamples[std::size_t(k)] * gains[i];  // left channel
        if (heard[std::size_t(start + k)] != expected && mismatches++ == 0) firstMismatch = k;
    }
    EXPECT_EQ(mismatches, 0) << "first at frame " << firstMismatch;
}

/// The shift at which heard[from, from + n) is the mix (`mix`, frames from the music's start at
/// heard frame `start`) shifted bit for bit, searched over [minimum, maximum); none when it is not.
std::optional<std::int64_t> exactShift(const std::vector<float>& heard, const std::vector<float>& mix,
                                       std::int64_t start, std::int64_t from, std::int64_t n, std::int64_t minimum,
                                       std::int64_t maximum) {
    for (std::int64_t shift = minimum; shift < maximum; ++shift) {
        bool same = true;
        for (std::int64_t k = from; k < from + n && same; ++k) {
            const std::int64_t m = k - start - shift;
            same = m >= 0 && m < std::int64_t(mix.size()) && heard[std::size_t(k)] == mix[std::size_t(m)];
        }
        if (same) return shift;
    }
    return std::nullopt;
}

// Back at 1.0x while six stems play, the stretcher hands the music back to the pass-through: the
// stems are heard as their mix again, bit for bit, only later by what the stretcher held, so the
// song stays where the transport (and so the metronome) has it; the hand-back leaves no dip or
// step, and a later speed change is heard at once, as from any pass-through.
TEST(StemRender, BackAtNormalSpeedTheStretcherHandsBackToThePassThrough) {
    QTemporaryDir dir;
    const auto stems = writeStems(dir, 6.0, true);
    std::vector<DecodedAudio> decoded;
    for (const auto& stem : stems) decoded.push_back(AudioIO::read(stem.fileURL));
    std::vector<float> mix(std::size_t(6.0 * outputRate));
    for (std::size_t k = 0; k < mix.size(); ++k) {
        float sum = 0.0f;
        for (const auto& d : decoded) sum += d.channelMajorSamples[k];  // left channel
        mix[k] = sum;
    }
    OfflineEngine rig;
    AudioEngine& engine = *rig.engine;
    const std::int64_t start = playStems(rig, stems, 1.0);
    std::vector<float> heard = rig.render(start + 24000);
    // The transport's position against the music heard at the end of a render.
    auto lead = [&](std::int64_t shift) {
        return engine.currentPosition() - double(std::int64_t(heard.size()) - start - shift) / outputRate;
    };
    ASSERT_EQ(exactShift(heard, mix, start, start + 4800, 19200, 0, 1), 0);
    const double leadBefore = lead(0);
    auto& unit = *engine.filePlayer().stemPlaybacks.front()->speedControl;
    EXPECT_EQ(unit.rateChangeDelayFrames(), 0u);

    engine.setPlaybackSpeed(1.5);
    auto more = [&](std::int64_t frames) {
        const std::vector<float> next = rig.render(frames);
        heard.insert(heard.end(), next.begin(), next.end());
    };
    more(24000);
    EXPECT_GT(unit.rateChangeDelayFrames(), 0u);  // stretching
    const auto back = std::int64_t(heard.size());
    engine.setPlaybackSpeed(1.0);
    more(48000);
    EXPECT_EQ(unit.rateChangeDelayFrames(), 0u) << "still stretching a second after the return to 1.0x";

    // The last half second is the mix, delayed, bit for bit; and where the transport says.
    const auto tail = std::int64_t(heard.size()) - 24000;
    // (At 1.5x the music went ahead of the clock: the shift is less than nothing.)
    const std::optional<std::int64_t> shift = exactShift(heard, mix, start, tail, 24000, -48000, 48000);
    ASSERT_TRUE(shift) << "not the mix delayed";
    EXPECT_NEAR(lead(*shift), leadBefore, 0.5e-3);
    // Between the return and the hand-back, no dip and no step beyond the noise's own.
    double steady = rms(heard, start + 4800, 19200);
    const Continuity before = continuity(heard, start + 4800, back, steady);
    const Continuity around = continuity(heard, back, tail, steady);
    EXPECT_GT(around.lowestLevel, 0.8 * before.lowestLevel);
    EXPECT_LT(around.largestStep, 1.2f * before.largestStep) << "at " << (around.largestAt - back) << " frames from the return";

    // Off 1.0x again, heard at once (the delay waits in the pass-through), and back to rest at
    // the next stop: the pass-through then holds one fade only.
    engine.setPlaybackSpeed(0.75);
    more(12000);
    EXPECT_GT(unit.rateChangeDelayFrames(), 0u);
    engine.setPlaybackSpeed(1.0);
    engine.seek(1.0);
    more(1024);
    const std::int64_t seekStart = rig.frameOf(engine.transportAnchor()->engineStartHostTime) + std::int64_t(heard.size());
    more(24000);
    const std::int64_t offset = std::int64_t(1.0 * outputRate);
    const auto rise = std::int64_t(AudioPlayerNode::fadeFrames(outputRate));
    std::int64_t mismatches = 0;
    for (std::int64_t k = seekStart + rise; k < std::int64_t(heard.size()); ++k)
        if (heard[std::size_t(k)] != mix[std::size_t(k - seekStart + offset)]) ++mismatches;
    EXPECT_EQ(mismatches, 0) << "after a seek the music is heard on time again";
}

// Leaving 1.0x while six stems play, the stretcher takes over from the music just heard: no dip,
// no step larger than the tones' own, and the pitch holds.
TEST(StemRender, LeavingNormalSpeedTheStretcherTakesOverWithoutASeam) {
    for (const double to : {0.5, 1.5}) {
        SCOPED_TRACE(to);
        QTemporaryDir dir;
        const auto stems = writeStems(dir, 4.0, false);
        OfflineEngine rig;
        AudioEngine& engine = *rig.engine;
        const std::int64_t start = playStems(rig, stems, 1.0);
        std::vector<float> heard = rig.render(start + 48000);
        const auto change = std::int64_t(heard.size());
        engine.setPlaybackSpeed(to);
        const std::vector<float> after = rig.render(24000);
        heard.insert(heard.end(), after.begin(), after.end());

        const double steady = rms(heard, start + 24000, 24000);
        ASSERT_GT(steady, 0.1);
        const Continuity before = continuity(heard, start + 4800, change - 480, steady);
        const Continuity around = continuity(heard, change - 480, change + 9600, steady);
        EXPECT_GT(around.lowestLevel, 0.8 * before.lowestLevel);
        EXPECT_LT(around.largestStep, 1.5f * before.largestStep) << "at " << (around.largestAt - change) << " frames from the change";

        // Each stem's tone at its own pitch and level, just after the change and later on.
        for (const std::int64_t from : {change + 2400, change + 14400})
            for (int i = 0; i < 6; ++i)
                EXPECT_NEAR(20 * std::log10(componentLevel(heard, from, 4800, stemHz[i]) / stemLevel), 0.0, 1.0)
                    << stemNames[i] << " " << (from - change) << " frames after the change";
    }
}

// A seek while six stems play falls over 5 ms (the last millisecond before the hole far below
// the level) and leaves a hole no longer than a single song's seek does, at normal and at half
// speed.
TEST(StemRender, ASeekFallsAndComesBackAsASongsDoes) {
    struct Hole {
        std::int64_t start = 0, frames = 0;
    };
    // The hole after a seek 1 s in, and the level just before it, as a share of the level.
    auto seekHole = [](bool stems, double speed, double& lastLevel) {
        QTemporaryDir dir;
        const auto files = writeStems(dir, 6.0, false);
        OfflineEngine rig;
        AudioEngine& engine = *rig.engine;
        std::int64_t start = 0;
        if (stems) {
            start = playStems(rig, files, speed);
        } else {
            engine.loadFile(files[2].fileURL);  // one tone
            rig.render(1024);
            engine.setPlaybackSpeed(speed);
            engine.play();
            start = rig.frameOf(engine.transportAnchor()->engineStartHostTime);
        }
        std::vector<float> heard = rig.render(start + 48000);
        const auto seekAt = std::int64_t(heard.size());
        engine.seek(3.0);
        const std::vector<float> after = rig.render(24000);
        heard.insert(heard.end(), after.begin(), after.end());
        const double steady = rms(heard, start + 24000, 12000);
        std::vector<Hole> holes;
        for (std::int64_t i = seekAt - 4800, run = 0; i < std::int64_t(heard.size()); ++i) {
            if (std::abs(heard[std::size_t(i)]) < 1e-3f) {
                ++run;
                continue;
            }
            if (run >= 48) holes.push_back({i - run, run});
            run = 0;
        }
        EXPECT_EQ(holes.size(), 1u);
        if (holes.empty()) return Hole{};
        lastLevel = rms(heard, holes[0].start - 48, 48) / steady;
        return holes[0];
    };
    for (const double speed : {1.0, 0.5}) {
        SCOPED_TRACE(speed);
        double songLast = 0.0, stemsLast = 0.0;
        const Hole song = seekHole(false, speed, songLast);
        const Hole stems = seekHole(true, speed, stemsLast);
        EXPECT_LE(stems.frames, song.frames + 48) << "stems " << stems.frames / 48.0 << " ms, song " << song.frames / 48.0;
        EXPECT_LT(stemsLast, 0.35);
        EXPECT_LT(songLast, 0.35);
    }
}

}  // namespace
}  // namespace ostinel
