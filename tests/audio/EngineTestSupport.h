#pragma once
// Real audio for the engine tests: WAV files written to a temporary folder and an engine on an
// offline device whose manual clock makes every time stamp known in advance.

#include "audio/AudioEngine.h"
#include "platform/audio/AudioFileError.h"
#include "platform/audio/AudioIO.h"
#include "platform/audio/DecodedAudio.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/OfflineOutputDevice.h"

#include "WavWriter.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace ostinel::testing {

constexpr double outputRate = 48000.0;
constexpr std::uint32_t blockFrames = 256;

/// Channel-major audio of `frames` frames; `sample(frame, channel)` gives each value.
inline DecodedAudio makeAudio(std::int64_t frames, std::int64_t channels, std::int64_t rate,
                             const std::function<float(std::int64_t, std::int64_t)>& sample) {
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (std::int64_t c = 0; c < channels; ++c) {
        for (std::int64_t i = 0; i < frames; ++i) samples[static_cast<std::size_t>(c * frames + i)] = sample(i, c);
    }
    return DecodedAudio::make(std::move(samples), channels, rate);
}

/// Uniform noise of amplitude `level` where `inside(frame)` holds, else `outside(frame)`.
inline std::function<float(std::int64_t, std::int64_t)> noiseWhere(std::function<bool(std::int64_t)> inside,
                                                                   float level,
                                                                   std::function<float(std::int64_t)> outside) {
    auto generator = std::make_shared<std::mt19937>(7);
    return [=](std::int64_t frame, std::int64_t) {
        std::uniform_real_distribution<float> noise(-level, level);
        const float value = noise(*generator);
        return inside(frame) ? value : outside(frame);
    };
}

/// Writes a 32-bit float WAVE file (written here so that these tests depend only on the reader).
inline std::filesystem::path writeWav(const QTemporaryDir& dir, const char* name, const DecodedAudio& audio) {
    const std::filesystem::path path = std::filesystem::path(dir.path().toStdString()) / name;
    EXPECT_TRUE(writeFloatWav(path, audio.channelMajorSamples, audio.channels, audio.sampleRate));
    return path;
}

/// An engine on an offline 48 kHz stereo device, pulled by the test.
struct OfflineEngine {
    OfflineOutputDevice* device = nullptr;
    std::unique_ptr<AudioEngine> engine;

    explicit OfflineEngine(AudioEngine::InstalledModelsQuery installed = {}) {
        auto owned = std::make_unique<OfflineOutputDevice>(AudioFormat(outputRate, 2), blockFrames);
        device = owned.get();
        engine = std::make_unique<AudioEngine>(std::move(installed), std::move(owned));
    }

    /// Renders `frames` frames block by block, ticking the position timer after each block (as
    /// the 1/30 s timer would, only more often); returns the left channel.
    std::vector<float> render(std::int64_t frames, const std::function<void()>& afterBlock = {}) {
        std::vector<float> left;
        left.reserve(static_cast<std::size_t>(frames));
        for (std::int64_t done = 0; done < frames; done += blockFrames) {
            const auto n = static_cast<std::uint64_t>(std::min<std::int64_t>(blockFrames, frames - done));
            const std::vector<float> block = device->render(n);
            left.insert(left.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
            engine->updatePosition();
            if (afterBlock) afterBlock();
        }
        return left;
    }

    /// Index, in the next render, of the frame heard at `hostTime`.
    std::int64_t frameOf(std::uint64_t hostTime) const {
        return HostClock::framesForTicks(HostClock::difference(hostTime, device->currentHostTime()), outputRate);
    }
    /// Host time of frame `index` of the next render.
    std::uint64_t hostTimeOfFrame(std::int64_t index) const {
        return device->currentHostTime() + static_cast<std::uint64_t>(HostClock::ticksForFrames(index, outputRate));
    }
};

/// Onsets of metronome clicks in `signal`: a click follows at least 200 silent samples and
/// begins with an exact zero, so its onset is one frame before its first non-zero sample.
struct ClickOnset {
    std::int64_t frame;
    bool accent;
};

inline std::vector<ClickOnset> clickOnsets(const std::vector<float>& signal, const Metronome& metronome) {
    std::vector<ClickOnset> found;
    std::size_t quiet = 1000;
    const float high = 0.5f * metronome.highClickBuffer()[1];
    const float low = 0.5f * metronome.lowClickBuffer()[1];
    for (std::size_t i = 0; i < signal.size(); ++i) {
        if (std::abs(signal[i]) < 1e-6f) {
            ++quiet;
            continue;
        }
        if (quiet >= 200) {
            found.push_back({static_cast<std::int64_t>(i) - 1,
                             std::abs(signal[i] - high) < std::abs(signal[i] - low)});
        }
        quiet = 0;
    }
    return found;
}

/// First frame at or after `from` whose magnitude exceeds `threshold`, or -1.
inline std::int64_t firstAbove(const std::vector<float>& signal, float threshold, std::size_t from = 0) {
    for (std::size_t i = from; i < signal.size(); ++i) {
        if (std::abs(signal[i]) > threshold) return static_cast<std::int64_t>(i);
    }
    return -1;
}

/// Amplitude of the `hz` component of x[from, from + length) at 48 kHz (a Goertzel filter).
inline double amplitudeAt(const std::vector<float>& x, std::int64_t from, std::int64_t length, double hz) {
    const double w = 2.0 * M_PI * hz / outputRate, k = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::int64_t i = from; i < from + length; ++i) {
        const double s0 = x[static_cast<std::size_t>(i)] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2.0 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / static_cast<double>(length);
}

/// One channel of a file made by `writeChannelTones`: its tone, and the share of the tone's
/// level that a standard fold to stereo puts on each side.
struct ChannelTone {
    const char* name;
    double hz;
    double left, right;
};

/// A 48 kHz, 24-bit WAVE file as sox makes one (with its channel mask), one channel per entry,
/// each a sine of amplitude 0.2 for `seconds`: the way several-channel files come from other
/// tools. Empty when sox is missing or fails.
inline QString writeChannelTones(const QTemporaryDir& dir, const std::vector<ChannelTone>& channels, double seconds) {
    const auto runSox = [](const QStringList& arguments) {
        QProcess sox;
        sox.start(QStringLiteral("sox"), arguments);
        return sox.waitForFinished(60000) && sox.exitStatus() == QProcess::NormalExit && sox.exitCode() == 0;
    };
    QStringList merge{QStringLiteral("-M")};
    for (const ChannelTone& c : channels) {
        const QString file = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".wav"));
        if (!runSox({"-n", "-r", "48000", "-b", "24", "-c", "1", file, "synth", QString::number(seconds), "sine",
                     QString::number(c.hz), "vol", "0.2"}))
            return {};
        merge << file;
    }
    const QString all = dir.filePath(QStringLiteral("channels.wav"));
    merge << all;
    return runSox(merge) ? all : QString();
}

/// Root mean square of signal[from, from + length).
inline double rms(const std::vector<float>& signal, std::int64_t from, std::int64_t length) {
    double sum = 0;
    for (std::int64_t i = from; i < from + length; ++i) sum += double(signal[static_cast<std::size_t>(i)]) * signal[static_cast<std::size_t>(i)];
    return std::sqrt(sum / static_cast<double>(length));
}

}  // namespace ostinel::testing
