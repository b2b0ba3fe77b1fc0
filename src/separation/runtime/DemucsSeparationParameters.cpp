/*
 * Checks one set of separation parameters in a fixed order and returns them unchanged; it throws
 * at the first field that fails, and split and seed are not checked.
 */
#include "separation/runtime/DemucsSeparationParameters.h"

#include "separation/common/DemucsError.h"

namespace ostinel {

DemucsSeparationParameters DemucsSeparationParameters::validated() const {
    if (shifts < 0) throw DemucsError::invalidParameter("shifts must be >= 0");
    // Written as "not inside" so that a NaN fails too.
    if (!(overlap >= 0.0f && overlap < 1.0f)) throw DemucsError::invalidParameter("overlap must be in [0, 1)");
    // An absent length skips the check; a present one must pass !(x > 0), which rejects zero,
    // negatives and NaN.
    if (segmentSeconds && !(*segmentSeconds > 0.0)) {
        throw DemucsError::invalidParameter("segmentSeconds must be > 0 when provided");
    }
    if (batchSize < 1) throw DemucsError::invalidParameter("batchSize must be > 0");
    return *this;
}

}  // namespace ostinel
