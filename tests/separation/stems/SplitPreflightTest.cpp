// The check before a split: what a split of a song needs on disk and in memory, and when that
// refuses it, with which figures.

#include "platform/FullFileSystem.h"

#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "separation/common/StemSeparationError.h"
#include "separation/runtime/DemucsModelRegistry.h"
#include "separation/stems/SplitPreflight.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostinel {
namespace {

constexpr std::uint64_t GB = 1000ull * 1000 * 1000;
constexpr std::uint64_t MB = 1000ull * 1000;

SplitResources fixed(std::optional<std::uint64_t> freeDisk, std::optional<std::uint64_t> memory) {
    SplitResources resources;
    resources.freeDiskBytes = [freeDisk](const std::filesystem::path&) { return freeDisk; };
    resources.availableMemoryBytes = [memory] { return memory; };
    return resources;
}

const DemucsModelDescriptor& model(const char* name) { return DemucsModelRegistry::descriptor(name); }

SongAudioShape minutes(double length, double rate = 44100.0, std::int64_t channels = 2) {
    return SongAudioShape{static_cast<std::int64_t>(length * 60.0 * rate), rate, channels};
}

// Runs the check and returns its refusal, or nothing when the split may start.
std::optional<std::string> refusal(const SplitNeeds& needs, const SplitResources& resources,
                                   const QString& folder = "/data/Ostinel/Stems") {
    try {
        checkSplitFits(needs, resources, folder);
        return std::nullopt;
    } catch (const StemSeparationError& error) {
        EXPECT_EQ(error.kind(), StemSeparationError::Kind::invalidConfiguration);
        return std::string(error.what());
    }
}

TEST(SplitPreflight, TheStemFilesAreSizedFromLengthStemCountAndFormat) {
    // 16-bit stereo WAV at the model's 44.1 kHz, one per source, each with its 44-byte header.
    const SplitNeeds four = estimateSplitNeeds(minutes(10), model("htdemucs"));
    EXPECT_EQ(four.stemFileBytes, 4 * (44 + 600ull * 44100 * 2 * 2));
    EXPECT_EQ(four.stemPlaybackBytes, 4 * 600ull * 44100 * 2 * 4);
    const SplitNeeds six = estimateSplitNeeds(minutes(10), model("htdemucs_6s"));
    EXPECT_EQ(six.stemFileBytes, 6 * (44 + 600ull * 44100 * 2 * 2));

    // A 48 kHz mono song is resampled to 44.1 kHz stereo: its stems have the model's frames,
    // and the split holds the converted song beside the decoded one.
    const SplitNeeds converted = estimateSplitNeeds(minutes(10, 48000.0, 1), model("htdemucs"));
    EXPECT_EQ(converted.stemFileBytes, four.stemFileBytes);
    EXPECT_EQ(converted.workingSetBytes - four.workingSetBytes,
              600ull * 48000 * 1 * 4 + 600ull * 44100 * 2 * 4 - 600ull * 44100 * 2 * 4);

    // The working set grows with the song only by its decoded audio (the stems are written as
    // they are complete): 30 more minutes cost 30 minutes of decoded song, not of stems.
    const SplitNeeds longer = estimateSplitNeeds(minutes(40), model("htdemucs"));
    EXPECT_EQ(longer.workingSetBytes - four.workingSetBytes, 1800ull * 44100 * 2 * 4);

    // Nothing to split needs nothing on disk but the headers; a broken shape never overflows.
    EXPECT_EQ(estimateSplitNeeds(SongAudioShape{0, 44100.0, 2}, model("htdemucs")).stemFileBytes, 4u * 44);
    EXPECT_EQ(estimateSplitNeeds(SongAudioShape{-5, 0.0, -1}, model("htdemucs")).stemPlaybackBytes, 0u);
}

TEST(SplitPreflight, RealisticSplitsOnANormalMachineStart) {
    // A 16 GB laptop with the program, a desktop and a browser open: 9 GB available, 20 GB free.
    const SplitResources laptop = fixed(20 * GB, 9 * GB);
    for (const char* name : {"htdemucs", "htdemucs_6s"}) {
        for (const double length : {3.0, 10.0, 40.0}) {
            EXPECT_EQ(refusal(estimateSplitNeeds(minutes(length), model(name)), laptop), std::nullopt)
                << name << ", " << length << " minutes";
        }
    }
    // Unknown figures never refuse.
    EXPECT_EQ(refusal(estimateSplitNeeds(minutes(600), model("htdemucs_6s")), fixed(std::nullopt, std::nullopt)),
              std::nullopt);
    EXPECT_EQ(refusal(estimateSplitNeeds(minutes(600), model("htdemucs_6s")), SplitResources{}), std::nullopt);
}

TEST(SplitPreflight, ASplitThatCannotFitIsRefusedWithTheReasonAndTheFigures) {
    struct Case {
        const char* what;
        double minutes;
        const char* model;
        std::optional<std::uint64_t> freeDisk;
        std::optional<std::uint64_t> memory;
        const char* message;
    };
    const Case cases[] = {
        {"a 2-hour song on a nearly full disk", 120, "htdemucs", 200 * MB, 16 * GB,
         "Not enough disk space to split this song: it needs about 5.1 GB of disk space; 0.2 GB is free in the "
         "Stems folder (/data/Ostinel/Stems)."},
        {"small figures in megabytes", 1, "htdemucs", 5 * MB, 16 * GB,
         "Not enough disk space to split this song: it needs about 43 MB of disk space; 5 MB is free in the Stems "
         "folder (/data/Ostinel/Stems)."},
        {"a 2-hour song's six stems on an 8 GB machine", 120, "htdemucs_6s", 100 * GB, 6 * GB,
         "Not enough memory to split this song: it needs about 15.3 GB of memory; 6.0 GB is available."},
        {"the disk is checked first", 120, "htdemucs", 1 * GB, 1 * GB,
         "Not enough disk space to split this song: it needs about 5.1 GB of disk space; 1.0 GB is free in the "
         "Stems folder (/data/Ostinel/Stems)."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(estimateSplitNeeds(minutes(c.minutes), model(c.model)), fixed(c.freeDisk, c.memory)),
                  std::optional<std::string>(c.message))
            << c.what;
    }
    // Just enough fits; a byte less does not.
    const SplitNeeds needs = estimateSplitNeeds(minutes(10), model("htdemucs"));
    EXPECT_EQ(refusal(needs, fixed(needs.stemFileBytes, needs.memoryBytes())), std::nullopt);
    EXPECT_NE(refusal(needs, fixed(needs.stemFileBytes - 1, needs.memoryBytes())), std::nullopt);
    EXPECT_NE(refusal(needs, fixed(needs.stemFileBytes, needs.memoryBytes() - 1)), std::nullopt);
}

TEST(SplitPreflight, FiguresRoundSoThatARefusalNeverReadsAsIfItFit) {
    struct Case { std::uint64_t bytes; bool roundUp; const char* text; };
    const Case cases[] = {
        {1'910'000'000, true, "2.0 GB"}, {1'910'000'000, false, "1.9 GB"}, {100'000'000, false, "0.1 GB"},
        {99'999'999, true, "100 MB"},    {99'999'999, false, "99 MB"},     {0, false, "0 MB"},
        {84'000'001, true, "85 MB"},
    };
    for (const Case& c : cases) EXPECT_EQ(splitSizeText(c.bytes, c.roundUp), c.text) << c.bytes;
}

TEST(SplitPreflight, TheMachinesOwnFiguresComeFromTheStemsFileSystemAndMeminfo) {
    QTemporaryDir root;
    const QString stems = root.path() + "/data/Ostinel/Stems";
    const SplitResources system = SplitResources::system();
    // The folder need not exist yet: its nearest existing parent's file system answers.
    ASSERT_TRUE(system.freeDiskBytes(toFilesystemPath(stems)).has_value());
    const std::optional<std::uint64_t> memory = system.availableMemoryBytes();
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(*memory, 0u);

    testing::FullFileSystem disk(stems, "size=4m");
    if (!disk.isTmpfs()) GTEST_SKIP() << disk.how();
    const std::optional<std::uint64_t> empty = system.freeDiskBytes(toFilesystemPath(stems));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, 4u << 20);
    disk.fill(0);
    EXPECT_EQ(system.freeDiskBytes(toFilesystemPath(stems)), std::optional<std::uint64_t>(0));
}

}  // namespace
}  // namespace ostinel
