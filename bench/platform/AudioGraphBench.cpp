// Render cost of the audio graph: stereo stems through time-pitch units into the mixer,
// pulled from the offline device in 256-frame blocks, as a fraction of real time on one core
// (thread CPU time / seconds of audio rendered). Beside each figure, the cost of the bare
// Rubber Band stretchers on the same audio with the same options, measured in the same run,
// and the graph's own overhead relative to them.
//
// Usage: platform_audio_bench [seconds of output per measurement, default 8]

#include "platform/audio/AudioGraph.h"
#include "platform/audio/OfflineOutputDevice.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

using namespace ostinel;
using RubberBand::RubberBandStretcher;

namespace {

constexpr double kRate = 48000.0;
// Frames the device renders per block; bareCost also retrieves exactly this many frames from each
// stretcher per block, so both paths work in the same block size.
constexpr std::uint32_t kBlock = 256;

// CPU time of the calling thread only, not wall time, so the figures count the work done on this
// thread and leave out time spent waiting.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Something music-like: a few harmonic voices with vibrato and percussive noise hits.
SharedPcmBuffer makeMusic(double seconds, double rate, unsigned seed) {
    // Truncated to whole frames: 12 s gives 576000 frames at 48 kHz and 529200 at 44.1 kHz.
    const auto frames = std::uint32_t(seconds * rate);
    auto b = PcmBuffer::make(AudioFormat(rate, 2), frames);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        double v = 0.0;
        // Six harmonics of 196 Hz with amplitude 0.08/h, each phase-modulated by a 5 Hz vibrato of
        // 0.3 rad.
        for (int h = 1; h <= 6; ++h) v += 0.08 / h * std::sin(2 * M_PI * 196.0 * h * t + 0.3 * std::sin(2 * M_PI * 5 * t));
        v += 0.1 * std::sin(2 * M_PI * 329.6 * t);
        // A noise hit starts every 0.5 s and decays as exp(-40 t); 0.1 s after a hit it is down to
        // about 0.018 of its start.
        const double beat = std::fmod(t, 0.5);
        const float hit = float(std::exp(-beat * 40.0)) * 0.3f * noise(rng);
        // The hit has opposite signs in the two channels and the right voice is scaled by 0.9, so
        // the two channels always differ.
        b->channelData(0)[i] = float(v) + hit;
        b->channelData(1)[i] = float(v * 0.9) - hit;
    }
    // The frame length is what bareCost wraps its read position at.
    b->setFrameLength(frames);
    return b;
}

int optionsFor(TimePitchEngine engine) {
    // Threading is turned off so the stretcher does all its work on the calling thread, where
    // threadSeconds counts it; the engine choice adds transient handling only for the faster
    // engine.
    int options = RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionThreadingNever |
                  RubberBandStretcher::OptionChannelsTogether;
    options |= engine == TimePitchEngine::finer
                   ? RubberBandStretcher::OptionEngineFiner
                   : RubberBandStretcher::OptionEngineFaster | RubberBandStretcher::OptionTransientsMixed;
    return options;
}

// The graph: `stems` chains started together at `speed`; returns CPU seconds for `seconds` of output.
double graphCost(const std::vector<SharedPcmBuffer>& stems, TimePitchEngine engine, float speed, double seconds) {
    auto device = std::make_unique<OfflineOutputDevice>(AudioFormat(kRate, 2), kBlock);
    // The raw pointer is kept before ownership moves into the graph, so render can still be called
    // on the device afterwards.
    auto* offline = device.get();
    AudioGraph graph(std::move(device));
    std::vector<std::shared_ptr<AudioPlayerNode>> players;
    for (const auto& stem : stems) {
        auto player = std::make_shared<AudioPlayerNode>();
        auto unit = std::make_shared<AudioTimePitchNode>(engine);
        graph.attach(player);
        graph.attach(unit);
        graph.connect(*player, *unit, stem->format());
        graph.connect(*unit, *graph.mainMixerNode(), stem->format());
        unit->setRate(speed);
        player->scheduleBuffer(stem, std::nullopt, true);
        players.push_back(player);
    }
    graph.start();
    for (auto& p : players) p->play();
    // 2048 frames rendered before timing starts, matching the eight warm-up blocks in bareCost.
    offline->render(kBlock * 8);  // warm up
    const auto frames = std::uint64_t(seconds * kRate);
    const double start = threadSeconds();
    // Renders in steps of 16384 frames and rounds up: 8 s is 384000 frames, which takes 24 steps,
    // or 393216 frames, while the fraction is still divided by the requested seconds.
    for (std::uint64_t done = 0; done < frames; done += kBlock * 64) offline->render(kBlock * 64);
    return threadSeconds() - start;
}

// The bare stretchers: the same audio, options, priming and feeding, driven block by block
// in the same interleaved order a render thread drives the graph's units, into one sum.
double bareCost(const std::vector<SharedPcmBuffer>& stems, TimePitchEngine engine, float speed, double seconds) {
    struct Unit {
        std::unique_ptr<RubberBandStretcher> rb;
        SharedPcmBuffer stem;
        std::uint32_t position = 0;
    };
    std::vector<Unit> units;
    std::vector<float> z0(2048, 0.0f), z1(2048, 0.0f), in0(2048), in1(2048), out0(kBlock), out1(kBlock),
        mix0(kBlock), mix1(kBlock);
    float* zeros[2] = {z0.data(), z1.data()};
    float* in[2] = {in0.data(), in1.data()};
    for (const auto& stem : stems) {
        Unit u;
        // The time ratio is the inverse of the speed, so speed 1.5 gives a ratio of about 0.667
        // and less output per input frame.
        u.rb = std::make_unique<RubberBandStretcher>(std::size_t(stem->format().sampleRate), 2, optionsFor(engine),
                                                     1.0 / speed, AudioTimePitchNode::pitchScale);
        // Caps each process call at 2048 frames, the size of the input and zero buffers.
        u.rb->setMaxProcessSize(2048);
        // Primes the stretcher with its preferred start padding of silence, in pieces of at most
        // 2048 frames so that no call exceeds the cap set above.
        for (std::size_t left = u.rb->getPreferredStartPad(); left > 0;) {
            const std::size_t n = std::min<std::size_t>(left, 2048);
            u.rb->process(zeros, n, false);
            left -= n;
        }
        u.stem = stem;
        units.push_back(std::move(u));
    }
    auto block = [&] {
        std::fill(mix0.begin(), mix0.end(), 0.0f);
        std::fill(mix1.begin(), mix1.end(), 0.0f);
        for (auto& u : units) {
            RubberBandStretcher& rb = *u.rb;
            const std::uint32_t length = u.stem->frameLength();
            std::uint32_t got = 0;
            while (got < kBlock) {
                // Each pass either drains ready output into the block or, when none is ready,
                // feeds more input; the loop ends only once kBlock frames have been retrieved.
                const int available = rb.available();
                if (available > 0) {
                    const auto n = std::min<std::size_t>(std::size_t(available), kBlock - got);
                    float* o[2] = {out0.data() + got, out1.data() + got};
                    rb.retrieve(o, n);
                    got += std::uint32_t(n);
                    continue;
                }
                // Fed exactly as the time-pitch unit feeds it.
                std::size_t need = rb.getSamplesRequired();
                // When the stretcher asks for no input yet has no output ready, 256 frames are fed
                // anyway so that the loop keeps moving; the request is then capped at the
                // 2048-frame buffers.
                if (need == 0) need = 256;
                need = std::min<std::size_t>(need, 2048);
                for (std::size_t i = 0; i < need; ++i) {
                    in0[i] = u.stem->channelData(0)[u.position];
                    in1[i] = u.stem->channelData(1)[u.position];
                    // The read position wraps at the stem's length, so a 12 s stem is replayed for
                    // as long as the measurement runs.
                    u.position = (u.position + 1) % length;
                }
                rb.process(in, need, false);
            }
            // Every unit's block is added into one stereo sum, standing in for the mixer's work.
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                mix0[i] += out0[i];
                mix1[i] += out1[i];
            }
        }
    };
    for (int i = 0; i < 8; ++i) block();
    const auto frames = std::uint64_t(seconds * kRate);
    const double start = threadSeconds();
    // Exactly kBlock frames per pass: 8 s at 48 kHz is 1500 blocks.
    for (std::uint64_t done = 0; done < frames; done += kBlock) block();
    return threadSeconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument below one second, including text that parses as zero, is raised to one second.
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 8.0;
    std::vector<SharedPcmBuffer> stems48, stems44;
    for (unsigned i = 0; i < 6; ++i) {
        stems48.push_back(makeMusic(12.0, kRate, 1 + i));
        stems44.push_back(makeMusic(12.0, 44100.0, 11 + i));
    }
    std::printf("Render cost as a fraction of real time on one core (%.0f s of 48 kHz stereo output per figure, "
                "%u-frame blocks, best of 5)\n\n", seconds, kBlock);
    std::printf("%-7s %5s %5s  %10s %10s %9s  %14s\n", "engine", "stems", "speed", "graph", "bare", "overhead",
                "graph 44.1k in");
    double finerSixSlow = 0.0;
    for (auto engine : {TimePitchEngine::faster, TimePitchEngine::finer}) {
        for (int count : {1, 6}) {
            for (float speed : {0.75f, 1.5f}) {
                const std::vector<SharedPcmBuffer> s48(stems48.begin(), stems48.begin() + count);
                const std::vector<SharedPcmBuffer> s44(stems44.begin(), stems44.begin() + count);
                // The minimum of five runs is kept for each figure; the three measurements
                // alternate within every run, so drift over the run affects all of them alike.
                double g = 1e9, b = 1e9, g44 = 1e9;
                for (int r = 0; r < 5; ++r) {
                    g = std::min(g, graphCost(s48, engine, speed, seconds));
                    b = std::min(b, bareCost(s48, engine, speed, seconds));
                    g44 = std::min(g44, graphCost(s44, engine, speed, seconds));
                }
                // As an example, 0.12 s of CPU for 1 s of graph output against 0.10 s for the bare
                // stretchers is printed as 20.0% overhead.
                const double graphFraction = g / seconds, bareFraction = b / seconds;
                std::printf("%-7s %5d %5.2f  %10.4f %10.4f %8.1f%%  %14.4f\n",
                            engine == TimePitchEngine::finer ? "finer" : "faster", count, double(speed), graphFraction,
                            bareFraction, 100.0 * (graphFraction - bareFraction) / bareFraction, g44 / seconds);
                // The exact float comparison holds because speed takes its value from the same
                // 0.75f literal.
                if (engine == TimePitchEngine::finer && count == 6 && speed == 0.75f) finerSixSlow = graphFraction;
            }
        }
    }
    // Above 0.6 of one core for this case, a warning is appended to the summary line.
    std::printf("\nSix stems at 0.75 with the finer engine (the default: it alone changes speed without a glitch): "
                "%.3f of one core%s\n", finerSixSlow,
                finerSixSlow < 0.6 ? "" : " (over 0.6: six stems leave the render thread little room)");
    std::printf("Built-in default: %s\n",
                AudioTimePitchNode::defaultEngine() == TimePitchEngine::finer ? "finer" : "faster");
    return 0;
}
