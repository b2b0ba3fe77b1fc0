#pragma once
// One progress value as the caller's progress callback receives it (on the main thread).
// A plain value.

#include <optional>
#include <string>

namespace ostinel {

struct DemucsSeparationProgress {
    /// Share of the separation done, 0 to 1.
    float fraction = 0.0f;
    std::string stage;
    /// Seconds since the progress path started.
    double elapsedTime = 0.0;
    /// Seconds still expected; only once more than 2 % is done, before that a guess is noise.
    std::optional<double> estimatedTimeRemaining;

    static DemucsSeparationProgress make(float fraction, std::string stage, double elapsedTime) {
        DemucsSeparationProgress progress{fraction, std::move(stage), elapsedTime, std::nullopt};
        if (fraction > 0.02f) {
            progress.estimatedTimeRemaining =
                static_cast<double>(1.0f - fraction) * (elapsedTime / static_cast<double>(fraction));
        }
        return progress;
    }

    bool operator==(const DemucsSeparationProgress&) const = default;
};

}  // namespace ostinel
