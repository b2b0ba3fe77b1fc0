/*
 * Builds and runs one encoder or decoder level of the hybrid networks. The freq flag selects
 * either 2-D convolutions that stride only along frequency or 1-D convolutions along time.
 * Constructors create only the submodules the options ask for, and visit reports them under fixed
 * names. Forward passes test each optional member for null before using it. HDecLayer::forward and
 * forwardConsuming share the skip, rewrite and residual steps and both end in finish, which runs
 * the transposed convolution and the crop.
 */
#include "separation/network/HybridLayers.h"

namespace ostinel {

namespace {

// Without normalisation the slot still gets an identity module, so it is never null. Spectrogram
// activations take the 4-D group norm and waveform activations the 3-D one, both with eps 1e-5.
std::shared_ptr<nn::Module> makeNorm(bool useNorm, bool freq, std::int64_t groups, std::int64_t channels) {
    if (!useNorm) return std::make_shared<DemucsIdentity>();
    if (freq) return std::make_shared<GroupNormNCHW>(groups, channels, 1e-5f);
    return std::make_shared<GroupNormNCL>(groups, channels, 1e-5f);
}

// Pairs are (frequency, time); the 1-D path keeps only their second element, the time axis.
std::shared_ptr<nn::Module> makeConv(bool freq, std::int64_t in, std::int64_t out, array::Pair kernel,
                                     array::Pair stride, array::Pair padding) {
    if (freq) {
        return std::make_shared<Conv2dNCHW>(
            std::make_shared<nn::Conv2d>(in, out, kernel, stride, padding, array::Pair{1, 1}, 1, true));
    }
    return std::make_shared<Conv1dNCL>(
        std::make_shared<nn::Conv1d>(in, out, kernel[1], stride[1], padding[1], 1, 1, true));
}

// Normalisation + GELU: fused when the slot holds a group normalisation.
Array normGELU(const nn::Module& norm, const Array& y) {
    // A group norm is recognised by its type and fused with GELU. Any other module, such as the
    // identity, is applied first and GELU after it.
    if (const auto* gn = dynamic_cast<const GroupNormParameters*>(&norm)) {
        return array::fusedGroupNormGELU(y, gn->weight(), gn->bias(), gn->groupCount(), gn->eps());
    }
    return array::gelu(applyUnary(norm, y));
}

// Normalisation + GLU over the channel axis.
Array normGLU(const nn::Module* norm, const Array& z) {
    if (const auto* gn = dynamic_cast<const GroupNormParameters*>(norm)) {
        return array::fusedGroupNormGLU(z, gn->weight(), gn->bias(), gn->groupCount(), gn->eps());
    }
    // With no norm, GLU runs on the raw rewrite output. GLU halves axis 1, so 2·C channels come
    // back as C.
    return array::glu(norm ? applyUnary(*norm, z) : z, 1);
}

}  // namespace

Array applyResidualBranch(const DConv& dconv, const Array& y, bool freq) {
    return freq ? dconv.forwardRows(y) : dconv.forward(y);
}

// With pad set, a kernel of 8 pads by 8 / 4 = 2 on each side; otherwise there is no padding.
HEncLayer::HEncLayer(std::int64_t chin, std::int64_t chout, std::int64_t kernelSize, std::int64_t stride,
                     std::int64_t normGroups, bool empty, float dconvCompress, float dconvInit, bool freq,
                     bool useDConv, bool useNorm, std::int64_t context, std::int64_t dconvDepth, bool pad,
                     bool useRewrite, bool dconvLstm, bool dconvAttn)
    : freq(freq), kernelSizeValue(kernelSize), strideValue(stride), empty(empty), padValue(pad ? kernelSize / 4 : 0) {
    conv = freq ? makeConv(true, chin, chout, {kernelSize, 1}, {stride, 1}, {padValue, 0})
                : makeConv(false, chin, chout, {1, kernelSize}, {1, stride}, {0, padValue});
    // An empty layer keeps only its strided conv, and forward returns right after it.
    if (empty) return;
    norm1 = makeNorm(useNorm, freq, normGroups, chout);
    if (useRewrite) {
        // k = 1 + 2·context with padding `context` keeps the length: context 1 gives a 3-wide
        // kernel padded by 1. The rewrite doubles the channels for the GLU that follows.
        const std::int64_t k = 1 + 2 * context;
        rewrite = freq ? makeConv(true, chout, 2 * chout, {k, k}, {1, 1}, {context, context})
                       : makeConv(false, chout, 2 * chout, {1, k}, {1, 1}, {0, context});
        norm2 = makeNorm(useNorm, freq, normGroups, 2 * chout);
    }
    // The residual branch is built only for a positive depth, so dconv may stay null.
    if (useDConv && dconvDepth > 0) {
        dconv = std::make_shared<DConv>(chout, dconvDepth, 3, dconvLstm, dconvAttn, dconvCompress, dconvInit);
    }
}

void HEncLayer::visit(nn::ModuleVisitor& visitor) {
    visitor.module("conv", *conv);
    if (norm1) visitor.module("norm1", *norm1);
    if (norm2) visitor.module("norm2", *norm2);
    if (rewrite) visitor.module("rewrite", *rewrite);
    if (dconv) visitor.module("dconv", *dconv);
}

Array HEncLayer::forward(const Array& input, const std::optional<Array>& inject) const {
    Array x = input;
    if (!freq) {
        // A waveform layer given a 4-D activation folds the channel and frequency axes together
        // into channels.
        if (x.ndim() == 4) x = array::reshape(x, {x.dim(0), x.dim(1) * x.dim(2), x.dim(3)});
        const std::int64_t length = x.dim(-1);
        // Pads the end so the strided conv covers every sample: length 10 with stride 4 gets 2
        // zeros and becomes 12.
        if (length % strideValue != 0) x = array::padAxis(x, -1, 0, strideValue - length % strideValue);
    }
    Array y = applyUnary(*conv, x);
    if (empty) return y;
    if (inject) {
        Array extra = *inject;
        // A 3-D injection gains a frequency axis of size 1, so it broadcasts over every frequency
        // row of a 4-D output.
        if (extra.ndim() == 3 && y.ndim() == 4) extra = array::expandDims(extra, 2);
        y = y + extra;
    }
    y = normGELU(*norm1, y);
    if (dconv && dconv->hasBlocks()) y = applyResidualBranch(*dconv, y, freq);
    if (!rewrite) return y;
    return normGLU(norm2.get(), applyUnary(*rewrite, y));
}

HDecLayer::HDecLayer(std::int64_t chin, std::int64_t chout, bool last, std::int64_t kernelSize, std::int64_t stride,
                     std::int64_t normGroups, float dconvCompress, float dconvInit, bool empty, bool freq,
                     bool useDConv, bool useNorm, std::int64_t context, std::int64_t dconvDepth, bool pad,
                     bool contextFreq, bool dconvLstm, bool dconvAttn)
    : last(last), freq(freq), empty(empty), padValue(pad ? kernelSize / 4 : 0), channelsIn(chin), strideValue(stride) {
    if (freq) {
        convTr = std::make_shared<ConvTranspose2dNCHW>(std::make_shared<nn::ConvTranspose2d>(
            chin, chout, array::Pair{kernelSize, 1}, array::Pair{stride, 1}, array::Pair{0, 0}, array::Pair{1, 1},
            array::Pair{0, 0}, 1, true));
    } else {
        convTr = std::make_shared<ConvTranspose1dNCL>(
            std::make_shared<nn::ConvTranspose1d>(chin, chout, kernelSize, stride, 0, 1, 0, 1, true));
    }
    // norm2 follows the transposed conv and exists even for an empty layer, which is why visit
    // reports it unconditionally.
    norm2 = makeNorm(useNorm, freq, normGroups, chout);
    if (empty) return;
    norm1 = makeNorm(useNorm, freq, normGroups, 2 * chin);
    const std::int64_t k = 1 + 2 * context;
    if (freq) {
        rewrite = contextFreq ? makeConv(true, chin, 2 * chin, {k, k}, {1, 1}, {context, context})
                              : makeConv(true, chin, 2 * chin, {1, k}, {1, 1}, {0, context});
    } else {
        rewrite = makeConv(false, chin, 2 * chin, {1, k}, {1, 1}, {0, context});
    }
    // dconv always exists here. When useDConv is false its depth is 0, and the hasBlocks test in
    // forward skips it.
    dconv = std::make_shared<DConv>(chin, useDConv ? dconvDepth : 0, 3, dconvLstm, dconvAttn, dconvCompress, dconvInit);
}

void HDecLayer::visit(nn::ModuleVisitor& visitor) {
    visitor.module("conv_tr", *convTr);
    visitor.module("norm2", *norm2);
    if (norm1) visitor.module("norm1", *norm1);
    if (rewrite) visitor.module("rewrite", *rewrite);
    if (dconv) visitor.module("dconv", *dconv);
}

std::pair<Array, Array> HDecLayer::forward(const Array& input, const Array& skip, std::int64_t length) const {
    Array x = input;
    // A folded spectrogram input [B, chin·F, T] is unfolded to [B, chin, F, T] before the skip,
    // which has that shape, is added.
    if (freq && x.ndim() == 3) x = array::reshape(x, {x.dim(0), channelsIn, -1, x.dim(2)});
    Array y = x;
    if (!empty) {
        x = x + skip;
        // The rewrite runs only when both it and norm1 exist; otherwise the sum passes straight
        // on.
        y = rewrite && norm1 ? normGLU(norm1.get(), applyUnary(*rewrite, x)) : x;
        if (dconv && dconv->hasBlocks()) y = applyResidualBranch(*dconv, y, freq);
    }
    return {finish(y, length), y};
}

Array HDecLayer::forwardConsuming(Array x, Array skip, std::int64_t length) const {
    if (freq && x.ndim() == 3) x = array::reshape(x, {x.dim(0), channelsIn, -1, x.dim(2)});
    if (!empty) {
        x = x + skip;
        skip = Array();
        x = rewrite && norm1 ? normGLU(norm1.get(), applyUnary(*rewrite, x)) : x;
        if (dconv && dconv->hasBlocks()) x = applyResidualBranch(*dconv, x, freq);
    }
    return finish(std::move(x), length);
}

Array HDecLayer::finish(Array y, std::int64_t length) const {
    Array z = applyUnary(*convTr, y);
    y = Array();
    z = applyUnary(*norm2, z);
    if (freq) {
        // Removes padValue bins at each end of the frequency axis. The max keeps the end from
        // falling below the start when the axis is short.
        if (padValue >= 1) z = array::sliceAxis(z, 2, padValue, std::max(padValue, z.dim(2) - padValue));
    } else {
        // Keeps `length` samples after the leading pad. With pad 2, length 100 and 108 samples, it
        // keeps indices 2 to 102; a shorter output is cut at its end.
        z = array::sliceAxis(z, 2, padValue, std::min(padValue + length, z.dim(2)));
    }
    // The outermost decoder leaves its output linear.
    if (!last) z = array::gelu(z);
    return z;
}

}  // namespace ostinel
