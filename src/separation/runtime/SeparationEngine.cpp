#include "separation/runtime/SeparationEngine.h"

#include "array/Parallel.h"
#include "platform/CheckedConversion.h"
#include "separation/common/DemucsError.h"
#include "separation/network/SeparationMemory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace ostinel {

namespace {

constexpr std::uint64_t zeroSeedReplacement = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t xorshiftMultiplier = 0x2545F4914F6CDD1DULL;

void requireInput(const std::vector<float>& samples, std::int64_t channels, std::int64_t frames) {
    if (channels < 1) throw DemucsError::invalidAudioData("channels must be > 0");
    if (frames < 1) throw DemucsError::invalidAudioData("frameCount must be > 0");
    if (channels > std::numeric_limits<std::int64_t>::max() / frames ||
        static_cast<std::int64_t>(samples.size()) != channels * frames) {
        throw DemucsError::invalidAudioData("sample count " + std::to_string(samples.size()) + " does not match " +
                                            std::to_string(channels) + " channels of " + std::to_string(frames) +
                                            " frames");
    }
}

// A model answering with the wrong amount of audio (say a checkpoint with fewer sources than
// its descriptor) must end the run with a clear error, not an out-of-range read.
void requireModelOutput(const std::vector<float>& output, std::int64_t expected) {
    if (static_cast<std::int64_t>(output.size()) != expected) {
        throw DemucsError::invalidAudioData("model returned " + std::to_string(output.size()) +
                                            " samples, expected " + std::to_string(expected));
    }
}

std::int64_t checkedProduct(std::int64_t a, std::int64_t b) {
    if (a != 0 && b > std::numeric_limits<std::int64_t>::max() / a) {
        throw DemucsError::invalidAudioData("audio is too long to separate");
    }
    return a * b;
}

}  // namespace

ShiftOffsetGenerator::ShiftOffsetGenerator(std::int64_t seed, std::int64_t sampleRate)
    : state_(seed == 0 ? zeroSeedReplacement : static_cast<std::uint64_t>(seed)),
      sampleRate_(sampleRate),
      maxShift_(static_cast<std::uint64_t>(std::max<std::int64_t>(sampleRate / 2, 1))) {}

std::uint64_t ShiftOffsetGenerator::next() {
    // Below 4 Hz half a second is under two frames: no shift, and the sequence does not advance.
    if (sampleRate_ < 4) return 0;
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return (state_ * xorshiftMultiplier) % maxShift_;
}

SeparationEngine::SeparationEngine(StemSeparationModel& model, DemucsSeparationParameters parameters,
                                   std::optional<SeparationMonitor> monitor)
    : model_(model), parameters_(parameters), monitor_(std::move(monitor)) {}

std::int64_t SeparationEngine::sourceCount() const {
    return static_cast<std::int64_t>(model_.descriptor().sourceNames.size());
}

void SeparationEngine::checkCancellation() const { ostinel::checkCancellation(monitor_); }

SourceSignals SeparationEngine::run(const std::vector<float>& samples, std::int64_t channels, std::int64_t frames,
                                   std::int64_t sampleRate, StemSink* sink) {
    checkCancellation();
    requireInput(samples, channels, frames);

    if (parameters_.shifts < 2) {
        reportProgress(monitor_, 0.0f, "Separating");
        return runChunked(samples, channels, frames, sampleRate, sink);
    }

    const std::int64_t passes = parameters_.shifts;
    const std::int64_t seed = parameters_.seed.value_or(static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    ShiftOffsetGenerator offsets(seed, sampleRate);

    SourceSignals mean;
    for (std::int64_t i = 0; i < passes; ++i) {
        checkCancellation();
        reportProgress(monitor_, static_cast<float>(i) / static_cast<float>(passes),
                       "Shift " + std::to_string(i + 1) + "/" + std::to_string(passes));

        const auto offset = static_cast<std::int64_t>(offsets.next() % static_cast<std::uint64_t>(frames));
        SourceSignals pass = offset == 0 ? runChunked(samples, channels, frames, sampleRate)
                                         : runChunked(rollRows(samples, channels, frames, offset), channels, frames,
                                                      sampleRate);
        if (offset != 0) {
            for (auto& source : pass) source = rollRows(source, channels, frames, frames - offset);  // undo the roll
        }
        if (i == 0) {
            mean = std::move(pass);
            continue;
        }
        // A running mean rather than sum-then-scale: passes that agree give their common value
        // back exactly, and the total never needs a wider buffer.
        const double weight = 1.0 / static_cast<double>(i + 1);
        for (std::size_t s = 0; s < mean.size(); ++s) {
            float* total = mean[s].data();
            const float* next = pass[s].data();
            for (std::size_t k = 0; k < mean[s].size(); ++k) {
                const double current = total[k];
                total[k] = static_cast<float>(current + (static_cast<double>(next[k]) - current) * weight);
            }
        }
    }
    // The passes each span the whole song, so the mean is only final at the end.
    return handOver(std::move(mean), frames, sink);
}

SourceSignals SeparationEngine::handOver(SourceSignals sources, std::int64_t frames, StemSink* sink) {
    if (sink == nullptr) return sources;
    for (std::size_t s = 0; s < sources.size(); ++s) sink->append(s, sources[s].data(), frames, frames);
    return {};
}

std::optional<SeparationEngine::Segmenting> SeparationEngine::segmenting(std::int64_t frames,
                                                                          std::int64_t sampleRate) const {
    if (!parameters_.split) return std::nullopt;
    const double seconds = parameters_.segmentSeconds.value_or(model_.descriptor().defaultSegmentSeconds);
    const double wanted = std::trunc(static_cast<double>(sampleRate) * seconds);
    // A segment at least as long as the song (a huge or infinite length included) means one
    // call over the whole input; this also keeps every later size within the song's own range.
    if (!(wanted < static_cast<double>(frames))) return std::nullopt;
    const std::int64_t length = std::max<std::int64_t>(checkedIntegerOr<std::int64_t>(wanted, 1), 1);
    const float strideValue = std::trunc((1.0f - parameters_.overlap) * static_cast<float>(length));
    const std::int64_t stride = std::max<std::int64_t>(checkedIntegerOr<std::int64_t>(strideValue, 1), 1);
    if (length + stride >= frames) return std::nullopt;
    return Segmenting{length, stride};
}

SourceSignals SeparationEngine::predictWhole(const std::vector<float>& samples, std::int64_t channels,
                                           std::int64_t frames) {
    // The input goes to the model as it is and the model's answer is the result: no window, no
    // accumulator, only the split into one block per source.
    const std::vector<float> output = model_.predict(samples, 1, channels, frames, monitor_);
    const std::int64_t block = checkedProduct(channels, frames);
    requireModelOutput(output, checkedProduct(sourceCount(), block));
    SourceSignals sources;
    sources.reserve(static_cast<std::size_t>(sourceCount()));
    const MappedLargeBlocks mapped;  // the stems outlive the network's working blocks
    for (std::int64_t s = 0; s < sourceCount(); ++s) {
        sources.push_back(zeroedSamples(static_cast<std::size_t>(block)));
        std::copy(output.begin() + s * block, output.begin() + (s + 1) * block, sources.back().begin());
    }
    return sources;
}

SourceSignals SeparationEngine::runChunked(const std::vector<float>& samples, std::int64_t channels,
                                          std::int64_t frames, std::int64_t sampleRate, StemSink* sink) {
    requireInput(samples, channels, frames);
    const auto plan = segmenting(frames, sampleRate);
    if (!plan) return handOver(predictWhole(samples, channels, frames), frames, sink);

    const std::int64_t length = plan->length;
    const std::int64_t stride = plan->stride;
    const std::int64_t sources = sourceCount();
    const std::int64_t rows = checkedProduct(sources, channels);
    const std::int64_t segmentCount = (frames + stride - 1) / stride;
    const std::int64_t batchLimit = std::min(parameters_.batchSize, segmentCount);
    const std::vector<float> window = transitionWindow(length);

    // Running sums for the frames still open to later segments. Segments come in offset order,
    // so once a batch starts at offset o every frame below o is final: it is written out and the
    // window slides. The span of one batch bounds the window.
    const std::int64_t span = std::min((batchLimit - 1) * stride + length, frames);
    std::vector<double> sums(static_cast<std::size_t>(rows * span), 0.0);
    std::vector<double> weights(static_cast<std::size_t>(span), 0.0);
    std::int64_t base = 0;  // the song frame at window index 0

    // Final frames go into the whole-song output, or, with a sink, into one window's worth of
    // rows that the sink takes as soon as they are final: then nothing grows with the song.
    SourceSignals output;
    std::vector<float> finished;
    if (sink == nullptr) {
        const std::int64_t block = checkedProduct(channels, frames);
        output.reserve(static_cast<std::size_t>(sources));
        // The stems live through the whole pass, the network's blocks for one segment each: kept
        // out of the heap that recycles those, the stems neither pin it nor split it.
        const MappedLargeBlocks mapped;
        for (std::int64_t s = 0; s < sources; ++s) output.push_back(zeroedSamples(static_cast<std::size_t>(block)));
    } else {
        finished.resize(static_cast<std::size_t>(rows * span));
    }

    auto finalizeUpTo = [&](std::int64_t end) {
        const std::int64_t done = end - base;
        if (done <= 0) return;
        const std::int64_t kept = span - done;
        // One row per task: the rows are independent, and a whole song's worth of them passes here.
        array::parallelFor(rows, 1, [&](std::int64_t begin, std::int64_t rowEnd) {
            for (std::int64_t r = begin; r < rowEnd; ++r) {
                double* sum = sums.data() + r * span;
                float* out = sink != nullptr
                                 ? finished.data() + r * span
                                 : output[static_cast<std::size_t>(r / channels)].data() + (r % channels) * frames + base;
                for (std::int64_t i = 0; i < done; ++i) out[i] = static_cast<float>(sum[i] / std::max(weights[i], 1e-6));
                std::memmove(sum, sum + done, static_cast<std::size_t>(kept) * sizeof(double));
                std::fill(sum + kept, sum + span, 0.0);
            }
        });
        std::memmove(weights.data(), weights.data() + done, static_cast<std::size_t>(kept) * sizeof(double));
        std::fill(weights.begin() + kept, weights.end(), 0.0);
        base = end;
        if (sink != nullptr) {
            for (std::int64_t s = 0; s < sources; ++s) {
                sink->append(static_cast<std::size_t>(s), finished.data() + s * channels * span, done, span);
            }
        }
    };

    struct Pending {
        std::vector<float> samples;
        std::vector<std::int64_t> offsets;
        std::int64_t firstIndex = 0;
    } batch;
    const std::int64_t segmentSamples = channels * length;
    batch.samples.reserve(static_cast<std::size_t>(checkedProduct(batchLimit, segmentSamples)));

    auto flush = [&] {
        const auto count = static_cast<std::int64_t>(batch.offsets.size());
        if (count == 0) return;
        finalizeUpTo(batch.offsets.front());

        std::optional<SeparationMonitor> batchMonitor;
        if (monitor_) {
            batchMonitor = SeparationMonitor{monitor_->cancelToken, {}};
            if (monitor_->progressHandler) {
                const float start = static_cast<float>(batch.firstIndex) / static_cast<float>(segmentCount);
                const float end = static_cast<float>(batch.firstIndex + count) / static_cast<float>(segmentCount);
                batchMonitor->progressHandler = [handler = monitor_->progressHandler, start, end](
                                                    float fraction, const std::string& stage) {
                    handler(start + (end - start) * fraction, stage);
                };
            }
        }
        const std::vector<float> predicted = model_.predict(batch.samples, count, channels, length, batchMonitor);
        requireModelOutput(predicted, count * rows * length);

        for (std::int64_t k = 0; k < count; ++k) {
            const std::int64_t at = batch.offsets[static_cast<std::size_t>(k)] - base;
            const std::int64_t valid = std::min(length, frames - batch.offsets[static_cast<std::size_t>(k)]);
            array::parallelFor(rows, 1, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t r = begin; r < end; ++r) {
                    const float* y = predicted.data() + (k * rows + r) * length;
                    double* sum = sums.data() + r * span + at;
                    for (std::int64_t i = 0; i < valid; ++i) {
                        sum[i] += static_cast<double>(y[i]) * static_cast<double>(window[static_cast<std::size_t>(i)]);
                    }
                }
            });
            double* weight = weights.data() + at;
            for (std::int64_t i = 0; i < valid; ++i) weight[i] += window[static_cast<std::size_t>(i)];
        }
        batch.samples.clear();
        batch.offsets.clear();
    };

    for (std::int64_t index = 0; index < segmentCount; ++index) {
        checkCancellation();
        const std::int64_t offset = index * stride;
        const std::int64_t valid = std::min(length, frames - offset);
        if (batch.offsets.empty()) batch.firstIndex = index;
        // The tail of the last segments stays zero.
        const std::size_t segmentStart = batch.samples.size();
        batch.samples.resize(segmentStart + static_cast<std::size_t>(segmentSamples), 0.0f);
        for (std::int64_t c = 0; c < channels; ++c) {
            std::copy_n(samples.data() + c * frames + offset, valid,
                        batch.samples.data() + segmentStart + static_cast<std::size_t>(c * length));
        }
        batch.offsets.push_back(offset);
        if (static_cast<std::int64_t>(batch.offsets.size()) == batchLimit) flush();
    }
    checkCancellation();
    flush();
    finalizeUpTo(frames);
    return output;
}

std::vector<float> SeparationEngine::rollRows(const std::vector<float>& samples, std::int64_t rows,
                                              std::int64_t frames, std::int64_t offset) {
    if (frames == 0) return samples;
    const std::int64_t shift = ((offset % frames) + frames) % frames;
    if (shift == 0) return samples;
    const MappedLargeBlocks mapped;  // a whole-song copy, like the stems
    std::vector<float> out = zeroedSamples(samples.size());
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* in = samples.data() + r * frames;
        float* row = out.data() + r * frames;
        // Frame j moves to (j + shift) mod frames.
        std::copy_n(in, frames - shift, row + shift);
        std::copy_n(in + (frames - shift), shift, row);
    }
    return out;
}

std::vector<float> SeparationEngine::transitionWindow(std::int64_t length) {
    if (length < 2) return {1.0f};
    const float centre = static_cast<float>(length - 1) * 0.5f;
    const float halfWidth = std::max(1.0f, centre);
    std::vector<float> window(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i) {
        window[static_cast<std::size_t>(i)] =
            std::max(1.0f - std::fabs(static_cast<float>(i) - centre) / halfWidth, 0.001f);
    }
    return window;
}

}  // namespace ostinel
