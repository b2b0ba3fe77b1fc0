#pragma once
// What the stem view tests, the benchmark and the scenarios share: a small hybrid transformer
// with seeded random weights installed as a finished download leaves it, and generated songs.
// Never real weights: the stems are noise-shaped, which is all a view needs.

#include "library/DemucsStemSeparationModel.h"

#include <filesystem>
#include <string>

namespace ostinel::testing {

/// Installs `model` into its install folder (under the current data root) with random weights
/// of a small network, its catalog files and the ".verified" marker. `segmentSeconds` sets the
/// network's segment length: shorter segments give more progress reports per second of song.
void installRandomStemModel(DemucsStemSeparationModel model, double segmentSeconds = 0.1);

/// Installs `model` as above, but at full size (the offered network's every default) with random
/// weights: for benchmarks that must feel what reading and building the real network costs.
void installFullSizeRandomStemModel(DemucsStemSeparationModel model);

/// Writes a stereo 44.1 kHz WAV song of `seconds` with two tones.
void writeTestSong(const std::filesystem::path& path, double seconds, double frequency = 220.0);

}  // namespace ostinel::testing
