// Separations through the real loader and network, with small random checkpoints on disk.

#include "RandomCheckpoint.h"
#include "RuntimeTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>


namespace ostinel {
namespace {

using testing::generatedSong;

TEST(RealSeparation, WholeSongPassIsTheNetworksOwnAnswer) {
    QTemporaryDir folder;
    const std::filesystem::path models = std::filesystem::path(folder.path().toStdString()) / "Models";
    // Writes the random weights and config under the name "htdemucs" into Models, where the real
    // loader looks for them.
    testing::writeRandomCheckpoint(models, "htdemucs", testing::smallNetworkConfig());
    auto separator = DemucsSeparator::make("htdemucs", {1, 0.25f, false, std::nullopt, 1, 0}, models);

    const std::int64_t frames = 9000;
    const std::vector<float> song = generatedSong(frames, 44100);
    const DemucsSeparationResult result = separator->separateAudio(DemucsAudio::make(song, 2, 44100));
    // Runs the network once on the whole song as a batch of one with no monitor; the answer is
    // source-major, 2 * frames floats per source.
    const std::vector<float> direct = separator->model().predict(song, 1, 2, frames, std::nullopt);
    for (std::size_t s = 0; s < separator->sourceNames().size(); ++s) {
        // Slices source s out of that answer: for s = 1 that is floats 18000 up to 36000.
        const std::vector<float> row(direct.begin() + static_cast<std::ptrdiff_t>(s * 2 * frames),
                                     direct.begin() + static_cast<std::ptrdiff_t>((s + 1) * 2 * frames));
        // Compared exactly, not within a tolerance, so the separator must hand back the network's
        // floats unchanged.
        EXPECT_EQ(result.stems.at(separator->sourceNames()[s]).channelMajorSamples, row);
    }
}

TEST(RealSeparation, MissingModelFilesAreReportedAtConstruction) {
    QTemporaryDir folder;
    const std::filesystem::path empty = folder.path().toStdString();
    try {
        // The temporary folder holds no model files, so make itself must throw.
        DemucsSeparator::make("htdemucs", DemucsSeparationParameters::stemSplit(), empty);
        ADD_FAILURE() << "constructed without model files";
    } catch (const DemucsError& error) {
        EXPECT_EQ(error.kind(), DemucsError::Kind::unsupportedModelBackend);
        // rfind with position 0 only matches at the start, so this checks the message begins with
        // this text and allows more after it.
        EXPECT_EQ(std::string(error.what()).rfind("Unsupported model backend: Could not find model directory for htdemucs.", 0), 0u)
            << error.what();
    }
}

}  // namespace
}  // namespace ostinel
