#pragma once
// What a finished split reports: the model that made it and one written file per stem.
// Plain values, copied between the split job, the audio engine and the song library; Qt-free.
// The song library converts them to and from its stored `SongStemReference`.

#include <cmath>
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

/// What tells one recording of a song from another of the same length: the song file's size and
/// modification time when it was loaded, and a fingerprint of its decoded audio. Each part may be
/// unknown. The recording is its audio: where both sides know the fingerprint it alone decides
/// (new tags or a touched file are the same recording); otherwise the parts known on both sides
/// are compared.
struct RecordingIdentity {
    std::optional<std::int64_t> fileSize;
    std::optional<double> fileModificationDate;  ///< seconds since 1 January 2001
    std::optional<std::string> audioFingerprint;

    /// The fingerprints when both are known; else false when a part known on both sides differs
    /// (modification times within 1 ms agree).
    bool agreesWith(const RecordingIdentity& other) const;
    bool operator==(const RecordingIdentity&) const = default;
};

/// The outcome of one split. Equal when all eight fields are equal, stems element by element.
struct StemSeparationResult {
    std::string modelName;                          ///< the model's raw value
    std::optional<std::string> modelWeightsVersion; ///< "v1" for a fresh split
    std::optional<std::string> modelWeightsSHA256;  ///< weightsSHA256() at split time; none when it lists none
    double sampleRate = 0;                          ///< of the audio the network processed
    std::int64_t channelCount = 0;
    std::int64_t frameCount = 0;
    std::vector<StemSeparatedFile> stems;           ///< sorted by source name
    RecordingIdentity recording;                    ///< the song file the split was made from

    bool operator==(const StemSeparationResult&) const = default;
};

inline bool RecordingIdentity::agreesWith(const RecordingIdentity& other) const {
    if (audioFingerprint && other.audioFingerprint) return *audioFingerprint == *other.audioFingerprint;
    if (fileSize && other.fileSize && *fileSize != *other.fileSize) return false;
    if (fileModificationDate && other.fileModificationDate &&
        !(std::abs(*fileModificationDate - *other.fileModificationDate) < 0.001)) {
        return false;
    }
    return true;
}

}  // namespace ostinel
