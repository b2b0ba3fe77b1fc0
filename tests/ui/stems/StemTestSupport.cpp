/*
 * Installs Demucs-style stem models with seeded random weights and writes stereo test songs for
 * the stem tests. Both installers build the same source list, write a checkpoint into the model's
 * install folder, and then create the verified marker. They differ only in the network
 * configuration they pass on. writeTestSong decodes nothing; it only writes a two-tone WAV file.
 */
#include "StemTestSupport.h"

#include "library/StemPaths.h"
#include "platform/audio/AudioIO.h"
#include "platform/audio/DecodedAudio.h"
#include "separation/network/RandomCheckpoint.h"
#include "separation/stems/ModelFiles.h"

#include "TestSignals.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <vector>

namespace ostinel::testing {

void installRandomStemModel(DemucsStemSeparationModel model, double segmentSeconds) {
    std::vector<std::string> sources{"drums", "bass", "other", "vocals"};
    // The six-stem model adds guitar and piano to the four base sources, so its network has six
    // outputs.
    if (model == DemucsStemSeparationModel::htdemucs6s) {
        sources.push_back("guitar");
        sources.push_back("piano");
    }
    const nlohmann::json config{
        {"model_class", "HTDemucsMLX"},
        {"kwargs",
         {{"sources", sources}, {"audio_channels", 2}, {"channels", 8}, {"growth", 2}, {"nfft", 256},
          {"depth", 2}, {"norm_starts", 1}, {"dconv_comp", 4}, {"t_layers", 1}, {"t_heads", 2},
          {"t_hidden_scale", 2.0}, {"samplerate", 44100}, {"segment", segmentSeconds}}},
    };
    const std::filesystem::path folder = toFilesystemPath(modelInstallDirectory(model));
    std::filesystem::create_directories(folder);
    // Seed 7 makes the random weights the same on every run.
    writeRandomCheckpoint(folder, std::string(rawValue(model)), config, 7);
    // The temporary stream creates an empty marker file, after the checkpoint has been written.
    std::ofstream(folder / modelVerifiedMarkerName);
}

void installFullSizeRandomStemModel(DemucsStemSeparationModel model) {
    std::vector<std::string> sources{"drums", "bass", "other", "vocals"};
    if (model == DemucsStemSeparationModel::htdemucs6s) {
        sources.push_back("guitar");
        sources.push_back("piano");
    }
    const std::filesystem::path folder = toFilesystemPath(modelInstallDirectory(model));
    std::filesystem::create_directories(folder);
    writeRandomCheckpoint(folder, std::string(rawValue(model)), fullSizeHTDemucsConfig(sources), 7);
    std::ofstream(folder / modelVerifiedMarkerName);
}

void writeTestSong(const std::filesystem::path& path, double seconds, double frequency) {
    // The cast truncates the frame count: 0.1 s gives 4410 frames.
    const auto frames = static_cast<std::int64_t>(seconds * 44100.0);
    std::filesystem::create_directories(path.parent_path());
    AudioIO::writeWAV(DecodedAudio::make(twoToneStereo(frames, frequency), 2, 44100), path, WAVBitDepth::int16);
}

}  // namespace ostinel::testing
