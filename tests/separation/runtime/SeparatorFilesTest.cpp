#include "RandomCheckpoint.h"
#include "RuntimeTestSupport.h"

#include "platform/audio/AudioIO.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace ostinel {
namespace {

using testing::Loader;
using testing::QueuedRun;
using testing::shortSegments;
using testing::generatedSong;
using testing::testSignal;

TEST(DemucsSeparator, SeparatesFilesQueuedAndSynchronously) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path root = folder.path().toStdString();
    Loader loader;
    auto separator = DemucsSeparator::make("htdemucs", shortSegments(), std::nullopt, loader.function());

    // A float WAV keeps the samples exactly, so the pass-through stems must equal them.
    const auto stereo = DemucsAudio::make(testSignal(2, 3000), 2, 44100);
    testing::writeFloatWav(root / "stereo.wav", stereo.channelMajorSamples, 2, 44100);
    QueuedRun run;
    separator->separateFileAsync(root / "stereo.wav", std::make_shared<DemucsCancelToken>(), true,
                                 run.progressCallback(), run.completionCallback());
    ASSERT_TRUE(run.wait());
    ASSERT_TRUE(run.outcome->succeeded()) << run.outcome->errorMessage();
    const DemucsSeparationResult queued = run.outcome->takeResult();
    EXPECT_EQ(queued.input, stereo);
    EXPECT_EQ(queued.stems.at("drums"), stereo);
    EXPECT_EQ(separator->separateFile(root / "stereo.wav").stems, queued.stems);

    // A mono 48 kHz file arrives at the model's two channels and rate.
    testing::writeFloatWav(root / "mono48k.wav", testSignal(1, 4800), 1, 48000);
    const DemucsSeparationResult mono = separator->separateFile(root / "mono48k.wav");
    EXPECT_EQ(mono.input.channels, 2);
    EXPECT_EQ(mono.input.frameCount(), 4410);
    EXPECT_EQ(std::vector<float>(mono.input.channel(0), mono.input.channel(0) + 4410),
              std::vector<float>(mono.input.channel(1), mono.input.channel(1) + 4410));

    // Unreadable files: every failure reaches the completion as an audio I/O error.
    {
        std::ofstream garbage(root / "garbage.wav", std::ios::binary);
        garbage << "RIFF\x10\0\0\0WAVEnot really";
    }
    for (const char* name : {"missing.wav", "garbage.wav"}) {
        QueuedRun failed;
        separator->separateFileAsync(root / name, nullptr, true, failed.progressCallback(),
                                     failed.completionCallback());
        ASSERT_TRUE(failed.wait());
        EXPECT_EQ(failed.outcome->errorKind(), DemucsError::Kind::audioIO) << failed.outcome->errorMessage();
        EXPECT_EQ(failed.outcome->errorMessage().rfind("Audio I/O error: ", 0), 0u) << failed.outcome->errorMessage();
        EXPECT_EQ(failed.outcome->errorMessage().find("Audio I/O error: ", 1), std::string::npos)
            << "the reader's reason is told once: " << failed.outcome->errorMessage();
        EXPECT_TRUE(failed.progress.empty());
        EXPECT_THROW(separator->separateFile(root / name), DemucsError);
    }

    // A read stopped by the token ends as a cancelled separation, not as a failed read.
    auto stopped = std::make_shared<DemucsCancelToken>();
    stopped->cancel();
    QueuedRun cancelled;
    separator->separateFileAsync(root / "stereo.wav", stopped, true, cancelled.progressCallback(),
                                 cancelled.completionCallback());
    ASSERT_TRUE(cancelled.wait());
    EXPECT_EQ(cancelled.outcome->errorKind(), DemucsError::Kind::cancelled) << cancelled.outcome->errorMessage();
    EXPECT_EQ(cancelled.outcome->errorMessage(), "Separation was cancelled.");
}

// A real separation end to end: a generated song in a file, a small random checkpoint on disk
// through the real loader and network, the queued separator, and the stems written as files.
TEST(SeparatorFiles, ShortSongFromFileToWrittenStems) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path root = folder.path().toStdString();
    const std::filesystem::path models = root / "Models";
    testing::writeRandomCheckpoint(models, "htdemucs", testing::smallNetworkConfig());

    const std::int64_t frames = 18000;  // about 0.41 s: several 0.1 s segments
    const std::vector<float> song = generatedSong(frames, 44100);
    testing::writeFloatWav(root / "song.wav", song, 2, 44100);

    // As the stem-split job does it (one segment per call), with short segments so the song is
    // cut and overlap-added.
    const DemucsSeparationParameters parameters{1, 0.25f, true, 0.1, 1, 0};
    auto separator = DemucsSeparator::make("htdemucs", parameters, models);
    QueuedRun run;
    separator->separateFileAsync(root / "song.wav", std::make_shared<DemucsCancelToken>(), true,
                                 run.progressCallback(), run.completionCallback());
    ASSERT_TRUE(run.wait(60.0));
    ASSERT_TRUE(run.outcome->succeeded()) << run.outcome->errorMessage();
    const DemucsSeparationResult result = run.outcome->takeResult();

    EXPECT_EQ(result.input, DemucsAudio::make(song, 2, 44100));
    ASSERT_EQ(result.stems.size(), 4u);
    for (const auto& name : separator->sourceNames()) {
        const DemucsAudio& stem = result.stems.at(name);
        EXPECT_EQ(stem.channels, 2);
        EXPECT_EQ(stem.sampleRate, 44100);
        EXPECT_EQ(stem.frameCount(), frames);
        bool finite = true;
        double energy = 0.0;
        for (float v : stem.channelMajorSamples) {
            finite = finite && std::isfinite(v);
            energy += static_cast<double>(v) * v;
        }
        EXPECT_TRUE(finite) << name;
        EXPECT_GT(energy, 0.0) << name;
    }
    EXPECT_EQ(run.progress.back().stage, "Complete");

    // The same parameters give the same stems on the caller's thread.
    EXPECT_EQ(separator->separateFile(root / "song.wav").stems, result.stems);

    // Written as 16-bit WAV files and read back: same length, same audio within one step.
    for (const auto& [name, stem] : result.stems) {
        const auto path = root / "Stems" / (name + ".wav");
        std::filesystem::create_directories(path.parent_path());
        AudioIO::writeWAV(stem, path, WAVBitDepth::int16);
        const DemucsAudio back = AudioIO::read(path);
        ASSERT_EQ(back.channels, 2) << name;
        ASSERT_EQ(back.frameCount(), frames) << name;
        for (std::size_t i = 0; i < back.channelMajorSamples.size(); ++i) {
            const float expected = AudioIO::limitSample(stem.channelMajorSamples[i]);
            ASSERT_NEAR(back.channelMajorSamples[i], expected, 1.0 / 32768.0 + 1e-6) << name << " " << i;
        }
    }
}

}  // namespace
}  // namespace ostinel
