/*
 * Turns a checkpoint's keyword arguments into an HDemucsRuntimeConfig, derives from it the
 * per-level plan of kernels, strides, frequency rows and channel widths, and refuses plans the
 * network could not run. fromConfig only reads values and falls back to the member defaults.
 * levels() replays the graph builder's width and row arithmetic, and validateForBuilding walks
 * that plan, checking each level's row and sample round trip, group norms, residual widths and an
 * estimated parameter count. encodesEveryLevel and shortestInput reuse the same time-encoder
 * length arithmetic to find the shortest input that every encoder still turns into at least one
 * step.
 */
#include "separation/network/HDemucsRuntimeConfig.h"

#include "separation/network/ConfigValues.h"
#include "separation/network/DConv.h"
#include "separation/network/MultiBand.h"

#include <algorithm>
#include <cmath>

namespace ostinel {

namespace {

// Output length of a waveform encoder: the input is padded to a multiple of the stride, then
// convolved; 0 when the kernel does not fit even once.
std::int64_t timeEncoderLength(std::int64_t length, std::int64_t kernel, std::int64_t stride, std::int64_t pad) {
    // Example: length 10, kernel 8, stride 4 and pad 2 give padded 12, span 12 + 4 - 8 = 8 and 8 /
    // 4 + 1 = 3 steps. Length 1 gives padded 4 and span 0, which is still one step.
    const std::int64_t padded = (length + stride - 1) / stride * stride;
    const std::int64_t span = padded + 2 * pad - kernel;
    return span < 0 ? 0 : span / stride + 1;
}

// Samples the matching decoder keeps for an input of `length` samples encoded to `encoded`
// steps: it produces (encoded - 1) * stride + kernel samples and keeps pad up to pad + length.
std::int64_t timeDecoderKept(std::int64_t encoded, std::int64_t length, std::int64_t kernel, std::int64_t stride,
                             std::int64_t pad) {
    // Continuing the example, 3 steps produce 2 * 4 + 8 = 16 samples, and min(2 + 10, 16) - 2
    // keeps exactly 10. When produced falls short of pad + length, fewer samples come back, and
    // that shortfall is what the caller looks for.
    const std::int64_t produced = (encoded - 1) * stride + kernel;
    return std::max<std::int64_t>(0, std::min(pad + length, produced) - pad);
}

// Whether some input length that the encoder turns into at least one step comes back from the
// decoder shorter than it went in (the next decoder would then meet a skip of another length).
// Past the kernel the pattern repeats with the stride, so a few periods beyond it cover every
// length. Inputs too short to give one step are the forward pass's concern, not a loss.
bool timeLevelLosesSamples(std::int64_t kernel, std::int64_t stride, std::int64_t pad) {
    // With the defaults (kernel 8, stride 4, pad 2) this scans lengths 1 to 28.
    const std::int64_t last = kernel + 2 * pad + 4 * stride;
    for (std::int64_t length = 1; length <= last; ++length) {
        const std::int64_t encoded = timeEncoderLength(length, kernel, stride, pad);
        // Only lengths that yield at least one encoder step are judged. A length of zero steps is
        // left to encodesEveryLevel.
        if (encoded >= 1 && timeDecoderKept(encoded, length, kernel, stride, pad) != length) return true;
    }
    return false;
}

}  // namespace

HDemucsRuntimeConfig HDemucsRuntimeConfig::fromConfig(const nlohmann::json& config) {
    const nlohmann::json& kw = keywordArguments(config);
    HDemucsRuntimeConfig c;
    if (kw.is_object()) {
        // Non-numeric entries are dropped without notice, so the list can come out shorter than in
        // the file. Range and order are checked only in validateForBuilding.
        if (const auto it = kw.find("multi_freqs"); it != kw.end() && it->is_array()) {
            for (const auto& element : *it) {
                if (element.is_number()) c.multiFreqs.push_back(narrowedConfigFloat(element.get<double>()));
            }
        }
        // The default four names stay unless configStringList yields a list.
        if (auto names = configStringList("sources", kw)) c.sources = std::move(*names);
    }
    c.audioChannels = configInt("audio_channels", c.audioChannels, kw);
    c.channels = configInt("channels", c.channels, kw);
    if (kw.is_object()) {
        // Left unset, channelsTime makes the time branch start at channels, through value_or in
        // levels().
        if (const auto time = kw.find("channels_time"); time != kw.end() && time->is_number()) {
            // Only an integral number counts; 64.0 is integral, 64.5 and "64" are not.
            const double value = time->get<double>();
            if (time->is_number_integer() || (std::isfinite(value) && std::floor(value) == value)) {
                c.channelsTime = configInt("channels_time", 0, kw);
            }
        }
    }
    c.growth = configInt("growth", c.growth, kw);
    c.nFFT = configInt("nfft", c.nFFT, kw);
    c.wienerIters = configInt("wiener_iters", c.wienerIters, kw);
    c.cac = configBool("cac", c.cac, kw);
    c.depth = configInt("depth", c.depth, kw);
    c.rewrite = configBool("rewrite", c.rewrite, kw);
    c.hybrid = configBool("hybrid", c.hybrid, kw);
    c.hybridOld = configBool("hybrid_old", c.hybridOld, kw);
    c.multiFreqsDepth = configInt("multi_freqs_depth", c.multiFreqsDepth, kw);
    // These floating values are read as doubles and narrowed to float. Whether they are finite is
    // checked only in validateForBuilding.
    c.freqEmb = narrowedConfigFloat(configDouble("freq_emb", 0.2, kw));
    c.embScale = narrowedConfigFloat(configDouble("emb_scale", 10.0, kw));
    c.embSmooth = configBool("emb_smooth", c.embSmooth, kw);
    c.kernelSize = configInt("kernel_size", c.kernelSize, kw);
    c.timeStride = configInt("time_stride", c.timeStride, kw);
    c.stride = configInt("stride", c.stride, kw);
    c.context = configInt("context", c.context, kw);
    c.contextEnc = configInt("context_enc", c.contextEnc, kw);
    c.normStarts = configInt("norm_starts", c.normStarts, kw);
    c.normGroups = configInt("norm_groups", c.normGroups, kw);
    c.dconvMode = configInt("dconv_mode", c.dconvMode, kw);
    c.dconvDepth = configInt("dconv_depth", c.dconvDepth, kw);
    c.dconvComp = narrowedConfigFloat(configDouble("dconv_comp", 4.0, kw));
    c.dconvAttn = configInt("dconv_attn", c.dconvAttn, kw);
    c.dconvLstm = configInt("dconv_lstm", c.dconvLstm, kw);
    c.dconvInit = narrowedConfigFloat(configDouble("dconv_init", 1e-4, kw));
    c.samplerate = configInt("samplerate", c.samplerate, kw);
    c.segment = narrowedConfigFloat(configDouble("segment", 40.0, kw));
    return c;
}

// Widths start at the audio channels (doubled in the frequency branch with cac) and at channels or
// channels_time, then multiply by growth at each level. Frequency rows divide by stride until they
// fit one kernel.
std::vector<HDemucsLevel> HDemucsRuntimeConfig::levels() const {
    std::vector<HDemucsLevel> out;
    const std::int64_t sourceCount = static_cast<std::int64_t>(sources.size());
    std::int64_t chin = audioChannels;
    std::int64_t chinZ = cac ? 2 * audioChannels : audioChannels;
    std::int64_t chout = channelsTime.value_or(channels);
    std::int64_t choutZ = channels;
    std::int64_t freqs = nFFT / 2;
    const std::int64_t divisor = stride >= 2 ? stride : 1;
    for (std::int64_t index = 0; index < depth; ++index) {
        HDemucsLevel level;
        level.lstm = index >= dconvLstm;
        level.attn = index >= dconvAttn;
        level.norm = index >= normStarts;
        // Once the rows have collapsed to one, the level works along frames only, with a kernel
        // twice time_stride and a stride of time_stride.
        level.freq = freqs > 1;
        level.kernel = kernelSize;
        level.stride = stride;
        level.freqRows = freqs;
        if (!level.freq) {
            level.kernel = 2 * timeStride;
            level.stride = timeStride;
        }
        // With the defaults the rows run 2048, 512, 128, 32, 8. At level 4 the 8 rows fit the
        // kernel of 8, so that level convolves them all at once without padding, and level 5 is
        // time-only.
        if (level.freq && freqs <= kernelSize) {
            level.kernel = freqs;
            level.pad = false;
            level.lastFreq = true;
            // Both branches take the larger width here, so that the empty time layer's output
            // matches the frequency layer it is injected into.
            choutZ = std::max(chout, choutZ);
            chout = choutZ;
        }
        level.multi = !multiFreqs.empty() && index < multiFreqsDepth;
        level.encoderIn = chinZ;
        level.encoderOut = choutZ;
        level.timeIn = chin;
        level.timeOut = chout;
        // From level 0 on, decoder outputs carry one set of channels per source. For example, 2
        // audio channels and 4 sources give 8, or 16 with cac. Deeper levels decode back to the
        // previous level's encoder width.
        if (index == 0) {
            chin = audioChannels * sourceCount;
            chinZ = cac ? 2 * chin : chin;
        }
        level.decoderOut = chinZ;
        level.timeDecoderOut = chin;
        out.push_back(level);
        chin = chout;
        chinZ = choutZ;
        chout *= growth;
        choutZ *= growth;
        // Rows change only on frequency levels. A level that fits its kernel leaves exactly one
        // row.
        if (level.freq) freqs = freqs <= kernelSize ? 1 : freqs / divisor;
    }
    return out;
}

// Tracks two lengths. The waveform passes through the hybrid time encoders of the frequency
// levels, and the spectrogram frames, ceil(samples / hop), pass through the encoders below the
// collapse; the frequency levels leave the frame count alone. Either one reaching zero steps
// fails.
bool HDemucsRuntimeConfig::encodesEveryLevel(std::int64_t samples) const {
    if (samples < 1) return false;
    const std::int64_t hop = nFFT / 4;
    std::int64_t frames = (samples + hop - 1) / hop;
    std::int64_t timeSamples = samples;
    for (const HDemucsLevel& level : levels()) {
        if (level.freq) {
            if (hybrid) {
                timeSamples = timeEncoderLength(timeSamples, kernelSize, stride, kernelSize / 4);
                if (timeSamples < 1) return false;
            }
        } else {
            // For example, time_stride 1 gives kernel 2, pad 0 and frames - 1 steps, so each such
            // level costs one frame.
            frames = timeEncoderLength(frames, level.kernel, level.stride, level.kernel / 4);
            if (frames < 1) return false;
        }
    }
    return true;
}

std::int64_t HDemucsRuntimeConfig::shortestInput() const {
    // Every level's output grows with its input, so the lengths that pass form one range.
    std::int64_t low = 1;
    std::int64_t high = std::int64_t{1} << 40;
    // When even 2^40 samples fail, no length works, and that bound itself is returned.
    if (!encodesEveryLevel(high)) return high;
    // Binary search for the first passing length. high always passes, so the loop ends on it.
    while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        if (encodesEveryLevel(middle)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// With the defaults, 2048 rows and stride 4 give 512. Rows that already fit one kernel give 1.
std::int64_t HDemucsRuntimeConfig::frequencyEmbeddingRows() const {
    const std::int64_t freqs = nFFT / 2;
    if (freqs <= 1) return freqs;
    if (freqs <= kernelSize) return 1;
    return freqs / (stride >= 2 ? stride : 1);
}

void HDemucsRuntimeConfig::validateForBuilding() const {
    requireConfigRange("sources count", static_cast<std::int64_t>(sources.size()), 1, 64);
    requireConfigRange("audio_channels", audioChannels, 1, 16);
    requireConfigRange("channels", channels, 1, maxConfigWidth);
    if (channelsTime) requireConfigRange("channels_time", *channelsTime, 1, maxConfigWidth);
    requireConfigRange("growth", growth, 1, 16);
    requireConfigRange("nfft", nFFT, 16, 65536);
    if (nFFT % 8 != 0) refuseConfiguration("nfft must be a multiple of 8, got " + std::to_string(nFFT));
    requireConfigRange("depth", depth, 1, 12);
    requireConfigRange("kernel_size", kernelSize, 1, 64);
    requireConfigRange("time_stride", timeStride, 1, 64);
    requireConfigRange("stride", stride, 1, 64);
    requireConfigRange("context", context, 0, 16);
    requireConfigRange("context_enc", contextEnc, 0, 16);
    requireConfigRange("norm_groups", normGroups, 1, maxConfigWidth);
    requireConfigRange("dconv_depth", dconvDepth, -16, 16);
    requireConfigFinite("dconv_comp", dconvComp);
    if (!(dconvComp > 0.0f)) refuseConfiguration("dconv_comp must be positive");
    requireConfigFinite("dconv_init", dconvInit);
    requireConfigFinite("freq_emb", freqEmb);
    requireConfigFinite("emb_scale", embScale);
    requireConfigRange("samplerate", samplerate, 1, 1000000);
    requireConfigRange("multi_freqs count", static_cast<std::int64_t>(multiFreqs.size()), 0, 16);
    for (std::size_t i = 0; i < multiFreqs.size(); ++i) {
        const float ratio = multiFreqs[i];
        // The negated test also refuses NaN.
        if (!(ratio > 0.0f && ratio < 1.0f))
            refuseConfiguration("multi_freqs ratios must lie strictly between 0 and 1");
        // The ratios must rise strictly, so equal neighbours are refused as well.
        if (i > 0 && !(ratio > multiFreqs[i - 1])) refuseConfiguration("multi_freqs ratios must be ascending");
    }

    const std::int64_t hop = nFFT / 4;
    const std::vector<HDemucsLevel> plan = levels();
    double parameters = 0.0;
    std::int64_t timeLayers = 0;
    // Each level is checked against the same plan the graph will build, so a refusal names the
    // level index.
    for (std::size_t index = 0; index < plan.size(); ++index) {
        const HDemucsLevel& level = plan[index];
        const std::string where = " at level " + std::to_string(index);
        for (const std::int64_t width : {level.encoderOut, level.timeOut}) {
            if (width > maxConfigWidth)
                refuseConfiguration("channel width grows beyond " + std::to_string(maxConfigWidth));
        }
        if (level.norm) {
            for (const std::int64_t width : {level.encoderOut, level.decoderOut})
                requireConfigGroups(normGroups, width);
            if (hybrid && level.freq) {
                for (const std::int64_t width : {level.timeOut, level.timeDecoderOut})
                    requireConfigGroups(normGroups, width);
            }
        }
        if (level.multi && !level.freq) refuseConfiguration("a multi-band level needs a frequency axis" + where);
        // Bits 1 and 2 of dconv_mode switch the residual branch on in encoders and decoders. A
        // dconv_depth of 0 leaves it off either way.
        const bool dconvOn = ((dconvMode & 3) != 0) && dconvDepth != 0;
        if (dconvOn && level.attn) {
            for (const std::int64_t width : {level.encoderOut, level.timeOut}) {
                if (DConv::hiddenWidth(width, dconvComp) % 4 != 0) {
                    refuseConfiguration("the residual branch's attention needs a width divisible by 4" + where);
                }
            }
        }
        // Frequency levels must encode to the row count that the next level is planned for, and
        // must decode back to exactly the rows they received.
        if (level.freq) {
            const std::int64_t rows = level.freqRows;
            std::int64_t encoded = 0;
            std::int64_t decoded = 0;
            if (level.multi) {
                if (level.lastFreq)
                    refuseConfiguration("a multi-band level cannot collapse the frequency axis" + where);
                encoded = multiBandEncoderRows(rows, level.kernel, level.stride, multiFreqs);
                decoded = encoded >= 1 ? multiBandDecoderRows(encoded, level.kernel, level.stride, multiFreqs) : -1;
            } else {
                // For single-band levels the round trip is worked out here: a strided convolution
                // padded by kernel / 4, then its transpose trimmed by the pad on both sides. At
                // level 0 with the defaults, 2048 rows give 512, and (511 * 4 + 8) - 4 = 2048 come
                // back.
                const std::int64_t p = level.pad ? level.kernel / 4 : 0;
                const std::int64_t span = rows + 2 * p - level.kernel;
                encoded = span < 0 ? -1 : span / level.stride + 1;
                if (encoded >= 1) {
                    const std::int64_t back = (encoded - 1) * level.stride + level.kernel;
                    // This is back - 2p, never below 0. An encoded count of -1 marks a kernel that
                    // does not fit the rows at all.
                    decoded = p >= 1 ? std::max(p, back - p) - p : back;
                }
            }
            // This is the same row rule levels() applies when moving to the next level.
            const std::int64_t expected =
                level.lastFreq ? 1 : (rows <= kernelSize ? 1 : rows / (stride >= 2 ? stride : 1));
            if (encoded != expected || decoded != rows) {
                refuseConfiguration("nfft, kernel_size, stride and multi_freqs do not give back " +
                                    std::to_string(rows) + " frequency rows" + where);
            }
            if (hybrid) {
                const std::int64_t p = kernelSize / 4;
                // The time layer of a frequency level uses kernel_size and stride with a pad of
                // kernel_size / 4.
                if (timeLevelLosesSamples(kernelSize, stride, p)) {
                    refuseConfiguration("kernel_size and stride lose samples in the time branch" + where);
                }
                ++timeLayers;
                if (level.lastFreq) {
                    // The empty time layer injects its output into the frequency layer: both
                    // branches must reach the same number of frames for any input length.
                    for (const std::int64_t length : {std::int64_t{1}, hop - 1, hop, hop + 1, 7 * hop + 3,
                                                      std::int64_t{44100}}) {
                        std::int64_t t = length;
                        for (std::int64_t k = 0; k < timeLayers; ++k) t = timeEncoderLength(t, kernelSize, stride, p);
                        const std::int64_t frames = (length + hop - 1) / hop;
                        if (t != frames) {
                            refuseConfiguration("the time branch does not meet the frequency branch" + where +
                                                " (stride ** levels must equal nfft / 4)");
                        }
                    }
                }
            }
        } else {
            // Time-only levels use the level's kernel (2 * time_stride) and stride with a pad of
            // kernel / 4.
            const std::int64_t p = level.kernel / 4;
            if (timeLevelLosesSamples(level.kernel, level.stride, p)) {
                refuseConfiguration("time_stride loses samples" + where);
            }
        }
        // This is a rough count, used only against the cap. Per branch it adds an encoder
        // convolution, two context convolutions of doubled width, a decoder convolution, and 8 *
        // |dconv_depth| residual terms with a hidden width of floor(out / dconv_comp) + 1. A
        // multi-band level counts one set per band, that is ratios + 1.
        const double layers = level.multi ? static_cast<double>(multiFreqs.size() + 1) : 1.0;
        const double ctxE = static_cast<double>(1 + 2 * contextEnc);
        const double ctxD = static_cast<double>(1 + 2 * context);
        const double k = static_cast<double>(level.kernel);
        const auto levelParameters = [&](double in, double out, double decOut) {
            const double hidden = std::floor(out / static_cast<double>(dconvComp)) + 1.0;
            return in * out * k + out * 2.0 * out * ctxE * ctxE + out * 2.0 * out * ctxD * ctxD + out * decOut * k +
                   8.0 * double(std::abs(dconvDepth)) * (out * hidden * 3.0 + hidden * 2.0 * out);
        };
        parameters += layers * levelParameters(double(level.encoderIn), double(level.encoderOut),
                                               double(level.decoderOut));
        // Time-branch layers exist only on hybrid frequency levels.
        if (hybrid && level.freq) {
            parameters += levelParameters(double(level.timeIn), double(level.timeOut), double(level.timeDecoderOut));
        }
    }
    // The frequency embedding adds one row of channels values per frequency row after the first
    // level.
    if (freqEmb > 0.0f) parameters += double(frequencyEmbeddingRows()) * double(channels);
    if (parameters > maxConfigParameters)
        refuseConfiguration("the network would hold more than 500 million parameters");
}

}  // namespace ostinel
