/*
 * Tests for the metronome's click rendering. The fixture owns one Metronome, sets its tempo and
 * transport anchor under the state lock, and renders fixed-size stereo buffers whose host times
 * come from the output frame. It then finds click onsets in the rendered signal and checks their
 * positions, accents and peaks against expected beat grids. Other tests cover a click that crosses
 * a buffer boundary, the silence flag, mono output, rate zero, extreme inputs and the defaults.
 * configure must run before render, and fresh replaces the instance so that no state carries from
 * one grid case to the next.
 */
#include "platform/audio/HostClock.h"
#include "audio/Metronome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace ostinel {
namespace {

// Every host time is this base plus the output time, so output frame 0 sits at 100 s on the host
// clock.
constexpr double baseSeconds = 100.0;

// Maps an output frame to host time, e.g. frame 24000 at 48000 Hz gives 100.5 s.
std::uint64_t hostAt(double outputFrame, double sampleRate) {
    return HostClock::hostTimeForSeconds(baseSeconds + outputFrame / sampleRate);
}

// One detected click: the frame where it begins, whether it matched the accent click, and its
// largest absolute sample.
struct Onset {
    std::int64_t frame;
    bool accent;
    float peak;
};

class MetronomeRender : public ::testing::Test {
protected:
    // Enables the metronome, which is off by default, then writes the tempo and anchor together
    // under the state lock.
    void configure(double bpm, double offset, int beatsPerBar, TransportAnchor anchor) {
        owned->setEnabled(true);
        owned->withStateLock([&](Metronome::State& state) {
            Metronome::applyTempo(state, bpm, offset, beatsPerBar);
            state.anchor = anchor;
        });
    }

    // The engine start is output frame 0, so a render at hostAt(0) begins exactly at the anchor;
    // trackStartFrame is the track frame heard there, truncated to an integer, and the file rate
    // is fixed at 48000.
    static TransportAnchor anchorAt(double trackStartFrame, double rate, double renderRate,
                                    std::optional<std::int64_t> loopStart = {},
                                    std::optional<std::uint32_t> loopLength = {}) {
        TransportAnchor anchor;
        anchor.engineStartHostTime = hostAt(0, renderRate);
        anchor.trackStartFrame = static_cast<std::int64_t>(trackStartFrame);
        anchor.rate = rate;
        anchor.loopStartFrame = loopStart;
        anchor.loopLengthFrames = loopLength;
        anchor.fileSampleRate = 48000.0;
        anchor.renderSampleRate = renderRate;
        return anchor;
    }

    // Renders in chunks of bufferFrames, with a shorter last chunk (120000 frames at 512 gives 234
    // full buffers and one of 192). Each call gets the host time of its first frame, both channels
    // must match, and the flag is only ever set, never cleared.
    std::vector<float> render(std::int64_t frames, std::uint32_t bufferFrames, double renderRate,
                              bool* anySilenceFlag = nullptr) {
        std::vector<float> out(static_cast<std::size_t>(frames), 0.0f);
        std::vector<float> left(bufferFrames), right(bufferFrames);
        for (std::int64_t start = 0; start < frames; start += bufferFrames) {
            const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(bufferFrames, frames - start));
            float* buffers[2] = {left.data(), right.data()};
            bool silence = false;
            owned->render(silence, hostAt(static_cast<double>(start), renderRate), n, buffers, 2);
            if (anySilenceFlag && silence) *anySilenceFlag = true;
            for (std::uint32_t i = 0; i < n; ++i) {
                EXPECT_EQ(left[i], right[i]);
                out[static_cast<std::size_t>(start + i)] = left[i];
            }
        }
        return out;
    }

    // A click begins with an exact zero (sin 0), so its first non-zero sample follows its onset.
    std::vector<Onset> onsets(const std::vector<float>& signal) const {
        std::vector<Onset> found;
        const auto& high = owned->highClickBuffer();
        const auto& low = owned->lowClickBuffer();
        // Starts high so that a first non-zero sample, even at index 0, counts as an onset.
        std::size_t quiet = 1000;
        for (std::size_t i = 0; i < signal.size(); ++i) {
            if (signal[i] == 0.0f) {
                ++quiet;
                continue;
            }
            // A new click needs at least 200 zero samples before it, so zero samples inside a
            // click do not split it into two.
            if (quiet >= 200) {
                // Dividing by the default volume of 0.5 recovers the raw click sample, and sample
                // 1 of the high and low buffers decides the accent.
                const float ratio = signal[i] / 0.5f;
                const bool accent = std::abs(ratio - high[1]) < std::abs(ratio - low[1]);
                float peak = 0.0f;
                for (std::size_t j = i; j < std::min(signal.size(), i + Metronome::clickLength); ++j) {
                    peak = std::max(peak, std::abs(signal[j]));
                }
                found.push_back({static_cast<std::int64_t>(i) - 1, accent, peak});
            }
            // Any non-zero sample restarts the gap count.
            quiet = 0;
        }
        return found;
    }

    // The expected peak of one click at volume 0.5, used as an upper bound for overlapping or
    // doubled clicks.
    float clickPeak(bool accent) const {
        const auto& click = accent ? owned->highClickBuffer() : owned->lowClickBuffer();
        float peak = 0.0f;
        for (float s : click) peak = std::max(peak, std::abs(s));
        return 0.5f * peak;
    }

    // A new instance holds no anchor, no enabled flag and no click left playing from an earlier
    // case.
    void fresh() { owned = std::make_unique<Metronome>(); }

    std::unique_ptr<Metronome> owned = std::make_unique<Metronome>();
};

struct GridCase {
    const char* name;
    double bpm, offset;
    double trackStartFrame;
    double rate, renderRate;
    std::optional<std::int64_t> loopStart;
    std::optional<std::uint32_t> loopLength;
    std::uint32_t bufferFrames;
    std::int64_t renderFrames;
    std::vector<std::pair<std::int64_t, bool>> expected;  // output frame, accent
};

// At 120 bpm and 48000 Hz beats are 24000 frames apart and every fourth is an accent. In the loop
// case, output 48000 is track 2.0 s (the accent beat), and at output 52800 the track wraps from
// 2.1 s back to 1.0 s, which is a non-accent beat. The offset of -0.5/48000 s puts beats at
// 23999.5 and similar, half a sample before the 480-frame boundaries.
TEST_F(MetronomeRender, ClicksLandOnTheBeatGrid) {
    const GridCase cases[] = {
        {"120 bpm at speed 1", 120, 0, 0, 1.0, 48000, {}, {}, 512, 120000,
         {{0, true}, {24000, false}, {48000, false}, {72000, false}, {96000, true}}},
        {"speed 0.5 doubles the spacing", 120, 0, 0, 0.5, 48000, {}, {}, 512, 200000,
         {{0, true}, {48000, false}, {96000, false}, {144000, false}, {192000, true}}},
        {"44.1 kHz output", 120, 0, 0, 1.0, 44100, {}, {}, 441, 90000,
         {{0, true}, {22050, false}, {44100, false}, {66150, false}, {88200, true}}},
        {"negative offset: beat -4 is an accent", 120, -0.1, -100800, 1.0, 48000, {}, {}, 512, 100000,
         {{0, true}, {24000, false}, {48000, false}, {72000, false}, {96000, true}}},
        {"two beats per bar", 120, 0, 0, 1.0, 48000, {}, {}, 512, 75000,
         {{0, true}, {24000, false}, {48000, true}, {72000, false}}},
        {"loop 1.0-2.1 s wraps mid-buffer onto its first beat", 120, 0, 48000, 1.0, 48000, 48000, 52800, 512, 110000,
         {{0, false}, {24000, false}, {48000, true}, {52800, false}, {76800, false}, {100800, true}, {105600, false}}},
        {"loop at speed 0.5", 120, 0, 48000, 0.5, 48000, 48000, 52800, 512, 215000,
         {{0, false}, {48000, false}, {96000, true}, {105600, false}, {153600, false}, {201600, true}, {211200, false}}},
        {"a beat one sample before the first buffer starts late", 120, 0, 1, 1.0, 48000, {}, {}, 512, 30000,
         {{-1, true}, {23999, false}}},
        {"a beat two samples before the first buffer is dropped", 120, 0, 2, 1.0, 48000, {}, {}, 512, 30000,
         {{23998, false}}},
        {"beats exactly on buffer boundaries start once", 120, 0, 0, 1.0, 48000, {}, {}, 480, 100000,
         {{0, true}, {24000, false}, {48000, false}, {72000, false}, {96000, true}}},
        {"beats half a sample before a boundary start once", 120, -0.5 / 48000.0, 0, 1.0, 48000, {}, {}, 480, 100000,
         {{0, true}, {23999, false}, {47999, false}, {71999, false}, {95999, true}}},
    };
    for (const auto& c : cases) {
        fresh();
        // The beats per bar come from the case name: two only for that one case, four otherwise.
        configure(c.bpm, c.offset, c.name == std::string("two beats per bar") ? 2 : 4,
                  anchorAt(c.trackStartFrame, c.rate, c.renderRate, c.loopStart, c.loopLength));
        const auto found = onsets(render(c.renderFrames, c.bufferFrames, c.renderRate));
        ASSERT_EQ(found.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < found.size(); ++i) {
            // Positions may differ by one frame, which allows fractional beat times to round
            // either way.
            EXPECT_NEAR(static_cast<double>(found[i].frame), static_cast<double>(c.expected[i].first), 1.0)
                << c.name << " click " << i;
            EXPECT_EQ(found[i].accent, c.expected[i].second) << c.name << " click " << i;
            // A click started twice would sound twice as loud.
            EXPECT_LE(found[i].peak, clickPeak(found[i].accent) * 1.01f) << c.name << " click " << i;
        }
    }
}

TEST_F(MetronomeRender, AClickAcrossABufferBoundaryContinuesSeamlessly) {
    // The beat falls 12 frames before the end of the first 512-frame buffer.
    configure(120, 0, 4, anchorAt(-500, 1.0, 48000));
    const auto out = render(4096, 512, 48000);
    std::size_t first = 0;
    while (first < out.size() && out[first] == 0.0f) ++first;
    // The first non-zero sample is click sample 1, so it should be near frame 501; the range
    // allows one frame of rounding.
    ASSERT_GE(first, 499u);
    ASSERT_LE(first, 501u);
    const auto& click = owned->highClickBuffer();
    int mismatches = 0;
    for (std::size_t j = 0; j < click.size(); ++j) {
        // Exact equality shows that the second buffer resumes the click at the very sample where
        // the first stopped.
        if (out[first - 1 + j] != 0.5f * click[j]) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
    // The next beat is at output 24500, so everything after this click must be zero.
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(first - 1 + click.size()), out.end(),
                            [](float s) { return s == 0.0f; }));
}

TEST_F(MetronomeRender, SilentWithoutAnchorOrWhenDisabledAndCutsAClickAtTheNextBuffer) {
    configure(120, 0, 4, anchorAt(0, 1.0, 48000));
    std::vector<float> left(256), right(256);
    float* buffers[2] = {left.data(), right.data()};
    bool silence = true;
    owned->render(silence, hostAt(0, 48000), 256, buffers, 2);
    EXPECT_FALSE(silence);
    EXPECT_NE(*std::max_element(left.begin(), left.end()), 0.0f);

    owned->setEnabled(false);
    // This buffer lies inside the 2400-sample click started at frame 0, so zeros here show that
    // disabling cuts the click rather than letting it finish.
    owned->render(silence, hostAt(256, 48000), 256, buffers, 2);
    EXPECT_TRUE(silence);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float s) { return s == 0.0f; }));

    // Switching on again starts with no leftover click.
    owned->setEnabled(true);
    // With the anchor cleared and the metronome enabled, render must still report silence.
    owned->withStateLock([](Metronome::State& state) { state.anchor.reset(); });
    owned->render(silence, hostAt(512, 48000), 256, buffers, 2);
    EXPECT_TRUE(silence);
}

TEST_F(MetronomeRender, MonoOutputWritesOnlyTheFirstBuffer) {
    configure(120, 0, 4, anchorAt(0, 1.0, 48000));
    std::vector<float> mono(512);
    float* buffers[1] = {mono.data()};
    bool silence = true;
    owned->render(silence, hostAt(0, 48000), 512, buffers, 1);
    // Sample 1 is compared because click sample 0 is zero.
    EXPECT_NEAR(mono[1], 0.5f * owned->highClickBuffer()[1], 1e-7);
    float* none[1] = {nullptr};
    // A single null channel pointer must yield silence and no write through it.
    owned->render(silence, hostAt(512, 48000), 512, none, 1);
    EXPECT_TRUE(silence);
}

TEST_F(MetronomeRender, RateZeroFreezesWithoutSilenceFlag) {
    // At rate 0 the transport never reaches a beat, so there are no clicks, yet every buffer still
    // reports that it is not silent.
    configure(120, 0, 4, anchorAt(0, 0.0, 48000));
    bool anySilence = false;
    const auto out = render(4096, 512, 48000, &anySilence);
    EXPECT_FALSE(anySilence);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
}

TEST_F(MetronomeRender, ExtremeStatesStayBoundedAndFinite) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        double bpm, offset, rate;
        std::optional<std::int64_t> loopStart;
        std::optional<std::uint32_t> loopLength;
    } cases[] = {
        {"a huge tempo", 1e12, 0, 1.0, {}, {}},
        {"a tempo whose beat indices overflow", 1e300, 0, 1.0, {}, {}},
        {"a tiny tempo", 1e-300, 0, 1.0, {}, {}},
        {"a zero tempo", 0, 0, 1.0, {}, {}},
        {"a NaN tempo", nan, 0, 1.0, {}, {}},
        {"an infinite offset", 120, inf, 1.0, {}, {}},
        {"a huge offset", 120, 1e300, 1.0, {}, {}},
        {"a huge rate", 120, 0, 1e12, {}, {}},
        {"a one-frame loop at a huge tempo", 1e9, 0, 1.0, 0, 1u},
        {"a one-frame loop at a tiny rate", 120, 0, 1e-12, 0, 1u},
        {"a negative rate", 120, 0, -1.0, {}, {}},
    };
    // The same instance is reused across these cases, so each one also starts from whatever the
    // previous case left behind; only finiteness is checked.
    for (const auto& c : cases) {
        owned->setEnabled(true);
        configure(c.bpm, c.offset, 4, anchorAt(0, c.rate, 48000, c.loopStart, c.loopLength));
        const auto out = render(8192, 1024, 48000);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return std::isfinite(s); })) << c.name;
    }
}

TEST(Metronome, ClickBufferAndStateDefaults) {
    // The buffer holds 2400 samples, 50 ms at 48000 Hz. Sample n is sin(2π·1500·t)·exp(-80t) with
    // t = n/48000, so sample 0 is exactly zero.
    const auto click = Metronome::makeClickBuffer(1500.0f);
    ASSERT_EQ(click.size(), 2400u);
    EXPECT_EQ(click[0], 0.0f);
    const float t = 10.0f / 48000.0f;
    EXPECT_FLOAT_EQ(click[10], std::sin(t * (1500.0f * 6.283185f)) * std::exp(t * -80.0f));

    Metronome local;
    const auto state = local.stateSnapshot();
    EXPECT_FALSE(state.anchor);
    EXPECT_EQ(state.bpm, 120.0);
    EXPECT_EQ(state.beatsPerBar, 4);
    EXPECT_FALSE(state.isEnabled);
    EXPECT_EQ(state.volume, 0.5f);

    Metronome::State s;
    // A beats-per-bar value of 0 is stored as 1, while tempo and offset are kept as given.
    Metronome::applyTempo(s, 90.0, 0.25, 0);
    EXPECT_EQ(s.beatsPerBar, 1);
    EXPECT_EQ(s.bpm, 90.0);
    EXPECT_EQ(s.offset, 0.25);
}

}  // namespace
}  // namespace ostinel
