/*
 * Builds and runs the transformer bottleneck that mixes a spectral branch and a waveform branch.
 * The encoder owns two parallel lists of mix layers, one per branch, built with the same
 * self/cross pattern. Each mix layer holds either self-attention or cross-attention plus a
 * feed-forward block, with pre-norm or post-norm residuals fixed at construction. forward flattens
 * the spectral input into tokens, adds scaled 2-D and 1-D sinusoidal embeddings, steps both lists
 * in lockstep and restores the input layouts, memoising the 2-D embedding in a mutable map.
 */
#include "separation/network/CrossTransformer.h"

#include "platform/CheckedConversion.h"

#include <charconv>
#include <cmath>
#include <random>
#include <stdexcept>

namespace ostinel {

// A single group spans every channel, so the statistics are taken over all of them at once, with
// epsilon 1e-5 and a learned affine.
MyGroupNorm::MyGroupNorm(std::int64_t channels)
    : gn(std::make_shared<nn::GroupNorm>(1, channels, 1e-5f, true, true)) {}

void MyGroupNorm::visit(nn::ModuleVisitor& visitor) { visitor.module("gn", *gn); }

Array MyGroupNorm::forward(const Array& x) const { return gn->forward(x); }

// A layer owns exactly one attention module, chosen by isCross, and norm3 exists only for cross
// layers; the other optional modules stay null, which visit and both forward methods test.
TransformerMixLayer::TransformerMixLayer(std::int64_t dModel, std::int64_t heads, std::int64_t dimFeedforward,
                                         bool isCross, bool normFirst, bool withNormOut, bool layerScale)
    : isCross(isCross), normFirst(normFirst), useNormOut(withNormOut) {
    if (isCross) {
        crossAttn = std::make_shared<nn::MultiHeadAttention>(dModel, heads, true);
    } else {
        attn = std::make_shared<nn::MultiHeadAttention>(dModel, heads, true);
    }
    linear1 = std::make_shared<nn::Linear>(dModel, dimFeedforward, true);
    linear2 = std::make_shared<nn::Linear>(dimFeedforward, dModel, true);
    norm1 = std::make_shared<nn::LayerNorm>(dModel, 1e-5f, true);
    norm2 = std::make_shared<nn::LayerNorm>(dModel, 1e-5f, true);
    if (isCross) norm3 = std::make_shared<nn::LayerNorm>(dModel, 1e-5f, true);
    if (withNormOut) normOut = std::make_shared<MyGroupNorm>(dModel);
    // Layer scales start at 1e-4 per channel, so an untrained residual branch contributes almost
    // nothing.
    if (layerScale) {
        gamma1 = std::make_shared<DemucsLayerScale>(dModel, true, 1e-4f);
        gamma2 = std::make_shared<DemucsLayerScale>(dModel, true, 1e-4f);
    }
}

// Visits only the modules the constructor created, so the checkpoint keys a layer expects depend
// on its kind and flags.
void TransformerMixLayer::visit(nn::ModuleVisitor& visitor) {
    if (attn) visitor.module("attn", *attn);
    if (crossAttn) visitor.module("cross_attn", *crossAttn);
    visitor.module("linear1", *linear1);
    visitor.module("linear2", *linear2);
    visitor.module("norm1", *norm1);
    visitor.module("norm2", *norm2);
    if (norm3) visitor.module("norm3", *norm3);
    if (normOut) visitor.module("norm_out", *normOut);
    if (gamma1) visitor.module("gamma_1", *gamma1);
    if (gamma2) visitor.module("gamma_2", *gamma2);
}

Array TransformerMixLayer::feedForward(const Array& z) const {
    return linear2->forward(array::gelu(linear1->forward(z)));
}

Array TransformerMixLayer::outputNorm(const Array& x) const {
    return useNormOut && normOut ? normOut->forward(x) : x;
}

Array TransformerMixLayer::selfForward(const Array& x) const {
    // A cross layer has no self-attention and passes its input through unchanged.
    if (!attn) return x;
    const auto g1 = [&](const Array& z) { return gamma1 ? gamma1->forward(z) : z; };
    const auto g2 = [&](const Array& z) { return gamma2 ? gamma2->forward(z) : z; };
    // Pre-norm: each sub-block sees a normalised copy while the residual stream stays raw; the
    // optional group norm runs only at the end.
    if (normFirst) {
        const Array n = norm1->forward(x);
        const Array x1 = x + g1(attn->forward(n, n, n));
        const Array x2 = x1 + g2(feedForward(norm2->forward(x1)));
        return outputNorm(x2);
    }
    const Array x1 = norm1->forward(x + g1(attn->forward(x, x, x)));
    return norm2->forward(x1 + g2(feedForward(x1)));
}

Array TransformerMixLayer::crossForward(const Array& x, const Array& y) const {
    if (!crossAttn) return x;
    const auto g1 = [&](const Array& z) { return gamma1 ? gamma1->forward(z) : z; };
    const auto g2 = [&](const Array& z) { return gamma2 ? gamma2->forward(z) : z; };
    if (normFirst) {
        // Keys and values come from the other branch through norm2, queries from this branch
        // through norm1; norm3 then feeds the feed-forward block.
        const Array k = norm2->forward(y);
        const Array x1 = x + g1(crossAttn->forward(norm1->forward(x), k, k));
        const Array x2 = norm3 ? x1 + g2(feedForward(norm3->forward(x1))) : x1;
        return outputNorm(x2);
    }
    const Array x1 = norm1->forward(x + g1(crossAttn->forward(x, y, y)));
    return norm2->forward(x1 + g2(feedForward(x1)));
}

CrossTransformerEncoder::CrossTransformerEncoder(std::int64_t dim, std::int64_t heads, std::int64_t numLayers,
                                                 bool crossFirst, bool normFirst, bool normOut, float hiddenScale,
                                                 float maxPeriod, float weightPosEmbed, bool layerScale,
                                                 std::int64_t sinRandomShift)
    : numLayers(numLayers), classicParity(crossFirst ? 1 : 0), maxPeriod(maxPeriod), weightPosEmbed(weightPosEmbed),
      sinRandomShift(sinRandomShift) {
    normIn = std::make_shared<nn::LayerNorm>(dim, 1e-5f, true);
    normInT = std::make_shared<nn::LayerNorm>(dim, 1e-5f, true);
    // Hidden width is computed in single precision, e.g. dim 384 with hiddenScale 4.0 gives 1536;
    // a product that does not convert to a 64-bit integer, or is negative, is refused.
    const float scaled = static_cast<float>(dim) * hiddenScale;
    const auto hidden = checkedInteger<std::int64_t>(static_cast<double>(scaled));
    if (!hidden || *hidden < 0) throw std::invalid_argument("transformer hidden size out of range");
    if (numLayers < 0) throw std::invalid_argument("transformer layer count must not be negative");
    for (auto* list : {&layers, &layersT}) {
        for (std::int64_t i = 0; i < numLayers; ++i) {
            // classicParity marks the self steps: with crossFirst it is 1, so layers run cross,
            // self, cross, ...; without it layers 0, 2, 4 are self.
            const bool isCross = i % 2 != classicParity;
            list->append(std::make_shared<TransformerMixLayer>(dim, heads, *hidden, isCross, normFirst,
                                                               normFirst && normOut, layerScale));
        }
    }
}

void CrossTransformerEncoder::visit(nn::ModuleVisitor& visitor) {
    visitor.module("norm_in", *normIn);
    visitor.module("norm_in_t", *normInT);
    visitor.module("layers", layers);
    visitor.module("layers_t", layersT);
}

Array CrossTransformerEncoder::positionEmbedding1D(std::int64_t length, std::int64_t dim, std::int64_t shift,
                                                   float maxPeriod) {
    if (dim % 2 != 0) throw std::invalid_argument("one-dimensional position embedding needs an even width");
    // Channel k holds cos((t + shift) / maxPeriod^(k / (half - 1))) and channel half + k the
    // matching sine; e.g. dim 4 gives divisors 1 and maxPeriod.
    const std::int64_t half = dim / 2;
    std::vector<float> out(static_cast<std::size_t>(length * dim));
    std::vector<float> divisor(static_cast<std::size_t>(half));
    for (std::int64_t k = 0; k < half; ++k) {
        const float a = static_cast<float>(k) / static_cast<float>(half - 1);
        divisor[static_cast<std::size_t>(k)] = std::pow(maxPeriod, a);
    }
    for (std::int64_t t = 0; t < length; ++t) {
        const float pos = static_cast<float>(t + shift);
        for (std::int64_t k = 0; k < half; ++k) {
            const float phase = pos / divisor[static_cast<std::size_t>(k)];
            out[static_cast<std::size_t>(t * dim + k)] = std::cos(phase);
            out[static_cast<std::size_t>(t * dim + half + k)] = std::sin(phase);
        }
    }
    return Array::fromVector(out, {1, length, dim});
}

Array CrossTransformerEncoder::positionEmbedding2D(std::int64_t channels, std::int64_t height, std::int64_t width,
                                                   float maxPeriod) {
    if (channels % 4 != 0) throw std::invalid_argument("two-dimensional position embedding needs a multiple of 4");
    const std::int64_t half = channels / 2;
    // div = maxPeriod^(-2j / half); with 8 channels and maxPeriod 10000, half is 4 and j takes 0
    // and 1, giving div 1 and 0.01.
    const float scale = -std::log(maxPeriod) / static_cast<float>(half);
    std::vector<float> out(static_cast<std::size_t>(channels * height * width));
    const auto at = [&](std::int64_t c, std::int64_t h, std::int64_t w) -> float& {
        return out[static_cast<std::size_t>((c * height + h) * width + w)];
    };
    // Even channels take sin and odd channels cos of the width index in the first half, the same
    // of the height index in the second half.
    for (std::int64_t j = 0; j < half / 2; ++j) {
        const float div = std::exp(static_cast<float>(2 * j) * scale);
        for (std::int64_t h = 0; h < height; ++h) {
            for (std::int64_t w = 0; w < width; ++w) {
                const float pw = static_cast<float>(w) * div;
                const float ph = static_cast<float>(h) * div;
                at(2 * j, h, w) = std::sin(pw);
                at(2 * j + 1, h, w) = std::cos(pw);
                at(half + 2 * j, h, w) = std::sin(ph);
                at(half + 2 * j + 1, h, w) = std::cos(ph);
            }
        }
    }
    return Array::fromVector(out, {1, channels, height, width});
}

Array CrossTransformerEncoder::cachedPositionEmbedding2D(std::int64_t channels, std::int64_t height,
                                                         std::int64_t width) const {
    // The key joins the shape with the shortest round-trip text of maxPeriod; entries are never
    // evicted, so one stays per distinct shape seen.
    char period[32];
    const auto result = std::to_chars(period, period + sizeof(period), maxPeriod);
    const std::string key = std::to_string(channels) + "x" + std::to_string(height) + "x" + std::to_string(width) +
                            "x" + std::string(period, result.ptr);
    const auto found = cache2D_.find(key);
    if (found != cache2D_.end()) return found->second;
    Array embedding = positionEmbedding2D(channels, height, width, maxPeriod);
    cache2D_.emplace(key, embedding);
    return embedding;
}

std::pair<Array, Array> CrossTransformerEncoder::forward(const Array& xIn, const Array& xtIn,
                                                         const std::optional<SeparationMonitor>& monitor) const {
    const std::int64_t b = xIn.dim(0);
    const std::int64_t c = xIn.dim(1);
    const std::int64_t fr = xIn.dim(2);
    const std::int64_t t1 = xIn.dim(3);
    const std::int64_t t2 = xtIn.dim(2);
    // Tokens frame-major: [B, C, Fr, T1] -> [B, T1, Fr, C] -> [B, T1 * Fr, C].
    const auto tokens = [&](const Array& a) {
        return array::reshape(array::transpose(a, {0, 3, 2, 1}), {a.dim(0), t1 * fr, c});
    };
    // One batch item of embedding tokens; the sum broadcasts it over the batch.
    const Array pe2 = tokens(cachedPositionEmbedding2D(c, fr, t1));
    // The 2-D embedding needs C divisible by 4 and the 1-D one an even C, else
    // std::invalid_argument is thrown; pe2 is [1, T1*Fr, C] in the same frame-major order as the
    // tokens.
    Array x = normIn->forward(tokens(xIn)) + pe2 * weightPosEmbed;

    std::int64_t shift = 0;
    // The shift is drawn uniformly from 0 to sinRandomShift inclusive, from a per-thread generator
    // seeded once; below 1 it stays 0 and positions are deterministic.
    if (sinRandomShift >= 1) {
        static thread_local std::mt19937_64 generator{std::random_device{}()};
        shift = std::uniform_int_distribution<std::int64_t>(0, sinRandomShift)(generator);
    }
    const Array pe1 = positionEmbedding1D(t2, c, shift, maxPeriod);
    Array xt = normInT->forward(array::transpose(xtIn, {0, 2, 1})) + pe1 * weightPosEmbed;

    for (std::int64_t i = 0; i < numLayers; ++i) {
        // Progress is the fraction of steps done before this one; with zero layers the loop never
        // runs, so nothing divides by zero.
        if (monitor) {
            reportProgress(monitor, static_cast<float>(i) / static_cast<float>(numLayers),
                           "Transformer " + std::to_string(i + 1) + "/" + std::to_string(numLayers));
            checkCancellation(monitor);
        }
        const auto index = static_cast<std::size_t>(i);
        const TransformerMixLayer& spectral = layers[index];
        const TransformerMixLayer& temporal = layersT[index];
        // The constructor makes both layers of this step self layers, so each branch updates on
        // its own.
        if (i % 2 == classicParity) {
            if (!spectral.isCross) x = spectral.selfForward(x);
            if (!temporal.isCross) xt = temporal.selfForward(xt);
        } else {
            // Keep the spectral tokens from before this step so the waveform cross layer attends
            // to the old spectral state, not the one just updated.
            const Array before = x;
            x = spectral.isCross ? spectral.crossForward(x, xt) : spectral.selfForward(x);
            xt = temporal.isCross ? temporal.crossForward(xt, before) : temporal.selfForward(xt);
        }
    }
    // Undo the flattening: [B, T1*Fr, C] to [B, T1, Fr, C], then the same axis swap gives back [B,
    // C, Fr, T1].
    const Array xOut = array::transpose(array::reshape(x, {b, t1, fr, c}), {0, 3, 2, 1});
    const Array xtOut = array::transpose(xt, {0, 2, 1});
    return {xOut, xtOut};
}

}  // namespace ostinel
