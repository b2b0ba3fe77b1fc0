#pragma once

// Affine 4- and 8-bit quantisation of weight matrices, and the product with a quantised matrix.
//
// A float matrix W [rows, cols] is cut into groups of `groupSize` consecutive values along each
// row. Each group g keeps a scale s and a bias b (float32) with
//     b = min(group), s = (max(group) - min(group)) / (2^bits - 1)   (s = 0 for a flat group)
// and every value becomes the integer q = round((w - b) / s), clamped to [0, 2^bits - 1]
// (0 when s = 0). Dequantised: w' = s * q + b, so |w - w'| <= s / 2.
//
// Packed layout (ours; nothing outside this library reads it): row r is stored in
// cols * bits / 32 little-endian uint32 words; value j of the row lives in word j * bits / 32 at
// bit offset (j * bits) % 32, so a 4-bit word holds values j..j+7 with j at the low nibble and an
// 8-bit word holds four values with j in the low byte. scales and biases are [rows, cols /
// groupSize], float32.
//
// Requirements: bits is 4 or 8; groupSize >= 1 divides cols; cols * bits is a multiple of 32.
// Anything else is an ArrayError.
//
// Threads: pure functions; quantizedMatmul runs on the worker pool.

#include "array/Array.h"

#include <cstdint>

namespace ostinel::array {

struct QuantizedMatrix {
    Array packed;  // uint32 [rows, cols * bits / 32]
    Array scales;  // float32 [rows, cols / groupSize]
    Array biases;  // float32 [rows, cols / groupSize]
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t groupSize = 0;
    int bits = 0;
};

QuantizedMatrix quantize(const Array& w, int64_t groupSize, int bits);
Array dequantize(const QuantizedMatrix& q);
// x [..., cols] times the transposed dequantised matrix: [..., rows]. Equal (up to the order of
// the float sums) to matmul(x, dequantize(q), false, true); the dequantised weights are formed a
// block of rows at a time, never as a whole matrix.
Array quantizedMatmul(const Array& x, const QuantizedMatrix& q);

}  // namespace ostinel::array
