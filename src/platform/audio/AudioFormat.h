#pragma once
// Formats and time stamps of the audio graph.
//
// `AudioFormat`: every connection and buffer of the graph carries 32-bit float samples,
// non-interleaved (one array per channel), at a sample rate and a channel count. A value; safe
// to copy between threads.
//
// `AudioTime`: a moment on the output timeline: a sample time (frames at `sampleRate` since
// the device started) and a host time (HostClock ticks), each with its own validity flag.

#include <cstdint>
#include <string>

namespace ostinel {

struct AudioFormat {
    double sampleRate = 0.0;
    std::uint32_t channelCount = 0;

    AudioFormat() = default;
    AudioFormat(double rate, std::uint32_t channels) : sampleRate(rate), channelCount(channels) {}

    /// Graph connections accept 1 to this many channels.
    static constexpr std::uint32_t maximumChannelCount = 64;

    /// A finite rate from 1 Hz to 1,536,000 Hz and 1 to `maximumChannelCount` channels.
    bool isValid() const noexcept;

    /// "2 ch, 48000 Hz, Float32, deinterleaved"
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;
};

struct AudioTime {
    std::int64_t sampleTime = 0;
    double sampleRate = 0.0;
    std::uint64_t hostTime = 0;
    bool isSampleTimeValid = false;
    bool isHostTimeValid = false;

    static AudioTime withHostTime(std::uint64_t hostTime) noexcept {
        AudioTime t;
        t.hostTime = hostTime;
        t.isHostTimeValid = true;
        return t;
    }
    static AudioTime withSampleTime(std::int64_t sampleTime, double sampleRate) noexcept {
        AudioTime t;
        t.sampleTime = sampleTime;
        t.sampleRate = sampleRate;
        t.isSampleTimeValid = true;
        return t;
    }
    static AudioTime with(std::uint64_t hostTime, std::int64_t sampleTime, double sampleRate) noexcept {
        AudioTime t = withSampleTime(sampleTime, sampleRate);
        t.hostTime = hostTime;
        t.isHostTimeValid = true;
        return t;
    }

    bool operator==(const AudioTime&) const = default;
};

}  // namespace ostinel
