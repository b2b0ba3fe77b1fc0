/*
 * Estimates the disk and memory a split of a song will need and checks them against what the
 * system reports before the split starts. estimateSplitNeeds turns the song's frames, channels and
 * rate and the model's sources, channels, rate and segment length into byte counts.
 * SplitResources::system supplies the free-space and available-memory probes. checkSplitFits
 * compares the two and throws an invalid-configuration StemSeparationError with the sizes written
 * in decimal units. A probe that is unset, or that yields nothing, skips its check.
 */
#include "separation/stems/SplitPreflight.h"

#include "library/StemPaths.h"
#include "platform/CheckedConversion.h"
#include "separation/common/StemSeparationError.h"
#include "separation/stems/ModelLookup.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace ostinel {

namespace {

constexpr std::uint64_t wavHeaderBytes = 44;    // RIFF, "fmt " and "data" headers of a 16-bit file
constexpr std::uint64_t segmentsInFlight = 4;   // segments of stems between the network and the files

// Multiplies up to four factors; the defaults of 1 let two- and three-factor products share it.
std::uint64_t product(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1, std::uint64_t d = 1) { return a * b * c * d; }

// Zero or negative counts become 0, so a nonsensical shape estimates zero bytes.
std::uint64_t nonNegative(std::int64_t value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

// The nearest folder that exists on the way up from `folder` (the stems folder is made by the
// first split).
std::filesystem::path existingAncestor(std::filesystem::path folder) {
    std::error_code error;
    // Climbs parents until one exists: a missing ".../Stems" gives its parent folder. It stops at
    // an empty path or a root that is its own parent, and an error from exists counts as missing.
    while (!folder.empty() && !std::filesystem::exists(folder, error)) {
        const std::filesystem::path parent = folder.parent_path();
        if (parent == folder) break;
        folder = parent;
    }
    return folder;
}

// Reads MemAvailable from /proc/meminfo in KiB, e.g. "MemAvailable: 2048 kB" gives 2097152 bytes.
// No such line, or no number after it, gives nothing, and memory is then not checked.
std::optional<std::uint64_t> memAvailable() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.rfind("MemAvailable:", 0) != 0) continue;
        // 13 is the length of the "MemAvailable:" label, so only the number and its unit remain.
        std::istringstream fields(line.substr(13));
        std::uint64_t kibibytes = 0;
        if (fields >> kibibytes) return kibibytes * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

SplitResources SplitResources::system() {
    SplitResources resources;
    resources.freeDiskBytes = [](const std::filesystem::path& folder) -> std::optional<std::uint64_t> {
        std::error_code error;
        // Space is asked of the nearest existing ancestor because the stems folder may not exist
        // yet. An error or the all-ones value means unknown.
        const std::filesystem::space_info space = std::filesystem::space(existingAncestor(folder), error);
        if (error || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
        return static_cast<std::uint64_t>(space.available);
    };
    resources.availableMemoryBytes = &memAvailable;
    return resources;
}

SplitNeeds estimateSplitNeeds(const SongAudioShape& song, const DemucsModelDescriptor& model) {
    const std::uint64_t frames = nonNegative(song.frames);
    const std::uint64_t songChannels = nonNegative(song.channels);
    const std::uint64_t sources = model.sourceNames.size();
    const std::uint64_t channels = nonNegative(model.audioChannels);
    const bool sameRate = song.sampleRate == static_cast<double>(model.sampleRate);
    // The separator resamples to the model's rate: that many frames in every stem.
    std::uint64_t modelFrames = frames;
    // A rate change scales the frames, rounded up: 441000 frames at 44100 Hz for a 48000 Hz model
    // give 480000. The song's own frame count is the fallback for checkedIntegerOr.
    if (!sameRate && song.sampleRate > 0) {
        modelFrames = checkedIntegerOr<std::uint64_t>(
            std::ceil(static_cast<double>(frames) * static_cast<double>(model.sampleRate) / song.sampleRate), frames);
    }
    // Segment length in model frames, rounded up, with 0 as the fallback.
    const std::uint64_t segmentFrames = checkedIntegerOr<std::uint64_t>(
        std::ceil(model.defaultSegmentSeconds * static_cast<double>(model.sampleRate)), 0);

    SplitNeeds needs;
    // One 16-bit WAV per source: 4 sources of 480000 stereo frames give 4 × (44 + 1920000) =
    // 7680176 bytes.
    needs.stemFileBytes = sources * (wavHeaderBytes + product(modelFrames, channels, sizeof(std::int16_t)));
    const std::uint64_t decoded = product(frames, songChannels, sizeof(float));
    // A converted float copy is counted only when the rate or the channel count differs from the
    // model's.
    const std::uint64_t converted =
        sameRate && songChannels == channels ? 0 : product(modelFrames, channels, sizeof(float));
    const std::uint64_t segments = product(segmentsInFlight, segmentFrames, sources * channels, sizeof(float));
    needs.workingSetBytes = decoded + converted + segments + separationNetworkBytes;
    needs.stemPlaybackBytes = product(sources, modelFrames, channels, sizeof(float));
    return needs;
}

// From 1e8 bytes up, sizes are shown in GB with one decimal, rounded by tenths: 1234567890 gives
// "1.3 GB" rounded up and "1.2 GB" rounded down. Below that, whole MB: 7680176 gives "8 MB" up and
// "7 MB" down.
QString splitSizeText(std::uint64_t bytes, bool roundUp) {
    const double value = static_cast<double>(bytes);
    if (value >= 1.0e8) {
        const double tenths = value / 1.0e8;
        return QString::number((roundUp ? std::ceil(tenths) : std::floor(tenths)) / 10.0, 'f', 1) + " GB";
    }
    const double megabytes = value / 1.0e6;
    return QString::number(static_cast<long long>(roundUp ? std::ceil(megabytes) : std::floor(megabytes))) + " MB";
}

StemSeparationError notEnoughDiskSpace(std::uint64_t needsBytes, std::uint64_t freeBytes, const QString& stemsFolder) {
    // The need is rounded up and the free space down, so the message never shows the gap smaller
    // than it is.
    return StemSeparationError::invalidConfiguration(
        ("Not enough disk space to split this song: it needs about " + splitSizeText(needsBytes, true) +
         " of disk space; " + splitSizeText(freeBytes, false) + " is free in the Stems folder (" +
         folderForPeople(stemsFolder) + ").")
            .toStdString());
}

void checkSplitFits(const SplitNeeds& needs, const SplitResources& resources, const QString& stemsFolder) {
    // Only stemFileBytes is checked against disk, and it is checked first, so when both fall short
    // the disk error is the one thrown.
    if (resources.freeDiskBytes) {
        const std::optional<std::uint64_t> free = resources.freeDiskBytes(toFilesystemPath(stemsFolder));
        if (free && needs.stemFileBytes > *free) throw notEnoughDiskSpace(needs.stemFileBytes, *free, stemsFolder);
    }
    if (resources.availableMemoryBytes) {
        const std::optional<std::uint64_t> available = resources.availableMemoryBytes();
        // Memory is judged by memoryBytes() against the available figure, with the need again
        // rounded up and the supply down in the text.
        if (available && needs.memoryBytes() > *available) {
            throw StemSeparationError::invalidConfiguration(
                ("Not enough memory to split this song: it needs about " + splitSizeText(needs.memoryBytes(), true) +
                 " of memory; " + splitSizeText(*available, false) + " is available.")
                    .toStdString());
        }
    }
}

}  // namespace ostinel
