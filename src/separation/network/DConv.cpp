/*
 * Implements the residual dilated-convolution branch: a slot performs one stage chosen by its
 * mode, a block lays slots out in a fixed order, and DConv stacks blocks whose dilation doubles
 * per block. forward first asks fusedWeights whether every block has the plain layout and, for 3-D
 * input, hands the whole stack to the fused kernel; otherwise it runs each block's unary layers in
 * order and adds the result to the block's input. forwardRows applies the same branch along time
 * for every frequency row of 4-D input.
 */
#include "separation/network/DConv.h"

#include "platform/CheckedConversion.h"
#include "separation/network/BLSTM.h"
#include "separation/network/LocalAttention.h"

#include <iterator>
#include <stdexcept>

namespace ostinel {

DConvSlot::DConvSlot(DConvSlotMode mode, std::int64_t inChannels, std::int64_t outChannels, std::int64_t kernelSize,
                     std::int64_t dilation, std::int64_t padding, float initialScale, std::int64_t normChannels,
                     std::int64_t scaleChannels)
    : mode(mode) {
    // Only the members of the chosen mode are created and the other arguments are ignored; visit
    // then exposes just those members as checkpoint keys.
    switch (mode) {
    case DConvSlotMode::conv:
        conv = std::make_shared<nn::Conv1d>(inChannels, outChannels, kernelSize, 1, padding, dilation, 1, true);
        break;
    case DConvSlotMode::norm:
    case DConvSlotMode::normGELU:
    case DConvSlotMode::normGLU:
        weight = Array::ones({normChannels});
        bias = Array::zeros({normChannels});
        break;
    case DConvSlotMode::scale:
        scale = Array::full({scaleChannels}, initialScale);
        break;
    case DConvSlotMode::identity:
        break;
    }
}

void DConvSlot::visit(nn::ModuleVisitor& visitor) {
    if (conv) visitor.module("conv", *conv);
    if (weight) visitor.parameter("weight", *weight);
    if (bias) visitor.parameter("bias", *bias);
    if (scale) visitor.parameter("scale", *scale);
}

Array DConvSlot::forward(const Array& x) const {
    switch (mode) {
    case DConvSlotMode::conv:
        if (!conv) throw std::logic_error("Missing conv in DConvSlot.conv mode");
        return conv->forwardNCL(x);
    case DConvSlotMode::norm:
        if (!weight || !bias) throw std::logic_error("Missing norm parameters in DConvSlot");
        // One group covers all channels and time steps of each item.
        return groupNormChannelsFirst(x, *weight, *bias, 1, eps);
    case DConvSlotMode::normGELU:
        if (!weight || !bias) throw std::logic_error("Missing norm parameters in DConvSlot");
        return array::fusedGroupNormGELU(x, *weight, *bias, 1, eps);
    case DConvSlotMode::normGLU:
        if (!weight || !bias) throw std::logic_error("Missing norm parameters in DConvSlot");
        // The GLU halves the channels, so the 2 * channels projection comes back to the block's
        // input width.
        return array::fusedGroupNormGLU(x, *weight, *bias, 1, eps);
    case DConvSlotMode::identity:
        return x;
    case DConvSlotMode::scale:
        if (!scale) throw std::logic_error("Missing scale in DConvSlot.scale mode");
        // The per-channel scale becomes [C, 1] so it broadcasts over time.
        return x * array::reshape(*scale, {scale->dim(0), 1});
    }
    // Reached only for a value outside the enumerators; the input is returned unchanged.
    return x;
}

DConvBlock::DConvBlock(std::int64_t channels, std::int64_t hidden, std::int64_t dilation, std::int64_t kernelSize,
                       bool lstm, bool attn, float initialScale) {
    const auto slot = [&](DConvSlotMode mode, std::int64_t in, std::int64_t out, std::int64_t k, std::int64_t d,
                          std::int64_t p, std::int64_t normChannels, std::int64_t scaleChannels) {
        layers.append(std::make_shared<DConvSlot>(mode, in, out, k, d, p, initialScale, normChannels, scaleChannels));
    };
    // Padding dilation * (kernelSize / 2) keeps the length for an odd kernel: kernel 3 at dilation
    // 4 pads 4 per side and the kernel spans 8 extra steps, so T stays T.
    slot(DConvSlotMode::conv, channels, hidden, kernelSize, dilation, dilation * (kernelSize / 2), 0, 0);
    slot(DConvSlotMode::normGELU, 1, 1, 1, 1, 0, hidden, 0);
    // Identity slots hold a position so later slots keep their indices (layers.3 projection,
    // layers.4 norm, layers.6 scale when no LSTM or attention is inserted).
    slot(DConvSlotMode::identity, 1, 1, 1, 1, 0, 0, 0);
    if (lstm) layers.append(std::make_shared<DemucsBLSTM>(hidden, 2, std::optional<std::int64_t>(200), true));
    if (attn) layers.append(std::make_shared<DemucsLocalState>(hidden, 4, 0, 4));
    slot(DConvSlotMode::conv, hidden, 2 * channels, 1, 1, 0, 0, 0);
    slot(DConvSlotMode::normGLU, 1, 1, 1, 1, 0, 2 * channels, 0);
    slot(DConvSlotMode::identity, 1, 1, 1, 1, 0, 0, 0);
    slot(DConvSlotMode::scale, 1, 1, 1, 1, 0, 0, channels);
}

void DConvBlock::visit(nn::ModuleVisitor& visitor) { visitor.module("layers", layers); }

std::int64_t DConv::hiddenWidth(std::int64_t channels, float compress) {
    const float ratio = static_cast<float>(channels) / compress;
    // Example: 48 channels with compress 8 give 6; 4 channels give 0.5, truncated to 0 and raised
    // to 1; a ratio that does not convert also gives 1.
    const std::int64_t hidden = checkedIntegerOr<std::int64_t>(static_cast<double>(ratio), 1);
    return hidden < 2 ? 1 : hidden;
}

DConv::DConv(std::int64_t channels, std::int64_t depth, std::int64_t kernelSize, bool lstm, bool attn, float compress,
             float initialScale) {
    const std::int64_t hidden = hiddenWidth(channels, compress);
    const bool dilate = depth > 0;
    const std::int64_t blocks = depth < 0 ? -depth : depth;
    for (std::int64_t i = 0; i < blocks; ++i) {
        // Block i dilates by 2^i; from i = 63 the shift would overflow, so the dilation is 0
        // there. Negative depth keeps dilation 1 in every block.
        const std::int64_t dilation = dilate ? (i < 63 ? std::int64_t{1} << i : 0) : 1;
        layers.append(std::make_shared<DConvBlock>(channels, hidden, dilation, kernelSize, lstm, attn, initialScale));
    }
}

void DConv::visit(nn::ModuleVisitor& visitor) { visitor.module("layers", layers); }

std::optional<std::vector<array::DConvBlockWeights>> DConv::fusedWeights() const {
    // Only the plain block (no LSTM, no local attention) has a fused kernel.
    static constexpr DConvSlotMode plain[] = {DConvSlotMode::conv,   DConvSlotMode::normGELU, DConvSlotMode::identity,
                                              DConvSlotMode::conv,   DConvSlotMode::normGLU,  DConvSlotMode::identity,
                                              DConvSlotMode::scale};
    std::vector<array::DConvBlockWeights> blocks;
    // One block that is not plain disables fusion for the whole stack; with no blocks the result
    // is an empty list, not nothing.
    for (const auto& block : layers.items) {
        if (block->layers.size() != std::size(plain)) return std::nullopt;
        std::vector<const DConvSlot*> slots;
        for (std::size_t i = 0; i < std::size(plain); ++i) {
            const auto* slot = dynamic_cast<const DConvSlot*>(block->layers.items[i].get());
            if (!slot || slot->mode != plain[i]) return std::nullopt;
            slots.push_back(slot);
        }
        const nn::Conv1d* conv = slots[0]->conv.get();
        const nn::Conv1d* projection = slots[3]->conv.get();
        // The fused kernel takes a biased, ungrouped, stride-1 conv with odd kernel and
        // length-keeping padding, a biased 1x1 projection, and both norms sharing one epsilon.
        if (!conv || !projection || !conv->bias || !projection->bias || conv->stride != 1 || conv->groups != 1 ||
            conv->kernelSize % 2 == 0 || conv->padding != conv->dilation * (conv->kernelSize / 2) ||
            projection->kernelSize != 1 || projection->stride != 1 || projection->padding != 0 ||
            projection->groups != 1 || !slots[1]->weight || !slots[1]->bias || !slots[4]->weight || !slots[4]->bias ||
            !slots[6]->scale || slots[1]->eps != slots[4]->eps) {
            return std::nullopt;
        }
        array::DConvBlockWeights w;
        w.convWeight = conv->weight;
        w.convBias = *conv->bias;
        w.norm1Weight = *slots[1]->weight;
        w.norm1Bias = *slots[1]->bias;
        w.projectionWeight = projection->weight;
        w.projectionBias = *projection->bias;
        w.norm2Weight = *slots[4]->weight;
        w.norm2Bias = *slots[4]->bias;
        w.scale = *slots[6]->scale;
        w.dilation = conv->dilation;
        w.eps = slots[1]->eps;
        blocks.push_back(std::move(w));
    }
    return blocks;
}

Array DConv::forwardRows(const Array& x) const {
    // The weights are re-checked on each call; the fused kernel takes the 4-D input directly.
    if (const auto blocks = fusedWeights()) return array::fusedDConv(x, *blocks);
    const std::int64_t b = x.dim(0), c = x.dim(1), fr = x.dim(2), t = x.dim(3);
    // Fold batch and frequency into rows: [B, C, Fr, T] becomes [B*Fr, C, T].
    const Array rows = array::reshape(array::transpose(x, {0, 2, 1, 3}), {b * fr, c, t});
    const Array out = forward(rows);
    return array::transpose(array::reshape(out, {b, fr, c, t}), {0, 2, 1, 3});
}

Array DConv::forward(const Array& input) const {
    if (input.ndim() == 3) {
        if (const auto blocks = fusedWeights()) return array::fusedDConv(input, *blocks);
    }
    Array x = input;
    for (const auto& block : layers.items) {
        Array h = x;
        for (const auto& module : block->layers.items) {
            // Modules that are not a DemucsUnaryLayer are passed over.
            if (const auto* unary = dynamic_cast<const DemucsUnaryLayer*>(module.get())) h = unary->forward(h);
        }
        // Residual: each block adds its output to its own input.
        x = x + h;
    }
    return x;
}

}  // namespace ostinel
