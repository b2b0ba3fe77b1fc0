/*
 * Turns a checkpoint's keyword arguments into a runtime configuration, then checks that
 * configuration before any layer is built. `fromConfig` copies each known key over the struct's
 * default. `validateForBuilding` first checks each value against a fixed range. It then walks the
 * levels the way the graph builder does, tracking channel widths, frequency rows, the samples left
 * in the time branch and a rough parameter total. It refuses the first level whose shapes cannot
 * round-trip or whose activations grow too large, then checks the transformer at the bottom.
 */
#include "separation/network/HTDemucsRuntimeConfig.h"

#include "platform/CheckedConversion.h"
#include "separation/network/ConfigValues.h"

#include <algorithm>
#include <cmath>

namespace ostinel {

namespace {

// Longest training segment a checkpoint may ask for; the offered models use a few seconds.
constexpr std::int64_t maxTrainLength = std::int64_t{48000} * 600;
// Largest single activation of one segment (elements); the offered models peak near 2^25.
constexpr double maxActivation = 268435456.0;

}  // namespace

// `channels_time` is read by hand rather than through a helper because its absence is meaningful:
// it stays empty unless the key holds an integer, and the graph then uses `channels` for the time
// branch too.
HTDemucsRuntimeConfig HTDemucsRuntimeConfig::fromConfig(const nlohmann::json& config) {
    const nlohmann::json& kw = keywordArguments(config);
    HTDemucsRuntimeConfig c;
    // When the keyword arguments are not an object, `sources` and `channelsTime` keep their
    // defaults; the remaining fields are still looked up with the same `kw`.
    if (kw.is_object()) {
        if (auto names = configStringList("sources", kw)) c.sources = std::move(*names);
        const auto time = kw.find("channels_time");
        if (time != kw.end() && time->is_number_integer()) {
            // JSON integers above INT64_MAX are stored as unsigned and would wrap on conversion,
            // so such a value is skipped and `channelsTime` stays empty.
            if (time->is_number_unsigned()) {
                const auto v = time->get<std::uint64_t>();
                if (v <= static_cast<std::uint64_t>(INT64_MAX)) c.channelsTime = static_cast<std::int64_t>(v);
            } else {
                c.channelsTime = time->get<std::int64_t>();
            }
        }
    }
    c.audioChannels = configInt("audio_channels", c.audioChannels, kw);
    c.channels = configInt("channels", c.channels, kw);
    c.growth = configInt("growth", c.growth, kw);
    c.nFFT = configInt("nfft", c.nFFT, kw);
    c.wienerIters = configInt("wiener_iters", c.wienerIters, kw);
    c.cac = configBool("cac", c.cac, kw);
    c.depth = configInt("depth", c.depth, kw);
    c.rewrite = configBool("rewrite", c.rewrite, kw);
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
    c.dconvComp = narrowedConfigFloat(configDouble("dconv_comp", 8.0, kw));
    c.dconvInit = narrowedConfigFloat(configDouble("dconv_init", 0.001, kw));
    c.bottomChannels = configInt("bottom_channels", c.bottomChannels, kw);
    c.tLayers = configInt("t_layers", c.tLayers, kw);
    c.tHiddenScale = narrowedConfigFloat(configDouble("t_hidden_scale", 4.0, kw));
    c.tHeads = configInt("t_heads", c.tHeads, kw);
    c.tNormFirst = configBool("t_norm_first", c.tNormFirst, kw);
    c.tNormOut = configBool("t_norm_out", c.tNormOut, kw);
    c.tCrossFirst = configBool("t_cross_first", c.tCrossFirst, kw);
    c.tLayerScale = configBool("t_layer_scale", c.tLayerScale, kw);
    c.tWeightPosEmbed = narrowedConfigFloat(configDouble("t_weight_pos_embed", 1.0, kw));
    c.tSinRandomShift = configInt("t_sin_random_shift", c.tSinRandomShift, kw);
    c.tMaxPeriod = narrowedConfigFloat(configDouble("t_max_period", 10000.0, kw));
    c.samplerate = configInt("samplerate", c.samplerate, kw);
    c.segment = narrowedConfigFloat(configDouble("segment", 8.0, kw));
    c.useTrainSegment = configBool("use_train_segment", c.useTrainSegment, kw);
    return c;
}

std::optional<std::int64_t> HTDemucsRuntimeConfig::trainLength() const {
    // The product is formed in single precision on purpose: 44100 * 7.8f is not 343980.
    const float product = static_cast<float>(samplerate) * segment;
    const auto length = checkedInteger<std::int64_t>(static_cast<double>(product));
    // A product below one, for example from a segment of zero or a negative one, counts as no
    // training length, the same as a product that cannot be converted.
    if (!length || *length < 1) return std::nullopt;
    return length;
}

// The order matters: the flat range checks run first, so the level walk below can divide by
// `stride`, `dconvComp` and `nFFT / 4` without meeting zero.
void HTDemucsRuntimeConfig::validateForBuilding() const {
    requireConfigRange("sources count", static_cast<std::int64_t>(sources.size()), 1, 64);
    requireConfigRange("audio_channels", audioChannels, 1, 16);
    requireConfigRange("channels", channels, 1, maxConfigWidth);
    if (channelsTime) requireConfigRange("channels_time", *channelsTime, 1, maxConfigWidth);
    requireConfigRange("growth", growth, 1, 16);
    requireConfigRange("nfft", nFFT, 16, 65536);
    if (nFFT % 8 != 0) refuseConfiguration("nfft must be a multiple of 8, got " + std::to_string(nFFT));
    if (!cac) refuseConfiguration("only complex-as-channels spectrograms (cac) are supported");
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
    requireConfigRange("bottom_channels", bottomChannels, 0, maxConfigWidth);
    requireConfigRange("t_layers", tLayers, 0, 64);
    requireConfigRange("t_heads", tHeads, 1, 1024);
    requireConfigFinite("t_hidden_scale", tHiddenScale);
    requireConfigFinite("t_weight_pos_embed", tWeightPosEmbed);
    requireConfigFinite("t_max_period", tMaxPeriod);
    if (!(tMaxPeriod > 0.0f)) refuseConfiguration("t_max_period must be positive");
    // Only an upper bound is enforced here; any negative shift passes.
    requireConfigRange("t_sin_random_shift", tSinRandomShift, std::numeric_limits<std::int64_t>::min(), 1 << 20);
    requireConfigRange("samplerate", samplerate, 1, 1000000);
    // With no training length this check is skipped, and the walk below falls back to eight
    // seconds at no more than 48 kHz.
    if (const auto length = trainLength(); length && *length > maxTrainLength) {
        refuseConfiguration("segment is too long: " + std::to_string(*length) + " samples");
    }

    // Walk the levels as the graph builder does, checking every width, group count and the
    // frequency axis on the way, and the size of each level's activations for one segment.
    const double segmentSamples =
        static_cast<double>(trainLength().value_or(std::min<std::int64_t>(samplerate, 48000) * 8));
    // Spectrogram frames use a hop of a quarter of the FFT: with the defaults, ceil(352800 / 1024)
    // = 345.
    const double frames = std::ceil(segmentSamples / static_cast<double>(nFFT / 4));
    double timeSamples = segmentSamples;
    double parameters = 0.0;
    const std::int64_t sourceCount = static_cast<std::int64_t>(sources.size());
    std::int64_t chin = audioChannels;
    // The frequency branch starts with twice the audio channels because real and imaginary parts
    // enter as separate channels.
    std::int64_t chinZ = 2 * audioChannels;
    std::int64_t chout = channelsTime.value_or(channels);
    std::int64_t choutZ = channels;
    std::int64_t freqs = nFFT / 2;  // the builder's bookkeeping: chooses kernel and padding
    std::int64_t rows = nFFT / 2;   // the frequency rows the layers actually produce
    // A stride of one never shrinks the frequency bookkeeping, so it divides by one instead.
    const std::int64_t divisor = stride >= 2 ? stride : 1;
    for (std::int64_t index = 0; index < depth; ++index) {
        if (chout > maxConfigWidth || choutZ > maxConfigWidth)
            refuseConfiguration("channel width grows beyond " + std::to_string(maxConfigWidth));
        if (freqs <= 1) {
            refuseConfiguration("the frequency axis collapses at level " + std::to_string(index) +
                                "; every level needs a frequency layer");
        }
        // With the defaults (norm_starts 4, depth 4) no level is normalized, so no group count is
        // checked.
        const bool norm = index >= normStarts;
        // The first level's decoders emit every source at once: with defaults 2 * 2 * 4 = 16
        // frequency channels and 2 * 4 = 8 time channels.
        const std::int64_t outZ = index == 0 ? 2 * audioChannels * sourceCount : chinZ;
        const std::int64_t outT = index == 0 ? audioChannels * sourceCount : chin;
        if (norm) {
            for (const std::int64_t width : {chout, choutZ, outZ, outT}) requireConfigGroups(normGroups, width);
        }
        const std::int64_t ker = std::min(kernelSize, freqs);
        const bool pad = kernelSize < freqs;
        const std::int64_t p = pad ? ker / 4 : 0;
        // The frequency decoder must give back exactly the rows its encoder took.
        const std::int64_t fOut = (rows + 2 * p - ker) / stride + 1;
        if (rows + 2 * p - ker < 0 || fOut < 1) refuseConfiguration("kernel_size does not fit the frequency axis");
        const std::int64_t fBack = (fOut - 1) * stride + ker;
        // The decoder trims p rows from each end; the max keeps the result from going negative
        // when fBack is small.
        const std::int64_t fCropped = p >= 1 ? std::max(p, fBack - p) - p : fBack;
        if (fCropped != rows) {
            refuseConfiguration("nfft, kernel_size and stride do not give back " + std::to_string(rows) +
                                " frequency rows");
        }
        if (index == 0) {
            // The embedding has one row per frequency row after the first stride; with the
            // defaults 2048 / 4 = 512, which is exactly enough for fOut 512.
            const std::int64_t count = std::max<std::int64_t>((nFFT / 2) / divisor, 1);
            if (fOut > count) refuseConfiguration("the frequency embedding is shorter than the first layer's rows");
            parameters += static_cast<double>(count) * static_cast<double>(channels);
        }
        // The time decoder must give back at least the samples its encoder took.
        {
            const std::int64_t k = kernelSize;
            const std::int64_t s = stride;
            const std::int64_t pt = k / 4;
            const std::int64_t r = 2 * pt - k;
            // Rounds toward minus infinity, unlike C++ division: k 8, s 4, pt 2 give r = -4,
            // floorDiv -1, and -4 + 8 - 2 = 2 samples to spare.
            const std::int64_t floorDiv = r >= 0 ? r / s : -((-r + s - 1) / s);
            if (floorDiv * s + k - pt < 0)
                refuseConfiguration("kernel_size and stride lose samples in the time branch");
        }
        const double ctxE = static_cast<double>(1 + 2 * contextEnc);
        const double ctxD = static_cast<double>(1 + 2 * context);
        const double hidden = std::floor(static_cast<double>(std::max(chout, choutZ)) / dconvComp) + 1.0;
        // Each level shrinks the time branch by the stride, rounding up: 352800, 88200, 22050,
        // 5513, 1379 with the defaults.
        timeSamples = std::ceil(timeSamples / static_cast<double>(stride));
        // The doubling counts both halves of a gated convolution or a complex pair; the dconv
        // hidden width competes with the channel widths for the maximum.
        const double widest = 2.0 * std::max({double(chout), double(choutZ), hidden, double(outZ)});
        if (widest * double(fOut) * frames > maxActivation || widest * timeSamples > maxActivation) {
            refuseConfiguration("level " + std::to_string(index) + " would hold activations beyond " +
                                std::to_string(static_cast<std::int64_t>(maxActivation)) + " values");
        }
        // A rough parameter estimate for this level, frequency branch first, then time branch:
        // encoder and decoder kernels, their context convolutions, and four terms per dconv layer.
        for (const auto& [in, out, outDec] :
             {std::tuple<double, double, double>{double(chinZ), double(choutZ), double(outZ)},
              std::tuple<double, double, double>{double(chin), double(chout), double(outT)}}) {
            parameters += in * out * double(kernelSize) + out * 2.0 * out * ctxE * ctxE;
            parameters += out * 2.0 * out * ctxD * ctxD + out * outDec * double(kernelSize);
            parameters += 4.0 * double(std::abs(dconvDepth)) * (out * hidden * 3.0 + hidden * 2.0 * out);
        }
        chin = chout;
        chinZ = choutZ;
        // Widths grow before every level but the last, so the defaults give 48, 96, 192 and 384.
        if (index + 1 < depth) {
            chout *= growth;
            choutZ *= growth;
        }
        // Once the kernel covers the whole axis the bookkeeping drops to one, and the next level
        // is refused at the collapse check.
        freqs = kernelSize < freqs ? freqs / divisor : 1;
        rows = fOut;
    }
    // chout / choutZ now hold the deepest widths; the transformer runs at the frequency width.
    const std::int64_t tChannels = choutZ;
    // A positive `bottom_channels` makes the transformer run at that width instead of the
    // frequency branch's deepest width.
    const std::int64_t dim = bottomChannels >= 1 ? bottomChannels : tChannels;
    // The transformer is built even without layers, so its feed-forward width is always checked.
    const float hiddenScaled = static_cast<float>(dim) * tHiddenScale;
    // The feed-forward width comes from a single-precision product, like `trainLength`: 384 * 4 =
    // 1536 with the defaults.
    const auto hidden = checkedInteger<std::int64_t>(static_cast<double>(hiddenScaled));
    // A width of zero passes only when there are no transformer layers to use it.
    if (!hidden || *hidden < (tLayers > 0 ? 1 : 0) || *hidden > 65536) {
        refuseConfiguration("t_hidden_scale gives an unusable feed-forward width");
    }
    if (tLayers > 0) {
        if (dim % 4 != 0)
            refuseConfiguration("the transformer width " + std::to_string(dim) + " must be a multiple of 4");
        if (dim % tHeads != 0) {
            refuseConfiguration("t_heads " + std::to_string(tHeads) + " does not divide the transformer width " +
                                std::to_string(dim));
        }
        parameters += 2.0 * double(tLayers) * (4.0 * double(dim) * double(dim) + 2.0 * double(dim) * double(*hidden));
        // Both branches are attended together: with the defaults 8 rows * 345 frames + 1379
        // samples = 4139 tokens, times 1536, which stays far below the limit.
        const double tokens = double(rows) * frames + timeSamples;
        if (tokens * double(std::max(*hidden, dim)) > maxActivation) {
            refuseConfiguration("the transformer would hold activations beyond " +
                                std::to_string(static_cast<std::int64_t>(maxActivation)) + " values");
        }
    }
    // A separate bottom width adds the up- and down-sampling convolutions on both branches,
    // counted as four dim by width products.
    if (bottomChannels >= 1) parameters += 4.0 * double(dim) * double(tChannels);
    if (parameters > maxConfigParameters)
        refuseConfiguration("the network would hold more than 500 million parameters");
}

}  // namespace ostinel
