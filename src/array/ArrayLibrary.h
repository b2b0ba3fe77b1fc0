#pragma once

// The CPU array library: arrays, ops, the layer kit, safetensors, quantisation, fused kernels.
// Include this one header. A worked example (a channels-first conv block loaded from a file):
//
//     #include "array/ArrayLibrary.h"
//     using namespace ostinel;
//
//     // A module lists its parameters and children under their checkpoint keys.
//     class Block : public nn::Module {
//     public:
//         Block(int64_t in, int64_t out)
//             : conv(std::make_shared<nn::Conv1d>(in, out, /*kernel*/ 3, /*stride*/ 1, /*padding*/ 1)),
//               weight(Array::ones({out})), bias(Array::zeros({out})) {}
//         void visit(nn::ModuleVisitor& v) override {
//             v.module("conv", *conv);            // -> "conv.weight" [out, 3, in], "conv.bias" [out]
//             v.parameter("weight", weight);      // -> "weight" [out]
//             v.parameter("bias", bias);
//         }
//         // x [B, C, T] channels-first; the conv computes in that layout without transposes.
//         Array forward(const Array& x) const {
//             Array y = conv->forwardNCL(x);                                  // [B, out, T]
//             return array::fusedGroupNormGELU(y, weight, bias, /*groups*/ 1, 1e-5f);
//         }
//         std::shared_ptr<nn::Conv1d> conv;
//         Array weight, bias;
//     };
//
//     Block block(2, 8);
//     auto file = array::loadSafetensors("block.safetensors");   // SafetensorsError if malformed
//     block.update(file.arrays);   // nn::UpdateError on a missing, extra or mis-shaped key
//     Array x = array::randomNormal({1, 2, 100}, 1.0f, /*seed*/ 7);
//     Array y = block.forward(x);                                 // [1, 8, 100], already computed
//     float first = y.toVector()[0];
//
// Ops are free functions in ostinel::array, found by argument-dependent lookup:
// matmul(a, b), reshape(x, {B, -1}), mean(x, {1, 2}, true), take(x, indices, 2) ...
//
// Evaluation is eager (every op returns a finished array; eval() is a no-op). Sizes are 64-bit
// and checked. Misuse throws ArrayError; files throw SafetensorsError; updates UpdateError.
// Nothing in the library aborts the process on bad input.

#include "array/Array.h"
#include "array/FusedKernels.h"
#include "array/Layers.h"
#include "array/Module.h"
#include "array/Ops.h"
#include "array/Parallel.h"
#include "array/Quantized.h"
#include "array/Safetensors.h"
