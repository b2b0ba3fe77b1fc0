/*
 * Builds each drum voice's mono sound from a fixed recipe of a decaying sine, a noise burst or
 * both, and mixes timed hits into one loop of stereo frames. makeVoiceSamples runs once per player
 * to build the sounds, and renderEvents reuses them for every loop. Nothing is stored between
 * calls.
 */
#include "transcription/DrumSynthesizer.h"

#include "platform/CheckedConversion.h"

#include <algorithm>
#include <cmath>

namespace ostinel {

namespace {

// The product is truncated, so 0.15 s at 48000 Hz gives 7200 samples. A product that the checked
// conversion rejects gives 0 samples, an empty sound.
std::size_t sampleCount(double duration, double sampleRate) {
    return checkedIntegerOr<std::size_t>(duration * sampleRate, 0);
}

struct ToneRecipe {
    double frequency;
    double decay;
    double duration;
    float gain;
};

struct NoiseRecipe {
    double duration;
    double decay;
    float gain;
};

struct VoiceRecipe {
    std::optional<ToneRecipe> tone;
    std::optional<NoiseRecipe> noise;
};

// Snare and ride have both a tone and a noise part. A value outside the listed voices gets neither
// part, and synthesizeVoice then returns an empty sound.
VoiceRecipe recipe(DrumVoice voice) {
    switch (voice) {
        case DrumVoice::kick: return {ToneRecipe{60, 25, 0.15, 0.7f}, std::nullopt};
        case DrumVoice::snare: return {ToneRecipe{200, 35, 0.1, 0.4f}, NoiseRecipe{0.1, 30, 0.3f}};
        case DrumVoice::closedHiHat: return {std::nullopt, NoiseRecipe{0.04, 120, 0.25f}};
        case DrumVoice::openHiHat: return {std::nullopt, NoiseRecipe{0.18, 18, 0.25f}};
        case DrumVoice::ride: return {ToneRecipe{1200, 12, 0.2, 0.2f}, NoiseRecipe{0.2, 15, 0.15f}};
        case DrumVoice::crash: return {std::nullopt, NoiseRecipe{0.4, 6, 0.35f}};
        case DrumVoice::highTom: return {ToneRecipe{220, 18, 0.18, 0.5f}, std::nullopt};
        case DrumVoice::midTom: return {ToneRecipe{160, 18, 0.2, 0.5f}, std::nullopt};
        case DrumVoice::floorTom: return {ToneRecipe{110, 16, 0.22, 0.5f}, std::nullopt};
    }
    return {};
}

}  // namespace

std::vector<float> decayingSine(double frequency, double decay, double duration, double sampleRate, float gain) {
    const std::size_t n = sampleCount(duration, sampleRate);
    std::vector<float> samples(n);
    // Multiplying by 2π makes sin(t·omega) run `frequency` cycles per second.
    const double omega = frequency * 6.283185307179586;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const float tone = static_cast<float>(std::sin(t * omega));
        // For the kick (decay 25, 0.15 s), the last sample is about 0.023 of full gain.
        const float envelope = static_cast<float>(std::exp(-t * decay));
        samples[i] = tone * envelope * gain;
    }
    return samples;
}

std::vector<float> noiseBurst(double duration, double decay, double sampleRate, float gain) {
    const std::size_t n = sampleCount(duration, sampleRate);
    std::vector<float> samples(n);
    std::uint32_t state = 0x9E3779B1u;  // every burst starts here, so every voice's noise agrees
    float previous = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned 32-bit arithmetic wraps modulo 2^32, so the sequence is the same on every
        // build.
        state = state * 1664525u + 1013904223u;
        // Keeps the top 24 bits and scales them into [0, 1).
        float x = static_cast<float>(state >> 8) * 5.9604645e-8f;
        // Doubling and then subtracting 1 maps the value into [-1, 1). Each operation is its own
        // statement, so the rounding order stays fixed.
        x = x + x;
        x = x - 1.0f;
        const float difference = (x - previous) * 0.5f;  // first difference: a gentle high-pass
        // For the closed hi-hat (decay 120, 0.04 s), the envelope falls to about 0.008 by the end
        // of the burst.
        const float envelope = static_cast<float>(std::exp(static_cast<double>(i) / sampleRate * (-decay)));
        samples[i] = envelope * difference * gain;
        previous = x;
    }
    return samples;
}

std::vector<float> mixSamples(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> mixed(std::max(a.size(), b.size()));
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        const float x = i < a.size() ? a[i] : 0.0f;
        const float y = i < b.size() ? b[i] : 0.0f;
        mixed[i] = x + y;
    }
    return mixed;
}

std::vector<float> synthesizeVoice(DrumVoice voice, double sampleRate) {
    const VoiceRecipe r = recipe(voice);
    std::vector<float> tone;
    std::vector<float> noise;
    if (r.tone) tone = decayingSine(r.tone->frequency, r.tone->decay, r.tone->duration, sampleRate, r.tone->gain);
    if (r.noise) noise = noiseBurst(r.noise->duration, r.noise->decay, sampleRate, r.noise->gain);
    if (r.tone && r.noise) return mixSamples(tone, noise);
    // A voice with only one part returns that part unmixed.
    return r.tone ? tone : noise;
}

DrumVoiceSamples makeVoiceSamples() {
    DrumVoiceSamples voices;
    // Each slot is filled at the voice's underlying value, which is how DrumVoiceSamples is
    // indexed.
    for (DrumVoice voice : allDrumVoices) voices[static_cast<std::size_t>(voice)] = synthesizeVoice(voice, drumSampleRate);
    return voices;
}

// For example, 2.5 s gives 120000 frames.
std::optional<std::uint32_t> loopFrameCount(double seconds) {
    return checkedInteger<std::uint32_t>(seconds * drumSampleRate);
}

void renderEvents(const std::vector<PlaybackEvent>& events, const DrumVoiceSamples& voices, std::span<float> left,
                  std::span<float> right) {
    // Only the frames both channels share receive hits. Any extra tail of the longer channel is
    // cleared but never written.
    const std::size_t frames = std::min(left.size(), right.size());
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    for (const auto& event : events) {
        // The event time is truncated to a frame, so 0.5 s starts at frame 24000. A time that does
        // not fit a 64-bit integer is skipped on the next line.
        const auto start = checkedInteger<std::int64_t>(event.time * drumSampleRate);
        if (!start || *start < 0 || static_cast<std::uint64_t>(*start) >= frames) continue;
        const auto offset = static_cast<std::size_t>(*start);
        const auto& sound = voices[static_cast<std::size_t>(event.voice)];
        // The sound is cut at the end of the loop. A crash (19200 samples) starting 10000 frames
        // before the end adds only 10000 samples.
        const std::size_t count = std::min(sound.size(), frames - offset);
        for (std::size_t j = 0; j < count; ++j) {
            left[offset + j] += sound[j];
            right[offset + j] += sound[j];
        }
    }
}

}  // namespace ostinel
