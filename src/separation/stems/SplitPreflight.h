#pragma once
// Whether a split can finish, asked before it starts: the disk space its stem files take and
// the memory it needs while it separates and, afterwards, to play its stems. A split that
// cannot fit is refused with the figures instead of running until the disk or the memory runs
// out (or the system stops the program).
//
//     const SplitNeeds needs = estimateSplitNeeds(SongAudioShape{frames, 48000.0, 2}, descriptor);
//     checkSplitFits(needs, SplitResources::system(), AppPaths::stemsRootDirectory());  // may throw
//
// The estimate counts what a split holds at its peak: the song decoded once (and once more
// converted when its rate or channel count differs from the model's), a few segments of stems
// on their way to the files (the stems are written as they are complete), and the network's
// own working set with its weights. Playing the stems afterwards takes one 32-bit float copy
// of each. The two do not overlap (the split's memory is handed back before the stems are
// read for playback), so a split needs the larger of them. What the program holds already (the
// song in the player) is not in the available memory, so it is not counted again.
//
// Pure apart from `SplitResources::system()`, which reads the file system and /proc; any thread.

#include "separation/common/StemSeparationError.h"
#include "separation/common/StemSeparationModel.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace ostinel {

/// The song as the separator reads it: its own frame count, rate and channel count.
struct SongAudioShape {
    std::int64_t frames = 0;
    double sampleRate = 44100.0;
    std::int64_t channels = 2;
};

struct SplitNeeds {
    std::uint64_t stemFileBytes = 0;      ///< the stem files: 16-bit WAV, one per source
    std::uint64_t workingSetBytes = 0;    ///< memory while separating
    std::uint64_t stemPlaybackBytes = 0;  ///< memory of the stems in the player afterwards
    std::uint64_t memoryBytes() const { return workingSetBytes > stemPlaybackBytes ? workingSetBytes : stemPlaybackBytes; }
};

/// What a split is measured against. Each source answers none when it cannot tell; that need
/// is then not checked (an unknown figure never refuses a split).
struct SplitResources {
    /// Bytes an ordinary user may still write on the file system holding `folder` (the folder
    /// itself may not exist yet).
    std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> freeDiskBytes;
    /// Bytes the system can give without swapping (MemAvailable).
    std::function<std::optional<std::uint64_t>()> availableMemoryBytes;

    /// The machine's own: statvfs of the nearest existing folder, /proc/meminfo.
    static SplitResources system();
};

/// The network's working set and weights while it separates one segment at a time, measured
/// with the full-size network (runtime_separation_bench) and rounded up.
constexpr std::uint64_t separationNetworkBytes = std::uint64_t{768} << 20;

SplitNeeds estimateSplitNeeds(const SongAudioShape& song, const DemucsModelDescriptor& model);

/// Throws StemSeparationError (invalidConfiguration) when the stem files do not fit the free
/// space of `stemsFolder`'s file system, or the memory need exceeds the available memory. The
/// disk is checked first. The message gives the figures and, for the disk, the folder.
void checkSplitFits(const SplitNeeds& needs, const SplitResources& resources, const QString& stemsFolder);

/// The refusal for stem files of `needsBytes` where `freeBytes` are free, also when the disk
/// fills during a split: "Not enough disk space to split this song: it needs about … of disk
/// space; … is free in the Stems folder (…)."
StemSeparationError notEnoughDiskSpace(std::uint64_t needsBytes, std::uint64_t freeBytes, const QString& stemsFolder);

/// "1.9 GB" from 100 MB up (one decimal), else whole megabytes ("84 MB"); decimal units.
/// `roundUp` rounds a need up and a free figure down, so a refusal never reads as if it fit.
QString splitSizeText(std::uint64_t bytes, bool roundUp);

}  // namespace ostinel
