/*
 * Averages the outputs of several member models. The constructor settles one weight row per member
 * and sums each source's weights into totals_; predict runs every member on the same mix, scales
 * its [batch, sources, channels, frames] output by that member's row broadcast over the other
 * axes, adds the products, and divides by the totals.
 */
#include "separation/network/BagOfModels.h"

#include "separation/common/DemucsError.h"
#include "separation/network/SeparationModels.h"

namespace ostinel {

BagOfModels::BagOfModels(DemucsModelDescriptor descriptor, std::vector<std::unique_ptr<StemSeparationModel>> models,
                         std::optional<std::vector<std::vector<float>>> weights)
    : descriptor_(std::move(descriptor)), models_(std::move(models)) {
    const std::size_t sources = descriptor_.sourceNames.size();
    // A row of ones is both the default for a bag without weights and the replacement for a row of
    // the wrong length.
    const std::vector<float> ones(sources, 1.0f);
    if (!weights || weights->empty()) {
        weights_.assign(models_.size(), ones);
    } else {
        // Extra rows would count in the totals and quietly scale every source down; missing rows
        // leave a member without weights. Either way the checkpoint is not what it claims.
        if (weights->size() != models_.size()) {
            throw DemucsError::unsupportedModelBackend("The bag has " + std::to_string(models_.size()) +
                                                       " models but " + std::to_string(weights->size()) +
                                                       " weight rows");
        }
        for (const auto& row : *weights) weights_.push_back(row.size() == sources ? row : ones);
    }
    // Example: rows [1, 0] and [1, 1] give totals [2, 1], so source 0 is the mean of both members
    // and source 1 comes from the second member alone.
    totals_.assign(sources, 0.0f);
    for (const auto& row : weights_) {
        for (std::size_t s = 0; s < sources; ++s) totals_[s] += row[s];
    }
}

std::vector<float> BagOfModels::predict(const std::vector<float>& samples, std::int64_t batchSize,
                                        std::int64_t channels, std::int64_t frames,
                                        const std::optional<SeparationMonitor>& monitor) {
    const Array mix = samplesToArray(samples, batchSize, channels, frames);
    const auto sources = static_cast<std::int64_t>(descriptor_.sourceNames.size());
    std::optional<Array> acc;
    for (std::size_t i = 0; i < models_.size(); ++i) {
        checkCancellation(monitor);
        const Array w = Array::fromVector(weights_[i], {1, sources, 1, 1});
        Array out;
        // Members that offer predictGPU take the mix as an array and return one; the rest take the
        // flat vector and their flat result is reshaped to [batch, sources, channels, frames].
        if (auto* gpu = dynamic_cast<GPUPredictable*>(models_[i].get())) {
            out = gpu->predictGPU(mix, monitor);
        } else {
            out = Array::fromVector(models_[i]->predict(samples, batchSize, channels, frames, monitor),
                                    {batchSize, sources, channels, frames});
        }
        acc = acc ? *acc + out * w : out * w;
    }
    // An empty bag (zero members) returns silence of the full output size instead of dividing
    // nothing.
    if (!acc) return std::vector<float>(static_cast<std::size_t>(batchSize * sources * channels * frames), 0.0f);
    // Totals are clamped at 1e-8, so a source whose weights are all zero yields 0 / 1e-8 = 0
    // rather than NaN.
    const Array result = *acc / array::maximum(Array::fromVector(totals_, {1, sources, 1, 1}), Array::scalar(1e-8f));
    result.eval();
    return result.toVector();
}

}  // namespace ostinel
