/*
 * Reads the waveform network's hyper-parameters from checkpoint JSON and checks them before any
 * layer is built. fromConfig never throws, because each key falls back to its default.
 * validateForBuilding checks the ranges, then uses widths to walk every level. It checks widths
 * and normalisation groups, then adds up a rough weight count in double and refuses a network that
 * would be too large. DemucsGraph relies on widths returning exactly depth entries after
 * validation.
 */
#include "separation/network/DemucsRuntimeConfig.h"

#include "platform/CheckedConversion.h"
#include "separation/network/ConfigValues.h"
#include "separation/network/DConv.h"

#include <cmath>

namespace ostinel {

namespace {

// The strides of all levels together; the padding to a valid length grows with it.
constexpr double maxTotalStride = 1 << 24;

}  // namespace

// Keys follow the checkpoint's snake_case names. The float fields are read as double and then
// narrowed.
DemucsRuntimeConfig DemucsRuntimeConfig::fromConfig(const nlohmann::json& config) {
    const nlohmann::json& kw = keywordArguments(config);
    DemucsRuntimeConfig c;
    if (auto names = configStringList("sources", kw)) c.sources = std::move(*names);
    c.audioChannels = configInt("audio_channels", c.audioChannels, kw);
    c.channels = configInt("channels", c.channels, kw);
    c.growth = narrowedConfigFloat(configDouble("growth", 2.0, kw));
    c.depth = configInt("depth", c.depth, kw);
    c.rewrite = configBool("rewrite", c.rewrite, kw);
    c.lstmLayers = configInt("lstm_layers", c.lstmLayers, kw);
    c.kernelSize = configInt("kernel_size", c.kernelSize, kw);
    c.stride = configInt("stride", c.stride, kw);
    c.context = configInt("context", c.context, kw);
    c.normalize = configBool("normalize", c.normalize, kw);
    c.resample = configBool("resample", c.resample, kw);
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

// Example: channels 64, growth 2, depth 3 gives 64, 128, 256. The width after the last one is also
// computed, so an overflow there still empties the result.
std::vector<std::int64_t> DemucsRuntimeConfig::widths() const {
    std::vector<std::int64_t> out;
    std::int64_t width = channels;
    for (std::int64_t i = 0; i < depth; ++i) {
        out.push_back(width);
        const float grown = static_cast<float>(width) * growth;
        // Growth is done in single precision and truncated, so 48 * 1.5 gives 72 and 50 * 1.3
        // gives 65.
        const auto next = checkedInteger<std::int64_t>(static_cast<double>(grown));
        // Returns an empty list, which validateForBuilding refuses because its size differs from
        // depth.
        if (!next) return {};
        width = *next;
    }
    return out;
}

void DemucsRuntimeConfig::validateForBuilding() const {
    requireConfigRange("sources count", static_cast<std::int64_t>(sources.size()), 1, 64);
    requireConfigRange("audio_channels", audioChannels, 1, 16);
    requireConfigRange("channels", channels, 1, maxConfigWidth);
    requireConfigFinite("growth", growth);
    if (!(growth > 0.0f && growth <= 16.0f)) refuseConfiguration("growth must be above 0 and at most 16");
    requireConfigRange("depth", depth, 1, 12);
    requireConfigRange("lstm_layers", lstmLayers, -1000000, 16);
    requireConfigRange("kernel_size", kernelSize, 1, 64);
    requireConfigRange("stride", stride, 1, 64);
    requireConfigRange("context", context, 0, 16);
    requireConfigRange("norm_groups", normGroups, 1, maxConfigWidth);
    requireConfigRange("dconv_depth", dconvDepth, -16, 16);
    requireConfigFinite("dconv_comp", dconvComp);
    if (!(dconvComp > 0.0f)) refuseConfiguration("dconv_comp must be positive");
    requireConfigFinite("dconv_init", dconvInit);
    requireConfigRange("samplerate", samplerate, 1, 1000000);
    // Limits the total downsampling to 2^24, which bounds the padding validLength adds and keeps
    // its double arithmetic exact.
    if (std::pow(static_cast<double>(stride), static_cast<double>(depth)) > maxTotalStride) {
        refuseConfiguration("stride ** depth is too large");
    }

    const std::vector<std::int64_t> w = widths();
    if (w.size() != static_cast<std::size_t>(depth)) refuseConfiguration("growth gives unusable widths");
    const std::int64_t sourceCount = static_cast<std::int64_t>(sources.size());
    double parameters = 0.0;
    std::int64_t chin = audioChannels;
    // DConv weights count only when some mode bit is set and the depth is non-zero.
    const bool dconvOn = ((dconvMode & 3) != 0) && dconvDepth != 0;
    for (std::int64_t i = 0; i < depth; ++i) {
        const std::int64_t chout = w[static_cast<std::size_t>(i)];
        if (chout < 1 || chout > maxConfigWidth) {
            refuseConfiguration("encoder width " + std::to_string(chout) + " at block " + std::to_string(i) +
                                " is outside 1 to " + std::to_string(maxConfigWidth));
        }
        // Same output width as DemucsGraph gives each decoder.
        const std::int64_t decoderOut = i == 0 ? audioChannels * sourceCount : chin;
        if (i >= normStarts) {
            // A normalised level needs group divisibility for the encoder output, the rewrite's
            // doubled width and the decoder output.
            for (const std::int64_t width : {chout, 2 * chout, decoderOut}) requireConfigGroups(normGroups, width);
        }
        // Refused up front so that DConv's attention does not fail during building.
        if (dconvOn && i >= dconvAttn && DConv::hiddenWidth(chout, dconvComp) % 4 != 0) {
            refuseConfiguration("the residual branch's attention needs a width divisible by 4 at block " +
                                std::to_string(i));
        }
        // A rough weight count per level, covering the encoder conv, the rewrites, the decoder's
        // transposed conv and the DConv branches, all in double so nothing overflows.
        const double in = double(chin), out = double(chout), k = double(kernelSize);
        const double hidden = std::floor(out / double(dconvComp)) + 1.0;
        parameters += in * out * k + out * 2.0 * out + 2.0 * out * 2.0 * out * double(1 + 2 * context) +
                      out * double(decoderOut) * k +
                      8.0 * double(std::abs(dconvDepth)) * (out * hidden * 3.0 + hidden * 2.0 * out);
        chin = chout;
    }
    // Adds an estimate for the bidirectional LSTM at the bottleneck when present.
    if (lstmLayers >= 1) parameters += double(lstmLayers) * 2.0 * 4.0 * double(chin) * double(3 * chin) +
                                       2.0 * double(chin) * double(chin);
    if (parameters > maxConfigParameters)
        refuseConfiguration("the network would hold more than 500 million parameters");
}

}  // namespace ostinel
