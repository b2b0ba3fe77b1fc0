#pragma once
// Conversions between DemucsAudio and the array library's two-dimensional [channels, time]
// arrays, for code that works on arrays (tests, tools, models). Pure functions, any thread.

#include "array/Array.h"
#include "separation/common/DemucsAudio.h"

namespace ostinel {

/// A [channels, time] array of any real element type, read in row order as 32-bit floats.
/// Throws DemucsError::invalidAudioShape for any other number of axes, and
/// DemucsError::invalidAudioData from DemucsAudio::make (no channels, a rate below 1).
DemucsAudio initFromArray(const Array& samples, std::int64_t sampleRate);

/// The samples as a float32 array of shape [channels, frames].
Array asArray(const DemucsAudio& audio);

}  // namespace ostinel
