#pragma once
// What a finished split reports: the model that made it and one written file per stem.
// Plain values, copied between the split job, the audio engine and the song library; Qt-free.
// The song library converts them to and from its stored `SongStemReference`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostinel {

/// One written stem: its source name (e.g. "vocals") and the absolute path of its WAV file.
struct StemSeparatedFile {
    std::string name;
    std::filesystem::path fileURL;

    bool operator==(const StemSeparatedFile&) const = default;
};

/// The outcome of one split. Equal when all seven fields are equal, stems element by element.
struct StemSeparationResult {
    std::string modelName;                          ///< the model's raw value
    std::optional<std::string> modelWeightsVersion; ///< "v1" for a fresh split
    std::optional<std::string> modelWeightsSHA256;  ///< weightsSHA256() at split time ("" if none)
    double sampleRate = 0;                          ///< of the audio the network processed
    std::int64_t channelCount = 0;
    std::int64_t frameCount = 0;
    std::vector<StemSeparatedFile> stems;           ///< sorted by source name

    bool operator==(const StemSeparationResult&) const = default;
};

}  // namespace ostinel
