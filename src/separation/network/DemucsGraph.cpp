/*
 * Separates a multichannel waveform with a waveform U-Net. The constructor builds the encoder
 * blocks shallowest first and the decoder blocks deepest first, plus an optional bottleneck LSTM.
 * Each block keeps its layers at fixed positions, and forward finds each one by index and by exact
 * type. DemucsGraph::forward normalises the mix, pads it to validLength, and optionally doubles
 * its rate. It then runs the encoders, saving each output, and adds the saved outputs back in
 * reverse order as skips for the decoders. Last it undoes the rate change, the normalisation and
 * the padding.
 */
#include "separation/network/DemucsGraph.h"

#include "separation/common/DemucsError.h"

#include <cmath>
#include <stdexcept>
#include <typeinfo>

namespace ostinel {

namespace {

// When norm is off, an identity still fills the slot, so the later layers keep the same indices in
// both cases.
std::shared_ptr<nn::Module> normOrIdentity(bool norm, std::int64_t groups, std::int64_t channels) {
    if (norm) return std::make_shared<GroupNormNCL>(groups, channels, 1e-5f);
    return std::make_shared<DemucsIdentity>();
}

std::shared_ptr<nn::Module> conv1d(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride,
                                   std::int64_t padding) {
    return std::make_shared<Conv1dNCL>(std::make_shared<nn::Conv1d>(in, out, kernel, stride, padding, 1, 1, true));
}

// Compares dynamic types exactly, so a derived class does not match; forward uses this to tell
// whether an optional layer is present at a given index.
template <typename T>
bool isExactly(const nn::Module& layer) {
    return typeid(layer) == typeid(T);
}

// The normalisation slot followed by GELU: one fused pass when it is a group normalisation.
Array normGELU(const nn::Module& norm, const Array& x) {
    // A group normalisation runs fused with GELU; any other module is applied through
    // applyUnaryLayer first, so an identity slot gives plain GELU.
    if (const auto* gn = dynamic_cast<const GroupNormParameters*>(&norm)) {
        return array::fusedGroupNormGELU(x, gn->weight(), gn->bias(), gn->groupCount(), gn->eps());
    }
    return array::gelu(applyUnaryLayer(norm, x));
}

// norm is null when the block has no normalisation slot. GLU on axis 1 halves the channel count,
// for example 128 back to 64 after a rewrite conv.
Array normGLU(const nn::Module* norm, const Array& x) {
    if (const auto* gn = dynamic_cast<const GroupNormParameters*>(norm)) {
        return array::fusedGroupNormGLU(x, gn->weight(), gn->bias(), gn->groupCount(), gn->eps());
    }
    return array::glu(norm ? applyUnaryLayer(*norm, x) : x, 1);
}

}  // namespace

// Modules that are not DemucsUnaryLayer, such as the placeholder slots, pass x through.
Array applyUnaryLayer(const nn::Module& layer, const Array& x) {
    if (const auto* unary = dynamic_cast<const DemucsUnaryLayer*>(&layer)) return unary->forward(x);
    return x;
}

// Layout: 0 strided conv, 1 norm or identity, 2 identity placeholder, 3 DConv when enabled, then
// the rewrite conv, its norm and a placeholder. forward depends on these positions.
DemucsEncoderBlock::DemucsEncoderBlock(std::int64_t chin, std::int64_t chout, std::int64_t kernel, std::int64_t stride,
                                       bool norm, std::int64_t normGroups, float dconvComp, float dconvInit,
                                       bool dconv, std::int64_t dconvDepth, bool rewrite, bool lstm, bool attn) {
    // Zero padding, so each block shortens the signal; validLength pads the input so the strided
    // levels fit exactly.
    layers.append(conv1d(chin, chout, kernel, stride, 0));
    layers.append(normOrIdentity(norm, normGroups, chout));
    // Keeps DConv at index 3. GELU itself is applied by normGELU, not by this slot.
    layers.append(std::make_shared<DemucsIdentity>());
    if (dconv) layers.append(std::make_shared<DConv>(chout, dconvDepth, 3, lstm, attn, dconvComp, dconvInit));
    if (rewrite) {
        // The width is doubled so that the GLU in forward brings it back to chout.
        layers.append(conv1d(chout, 2 * chout, 1, 1, 0));
        layers.append(normOrIdentity(norm, normGroups, 2 * chout));
        layers.append(std::make_shared<DemucsIdentity>());
    }
}

void DemucsEncoderBlock::visit(nn::ModuleVisitor& visitor) { visitor.module("layers", layers); }

Array DemucsEncoderBlock::forward(const Array& input) const {
    const std::size_t n = layers.size();
    Array x = applyUnaryLayer(layers[0], input);
    x = normGELU(layers[1], x);
    std::size_t next = 3;
    // Index 3 is either the DConv or, without dconv, the rewrite conv, so the exact type test
    // decides where the rewrite starts.
    if (n >= 4 && isExactly<DConv>(layers[3])) {
        x = applyUnaryLayer(layers[3], x);
        next = 4;
    }
    if (next < n) {
        x = applyUnaryLayer(layers[next], x);
        // Without a rewrite, next equals n and this step is skipped.
        x = normGLU(next + 1 < n ? &layers[next + 1] : nullptr, x);
    }
    return x;
}

DemucsDecoderBlock::DemucsDecoderBlock(std::int64_t chin, std::int64_t chout, std::int64_t kernel,
                                       std::int64_t stride, bool isLast, bool norm, float dconvComp, float dconvInit,
                                       std::int64_t normGroups, bool dconv, std::int64_t dconvDepth, bool rewrite,
                                       std::int64_t context, bool lstm, bool attn)
    : isLast(isLast) {
    // Layout: optional rewrite conv, its norm and a placeholder, then an optional DConv, the
    // transposed conv, and, unless last, a norm and a placeholder.
    if (rewrite) {
        // A kernel of 2*context+1 with padding context keeps the length; for example, context 1
        // gives kernel 3 and padding 1.
        layers.append(conv1d(chin, 2 * chin, 2 * context + 1, 1, context));
        layers.append(normOrIdentity(norm, normGroups, 2 * chin));
        layers.append(std::make_shared<DemucsIdentity>());
    }
    if (dconv) layers.append(std::make_shared<DConv>(chin, dconvDepth, 3, lstm, attn, dconvComp, dconvInit));
    layers.append(std::make_shared<ConvTranspose1dNCL>(
        std::make_shared<nn::ConvTranspose1d>(chin, chout, kernel, stride, 0, 1, 0, 1, true)));
    // The last block, which produces the source channels, has no normalisation or GELU.
    if (!isLast) {
        layers.append(normOrIdentity(norm, normGroups, chout));
        layers.append(std::make_shared<DemucsIdentity>());
    }
}

void DemucsDecoderBlock::visit(nn::ModuleVisitor& visitor) { visitor.module("layers", layers); }

Array DemucsDecoderBlock::forward(const Array& input) const {
    const std::size_t n = layers.size();
    Array x = input;
    std::size_t next = 0;
    // The rewrite conv is present only if slot 0 is exactly Conv1dNCL; next = 3 skips its norm and
    // placeholder.
    if (n >= 1 && isExactly<Conv1dNCL>(layers[0])) {
        x = applyUnaryLayer(layers[0], x);
        x = normGLU(n >= 2 ? &layers[1] : nullptr, x);
        next = 3;
    }
    if (next < n && isExactly<DConv>(layers[next])) {
        x = applyUnaryLayer(layers[next], x);
        ++next;
    }
    // This is the transposed conv that undoes the encoder's stride.
    if (next < n) x = applyUnaryLayer(layers[next], x);
    if (isLast) return x;
    // next + 1 is the norm slot that follows the transposed conv.
    if (next + 1 < n) x = normGELU(layers[next + 1], x);
    return x;
}

DemucsGraph::DemucsGraph(const DemucsRuntimeConfig& config) : config_(config) {
    config_.validateForBuilding();
    const auto& c = config_;
    try {
        const auto widths = c.widths();
        const std::int64_t sources = static_cast<std::int64_t>(c.sources.size());
        std::int64_t chin = c.audioChannels;
        // Bit 0 of dconvMode enables DConv in the encoders and bit 1 enables it in the decoders.
        const bool encDConv = (c.dconvMode & 1) != 0;
        const bool decDConv = (c.dconvMode & 2) != 0;
        for (std::int64_t index = 0; index < c.depth; ++index) {
            const std::int64_t chout = widths[static_cast<std::size_t>(index)];
            // Levels at or past normStarts are normalised; the same thresholds apply to the LSTM
            // and attention inside DConv.
            const bool norm = index >= c.normStarts;
            const bool useLstm = index >= c.dconvLstm;
            const bool attn = index >= c.dconvAttn;
            encoder.append(std::make_shared<DemucsEncoderBlock>(chin, chout, c.kernelSize, c.stride, norm,
                                                                c.normGroups, c.dconvComp, c.dconvInit, encDConv,
                                                                c.dconvDepth, c.rewrite, useLstm, attn));
            // The shallowest decoder outputs every source's channels, for example 2 channels times
            // 4 sources = 8; the deeper ones return to their encoder's input width.
            const std::int64_t out = index == 0 ? c.audioChannels * sources : chin;
            // insertFront makes decoder[0] the deepest block, which matches the reverse order in
            // which forward pops the saved skips.
            decoder.insertFront(std::make_shared<DemucsDecoderBlock>(chout, out, c.kernelSize, c.stride, index == 0,
                                                                     norm, c.dconvComp, c.dconvInit, c.normGroups,
                                                                     decDConv, c.dconvDepth, c.rewrite, c.context,
                                                                     useLstm, attn));
            chin = chout;
        }
        if (c.lstmLayers >= 1) lstm = std::make_shared<DemucsBLSTM>(chin, c.lstmLayers, std::nullopt, false);
    } catch (const std::invalid_argument& error) {
        throw DemucsError::unsupportedModelBackend(std::string("Invalid model configuration: ") + error.what());
    }
}

void DemucsGraph::visit(nn::ModuleVisitor& visitor) {
    visitor.module("encoder", encoder);
    visitor.module("decoder", decoder);
    if (lstm) visitor.module("lstm", *lstm);
}

// Example with kernel 8, stride 4, depth 2 and resampling: length 10 becomes 20, then 4 and 1
// going down, then 8 and 36 going up, and 18 after halving, so forward pads 8 frames.
std::int64_t DemucsGraph::validLength(std::int64_t length) const {
    const auto& c = config_;
    // Computed in double: the configuration caps stride ** depth, so the values stay far below
    // 2^53 for any input a caller can hold in memory.
    double value = static_cast<double>(length);
    if (c.resample) value *= 2.0;
    const double kernel = static_cast<double>(c.kernelSize);
    const double stride = static_cast<double>(c.stride);
    // Mirrors each encoder's output length; the lower bound of 1 keeps at least one frame at the
    // bottleneck.
    for (std::int64_t i = 0; i < c.depth; ++i) value = std::max(1.0, std::ceil((value - kernel) / stride) + 1.0);
    // Mirrors each transposed conv's output length.
    for (std::int64_t i = 0; i < c.depth; ++i) value = (value - 1.0) * stride + kernel;
    if (c.resample) value = std::ceil(value * 0.5);
    return static_cast<std::int64_t>(value);
}

Array DemucsGraph::forward(const Array& mix, const std::optional<SeparationMonitor>& monitor) const {
    const auto& c = config_;
    // The 2^40 limit on frames keeps validLength's double arithmetic exact.
    if (mix.ndim() != 3 || mix.dim(1) != c.audioChannels || mix.dim(0) < 1 || mix.dim(2) < 1 ||
        mix.dim(2) > (std::int64_t{1} << 40)) {
        throw DemucsError::invalidAudioData("the network expects [batch, " + std::to_string(c.audioChannels) +
                                            ", frames] with at least one frame, got " + array::shapeText(mix.shape()));
    }
    const std::int64_t length = mix.dim(-1);
    // One step per encoder, one for the LSTM and one per decoder.
    const float steps = static_cast<float>(2 * c.depth + 1);
    const std::string depthText = std::to_string(c.depth);
    float step = 0.0f;

    Array x = mix;
    Array mean = Array::scalar(0.0f);
    Array stdev = Array::scalar(1.0f);
    // Statistics come from the channel mean (mono), one mean and one population deviation per
    // batch item; the 1e-5 term avoids division by zero on silence.
    if (c.normalize) {
        const Array mono = array::mean(mix, {1}, true);
        mean = array::mean(mono, {-1}, true);
        stdev = array::sqrt(populationVariance(mono, {2}));
        x = (mix - mean) / (stdev + 1e-5f);
    }
    const std::int64_t delta = validLength(length) - length;
    // An odd delta puts the extra frame on the right; for example, 7 pads 3 on the left and 4 on
    // the right.
    if (delta >= 1) x = array::padAxis(x, -1, delta / 2, delta - delta / 2);
    if (c.resample) x = array::fusedResample2x(x);

    std::vector<Array> saved;
    for (std::size_t k = 0; k < encoder.size(); ++k) {
        reportProgress(monitor, step / steps, "Encoder " + std::to_string(k + 1) + "/" + depthText);
        checkCancellation(monitor);
        x = encoder[k].forward(x);
        // Each encoder output is kept as the skip for its mirrored decoder.
        saved.push_back(x);
        step += 1.0f;
    }
    reportProgress(monitor, step / steps, "LSTM");
    checkCancellation(monitor);
    if (lstm) x = lstm->forward(x);
    for (std::size_t k = 0; k < decoder.size(); ++k) {
        step += 1.0f;
        reportProgress(monitor, step / steps, "Decoder " + std::to_string(k + 1) + "/" + depthText);
        checkCancellation(monitor);
        Array skip = saved.back();
        saved.pop_back();
        const std::int64_t d = skip.dim(-1) - x.dim(-1);
        // A longer skip is centre-cropped to x's length; for example, a difference of 3 drops 1
        // frame on the left and 2 on the right.
        if (d > 0) skip = array::sliceAxis(skip, -1, d / 2, d / 2 + x.dim(-1));
        x = decoder[k].forward(x + skip);
    }
    if (c.resample) x = array::fusedResampleHalf(x);
    // Undoes the input normalisation; with normalize off, these are 0 and 1.
    x = x * stdev + mean;
    const std::int64_t d = x.dim(-1) - length;
    // Removes the padding by cropping the centre, in the same way it was split.
    if (d > 0) x = array::sliceAxis(x, -1, d / 2, d / 2 + length);
    if (x.dim(-1) != length) {
        throw DemucsError::invalidAudioData("the network returned " + std::to_string(x.dim(-1)) + " samples for " +
                                            std::to_string(length));
    }
    const std::int64_t sources = static_cast<std::int64_t>(c.sources.size());
    // Splits the channel axis of S*C into sources, then channels.
    return array::reshape(x, {x.dim(0), sources, c.audioChannels, -1});
}

}  // namespace ostinel
