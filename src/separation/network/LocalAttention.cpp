/*
 * Local attention for the residual branch over [B, C, T] sequences. The constructor creates
 * pointwise convolutions for content, query and key, optional projections for periodic and decay
 * terms, and an output projection. That projection is sized for both the attended content and the
 * per-head periodic summaries. forward computes queries, keys and values once, then walks the
 * queries in blocks. For each block it builds the distance and self-mask tables, the logits, a
 * softmax over keys and the weighted sum. It then joins the blocks along time before the
 * projection and the residual add.
 */
#include "separation/network/LocalAttention.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostinel {

namespace {

// Kernel 1, stride 1, no padding: a per-step linear map between channel counts.
std::shared_ptr<Conv1dNCL> pointwise(std::int64_t in, std::int64_t out) {
    return std::make_shared<Conv1dNCL>(std::make_shared<nn::Conv1d>(in, out, 1, 1, 0, 1, 1, true));
}

}  // namespace

DemucsLocalState::DemucsLocalState(std::int64_t channels, std::int64_t heads, std::int64_t nfreqs, std::int64_t ndecay)
    : heads(heads), nfreqs(nfreqs), ndecay(ndecay) {
    if (heads < 1 || channels % heads != 0) {
        throw std::invalid_argument("local attention: " + std::to_string(heads) + " heads do not divide " +
                                    std::to_string(channels) + " channels");
    }
    content = pointwise(channels, channels);
    query = pointwise(channels, channels);
    key = pointwise(channels, channels);
    if (nfreqs >= 1) queryFreqs = pointwise(channels, heads * nfreqs);
    if (ndecay >= 1) queryDecay = pointwise(channels, heads * ndecay);
    // forward appends nfreqs rows per head, so proj takes channels + heads·nfreqs inputs: 48
    // channels, 4 heads and 2 freqs give 56.
    proj = pointwise(channels + heads * std::max<std::int64_t>(nfreqs, 0), channels);
}

void DemucsLocalState::visit(nn::ModuleVisitor& visitor) {
    visitor.module("content", *content);
    visitor.module("query", *query);
    visitor.module("key", *key);
    if (queryFreqs) visitor.module("query_freqs", *queryFreqs);
    if (queryDecay) visitor.module("query_decay", *queryDecay);
    visitor.module("proj", *proj);
}

// Builds the full T × T tables; forward builds only block-wide slices of the same values.
std::pair<Array, Array> DemucsLocalState::distanceMatrix(std::int64_t length) {
    std::vector<float> delta(static_cast<std::size_t>(length * length));
    for (std::int64_t t = 0; t < length; ++t) {
        for (std::int64_t s = 0; s < length; ++s) delta[static_cast<std::size_t>(t * length + s)] = float(s - t);
    }
    return {Array::fromVector(delta, {length, length}), array::astype(array::eye(length), Dtype::boolean)};
}

Array DemucsLocalState::forward(const Array& x) const {
    const std::int64_t b = x.dim(0);
    const std::int64_t c = x.dim(1);
    const std::int64_t t = x.dim(2);
    const std::int64_t perHead = c / heads;
    // Scaled by 1/sqrt of the channels per head: 64 channels and 4 heads give 1/4.
    const float scale = 1.0f / std::sqrt(static_cast<float>(c / heads));
    const Array q = array::reshape(query->forward(x), {b, heads, perHead, t});
    const Array k = array::reshape(key->forward(x), {b, heads, perHead, t});
    const Array v = array::reshape(content->forward(x), {b, heads, perHead, t});
    const bool useFreqs = nfreqs > 0 && queryFreqs;
    const bool useDecay = ndecay > 0 && queryDecay;
    Array fq, dq;
    if (useFreqs) {
        fq = array::reshape(queryFreqs->forward(x), {b, heads, nfreqs, t}) *
             (1.0f / std::sqrt(static_cast<float>(nfreqs)));
    }
    if (useDecay) {
        // rate[b][h][s] = sum_f decays[f] * dq[b][h][f][s]
        std::vector<float> decays(static_cast<std::size_t>(ndecay));
        for (std::int64_t f = 0; f < ndecay; ++f) decays[static_cast<std::size_t>(f)] = static_cast<float>(f + 1);
        // Each gate lies in [0, 0.5], and gate f is weighted by f + 1; their sum is a per-query
        // decay rate. With ndecay 4 and every gate at 0.5 the sum is 5, which the 1/sqrt(4) factor
        // scales to 2.5.
        const Array gates = array::sigmoid(array::reshape(queryDecay->forward(x), {b, heads, ndecay, t})) * 0.5f;
        dq = array::sum(gates * Array::fromVector(decays, {1, 1, ndecay, 1}), {2}, true);  // [B, h, 1, T]
        dq = dq * (1.0f / std::sqrt(static_cast<float>(ndecay)));
    }

    const std::int64_t perQuery = std::max<std::int64_t>(1, b * heads * t);
    // Queries per block = blockElements divided by the logits per query column, clamped to [1, T].
    // B 1, 4 heads and T 4096 give 2^22 / 16384 = 256 queries per block.
    const std::int64_t block = std::clamp<std::int64_t>(blockElements / perQuery, 1, std::max<std::int64_t>(t, 1));
    std::vector<Array> pieces;
    for (std::int64_t s0 = 0; s0 < t; s0 += block) {
        const std::int64_t s1 = std::min(t, s0 + block);
        const std::int64_t width = s1 - s0;
        // delta[t][s] = s - t for the block's queries, and the self mask.
        std::vector<float> delta(static_cast<std::size_t>(t * width));
        std::vector<bool> diagonal(static_cast<std::size_t>(t * width));
        for (std::int64_t tt = 0; tt < t; ++tt) {
            for (std::int64_t s = s0; s < s1; ++s) {
                const auto i = static_cast<std::size_t>(tt * width + (s - s0));
                delta[i] = static_cast<float>(s - tt);
                diagonal[i] = s == tt;
            }
        }
        const Array deltaBlock = Array::fromVector(delta, {t, width});
        const Array qBlock = array::sliceAxis(q, 3, s0, s1);
        // Transposed keys times the block's queries: rows index keys and columns index queries, so
        // the softmax along axis 2 normalises over keys for each query.
        Array logits = array::matmul(k, qBlock, true, false) * scale;  // [B, h, T, width]
        std::vector<Array> kernels;
        if (useFreqs) {
            const Array fqBlock = array::sliceAxis(fq, 3, s0, s1);
            for (std::int64_t f = 0; f < nfreqs; ++f) {
                // cos(2π·(s − t)/(f + 1)) has a period of f + 1 steps and is weighted per query by
                // that query's frequency gate.
                kernels.push_back(array::cos(deltaBlock * (6.283185f / static_cast<float>(f + 1))));
                logits = logits + kernels.back() * array::sliceAxis(fqBlock, 2, f, f + 1);
            }
        }
        // The penalty grows linearly with the distance |s − t|, at the query's own rate.
        if (useDecay) logits = logits - array::abs(deltaBlock) * array::sliceAxis(dq, 3, s0, s1);
        // The self position gets a finite −100, so with T = 1 the only key still gets weight 1
        // after the softmax.
        logits = array::where(Array::fromBool(diagonal, {t, width}), Array::scalar(-100.0f), logits);
        const Array weights = array::softmax(logits, 2);
        Array out = array::matmul(v, weights);  // [B, h, c, width]
        if (useFreqs) {
            std::vector<Array> parts{out};
            for (std::int64_t f = 0; f < nfreqs; ++f) {
                // Each periodic term adds one row per head, the attention-weighted sum of its
                // kernel over keys, with shape [B, h, 1, width].
                parts.push_back(array::sum(weights * kernels[static_cast<std::size_t>(f)], {2}, true));
            }
            out = array::concatenate(parts, 2);
        }
        pieces.push_back(out);
    }
    const Array out = pieces.size() == 1 ? pieces.front() : array::concatenate(pieces, 3);
    // The per-head rows flatten to heads·(perHead + nfreqs) channels, which matches proj's input.
    return x + proj->forward(array::reshape(out, {b, -1, t}));
}

}  // namespace ostinel
