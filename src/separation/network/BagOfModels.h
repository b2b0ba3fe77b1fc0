#pragma once
// Several member models run on the same input; the result is their weighted average with one
// weight per member and source. Members that offer GPUPredictable stay in arrays until the final
// sum. Runs on the caller's thread, members one after another; the cancel token is tested before
// every member.

#include "separation/common/StemSeparationModel.h"

#include <memory>
#include <optional>
#include <vector>

namespace ostinel {

class BagOfModels : public StemSeparationModel {
public:
    /// weights: absent or empty gives 1.0 for every member and source; otherwise one row per
    /// member (a row whose length is not the source count counts as 1.0 for every source).
    /// Throws DemucsError::unsupportedModelBackend when rows are given but their count is not
    /// the member count.
    BagOfModels(DemucsModelDescriptor descriptor, std::vector<std::unique_ptr<StemSeparationModel>> models,
                std::optional<std::vector<std::vector<float>>> weights);

    const DemucsModelDescriptor& descriptor() const override { return descriptor_; }
    std::vector<float> predict(const std::vector<float>& samples, std::int64_t batchSize, std::int64_t channels,
                               std::int64_t frames, const std::optional<SeparationMonitor>& monitor) override;

    const std::vector<std::vector<float>>& weights() const { return weights_; }
    const std::vector<float>& totals() const { return totals_; }
    std::size_t memberCount() const { return models_.size(); }

private:
    DemucsModelDescriptor descriptor_;
    std::vector<std::unique_ptr<StemSeparationModel>> models_;
    std::vector<std::vector<float>> weights_;
    std::vector<float> totals_;
};

}  // namespace ostinel
