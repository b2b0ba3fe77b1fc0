/*
 * Turns float weight matrices into packed 4- or 8-bit codes with a per-group scale and bias, and
 * multiplies inputs by such matrices. quantize runs two parallel passes: the first finds each
 * group's minimum and step, and the second, once every scale exists, rounds each value to a level
 * and ORs it into zeroed words. dequantizeRows is the one unpacker; dequantize runs it over the
 * whole matrix. quantizedMatmul runs it one block of rows at a time into per-task scratch, so the
 * full float matrix is never built.
 */
#include "array/Quantized.h"

#include "array/Internal.h"
#include "array/Ops.h"
#include "array/Parallel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ostinel::array {

namespace {

// Rejects settings the packed layout cannot hold. For example, cols = 100 at 4 bits gives 400
// bits, which is 16 bits past a whole word and throws; cols = 24 at 4 bits gives 96 bits, three
// words, and passes.
void checkSettings(int64_t cols, int64_t groupSize, int bits) {
    if (bits != 4 && bits != 8) throw ArrayError("quantize: bits must be 4 or 8, not " + std::to_string(bits));
    if (groupSize < 1 || cols % groupSize != 0) {
        throw ArrayError("quantize: group size " + std::to_string(groupSize) + " does not divide " + std::to_string(cols) + " columns");
    }
    if ((cols * bits) % 32 != 0) {
        throw ArrayError("quantize: " + std::to_string(cols) + " columns do not fill whole 32-bit words at " +
                         std::to_string(bits) + " bits");
    }
}

// Dequantises rows [r0, r1) into dst (row-major, cols per row).
void dequantizeRows(const QuantizedMatrix& q, int64_t r0, int64_t r1, float* dst) {
    const int64_t wordsPerRow = q.cols * q.bits / 32;
    const int64_t groupsPerRow = q.cols / q.groupSize;
    const uint32_t* packed = q.packed.data<uint32_t>();
    const float* scales = q.scales.data<float>();
    const float* biases = q.biases.data<float>();
    // At 4 bits, perWord = 8 and the mask is 0xF. Value j = 13 then sits in word 1 at shift (13 %
    // 8) * 4 = 20.
    const int perWord = 32 / q.bits;
    const uint32_t maskBits = (1u << q.bits) - 1u;
    for (int64_t r = r0; r < r1; ++r) {
        const uint32_t* words = packed + r * wordsPerRow;
        float* out = dst + (r - r0) * q.cols;
        for (int64_t j = 0; j < q.cols; ++j) {
            const uint32_t word = words[j / perWord];
            const uint32_t value = (word >> ((j % perWord) * q.bits)) & maskBits;
            // Scales and biases are row-major [rows, groupsPerRow], so the flat group index counts
            // every group of the earlier rows first.
            const int64_t g = r * groupsPerRow + j / q.groupSize;
            out[j] = scales[g] * static_cast<float>(value) + biases[g];
        }
    }
}

}  // namespace

QuantizedMatrix quantize(const Array& wIn, int64_t groupSize, int bits) {
    const Array w = detail::toFloat32(wIn);
    if (w.ndim() != 2) throw ArrayError("quantize: expected a matrix, got " + shapeText(w.shape()));
    const int64_t rows = w.shape()[0];
    const int64_t cols = w.shape()[1];
    checkSettings(cols, groupSize, bits);
    QuantizedMatrix q;
    q.rows = rows;
    q.cols = cols;
    q.groupSize = groupSize;
    q.bits = bits;
    const int64_t wordsPerRow = cols * bits / 32;
    const int64_t groupsPerRow = cols / groupSize;
    // Zeroed, not empty, because packing ORs each value into its word and never clears it first.
    q.packed = Array::zeros({rows, wordsPerRow}, Dtype::uint32);
    q.scales = Array::empty({rows, groupsPerRow});
    q.biases = Array::empty({rows, groupsPerRow});
    uint32_t* packed = q.packed.mutableData<uint32_t>();
    float* scales = q.scales.mutableData<float>();
    float* biases = q.biases.mutableData<float>();
    const float* p = w.data<float>();
    const int perWord = 32 / bits;
    const float levels = static_cast<float>((1 << bits) - 1);
    // One task per (row, group) pair. Every scale and bias is written before the packing pass
    // reads it, because parallelFor returns only after all its chunks have finished.
    parallelFor(rows * groupsPerRow, 64, [&](int64_t begin, int64_t end) {
        for (int64_t gIndex = begin; gIndex < end; ++gIndex) {
            const int64_t r = gIndex / groupsPerRow;
            const int64_t g = gIndex % groupsPerRow;
            const float* values = p + r * cols + g * groupSize;
            float lo = values[0];
            float hi = values[0];
            for (int64_t i = 1; i < groupSize; ++i) {
                lo = std::min(lo, values[i]);
                hi = std::max(hi, values[i]);
            }
            // For example, at 8 bits a group spanning 0 to 255 has 255 levels and scale 1, so 17.6
            // is stored as 18. A flat group gets scale 0, so every value packs to 0 and
            // dequantises to the bias, which is that flat value.
            const float scale = (hi - lo) / levels;
            scales[gIndex] = scale;
            biases[gIndex] = lo;
        }
    });
    // Packing is done per row on one thread each, so groups that share a word never race.
    parallelFor(rows, 16, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            const float* values = p + r * cols;
            for (int64_t j = 0; j < cols; ++j) {
                const int64_t gIndex = r * groupsPerRow + j / groupSize;
                const float scale = scales[gIndex];
                uint32_t v = 0;
                // A zero, infinite or NaN scale skips the division, and the value stays at level
                // 0.
                if (scale > 0.0f && std::isfinite(scale)) {
                    const float level = std::nearbyint((values[j] - biases[gIndex]) / scale);
                    // NaN compares false both ways and lands on 0, never in a cast.
                    v = level >= 0.0f ? static_cast<uint32_t>(std::min(level, levels)) : 0u;
                }
                packed[r * wordsPerRow + j / perWord] |= v << ((j % perWord) * bits);
            }
        }
    });
    return q;
}

Array dequantize(const QuantizedMatrix& q) {
    Array out = Array::empty({q.rows, q.cols});
    float* o = out.mutableData<float>();
    parallelFor(q.rows, 16, [&](int64_t begin, int64_t end) { dequantizeRows(q, begin, end, o + begin * q.cols); });
    return out;
}

Array quantizedMatmul(const Array& xIn, const QuantizedMatrix& q) {
    const Array x = detail::toFloat32(xIn);
    if (x.ndim() == 0 || x.shape().back() != q.cols) {
        throw ArrayError("quantizedMatmul: input " + shapeText(x.shape()) + " for " + std::to_string(q.cols) + " columns");
    }
    // m is the product of all leading dimensions: every input row has q.cols values.
    const int64_t m = x.size() / std::max<int64_t>(1, q.cols);
    Shape outShape = x.shape();
    outShape.back() = q.rows;
    Array out = Array::empty(outShape);
    float* o = out.mutableData<float>();
    const float* px = x.data<float>();
    // Each task dequantises a block of weight rows into its own scratch and multiplies all input
    // rows by it: the weight block is formed once and used for every input row.
    const int64_t block = std::max<int64_t>(8, std::min<int64_t>(256, (int64_t{1} << 16) / std::max<int64_t>(1, q.cols)));
    // For example, 4096 columns give 65536 / 4096 = 16 rows per block. 128 columns would give 512,
    // capped at 256, and 16384 columns would give 4, raised to 8. Each scratch then holds block *
    // cols floats.
    const int64_t blocks = (q.rows + block - 1) / block;
    parallelFor(blocks, 1, [&](int64_t begin, int64_t end) {
        detail::Scratch scratch(block * q.cols);
        for (int64_t bi = begin; bi < end; ++bi) {
            const int64_t r0 = bi * block;
            const int64_t r1 = std::min(q.rows, r0 + block);
            dequantizeRows(q, r0, r1, scratch.data());
            // Computes x times the block transposed. With ldc = q.rows and output offset r0, it
            // fills columns r0..r1 of every output row, so blocks write disjoint columns.
            detail::gemmSerial(false, true, m, r1 - r0, q.cols, 1.0f, px, q.cols, scratch.data(), q.cols, 0.0f, o + r0, q.rows);
        }
    });
    return out;
}

}  // namespace ostinel::array
