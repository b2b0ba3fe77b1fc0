#pragma once
// Real services for the player pane's tests: an engine on an offline device (nothing plays
// unless the test pulls frames), a library and pattern store in the test's private data folder,
// the stem jobs, and a short WAV song added to the library and loaded.

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "platform/audio/AudioIO.h"
#include "platform/audio/OfflineOutputDevice.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"
#include "ui/common/AppServices.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

namespace ostinel::testing {

/// `seconds` of a quiet 440 Hz stereo tone at 48 kHz, written as a WAV file in `dir`.
inline std::filesystem::path writeTone(const QTemporaryDir& dir, const char* name, double seconds) {
    const auto frames = static_cast<std::int64_t>(seconds * 48000);
    std::vector<float> samples(static_cast<std::size_t>(frames * 2));
    for (std::int64_t i = 0; i < frames; ++i) {
        const float s = 0.1f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / 48000.0));
        samples[static_cast<std::size_t>(i)] = s;
        samples[static_cast<std::size_t>(frames + i)] = s;
    }
    const auto path = std::filesystem::path(dir.path().toStdString()) / name;
    AudioIO::writeWAV(DecodedAudio::make(std::move(samples), 2, 48000), path, WAVBitDepth::int16);
    return path;
}

struct PlayerServices {
    QTemporaryDir dir;
    OfflineOutputDevice* device = nullptr;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<Library> library;
    std::unique_ptr<PatternStore> patterns;
    std::unique_ptr<StemJobs> stemJobs;
    std::unique_ptr<ui::AppServices> services;

    PlayerServices() {
        // Every test starts from an empty library.
        QFile::remove(Library().savePath());
        auto owned = std::make_unique<OfflineOutputDevice>(AudioFormat(48000.0, 2), 256);
        device = owned.get();
        engine = std::make_unique<AudioEngine>(AudioEngine::InstalledModelsQuery{}, std::move(owned));
        library = std::make_unique<Library>();
        patterns = std::make_unique<PatternStore>();
        stemJobs = std::make_unique<StemJobs>(*engine);
        services = std::make_unique<ui::AppServices>(ui::AppServices{*engine, *library, *patterns, *stemJobs});
    }

    /// Adds a song of `seconds` to the library and returns its id (the file is not loaded).
    QUuid addSong(const char* name, double seconds) {
        const auto path = writeTone(dir, name, seconds);
        const auto id = library->addSong(QString::fromStdString(path.string()), seconds);
        EXPECT_TRUE(id.has_value());
        return id.value_or(QUuid());
    }

    /// Loads the song's file into the engine.
    void load(const char* name) {
        engine->loadFile(std::filesystem::path(dir.path().toStdString()) / name);
        // The offline device renders only when pulled; play needs one rendered block to plan from.
        device->render(512);
    }

    const Song* song(const QUuid& id) const {
        for (const Song& s : library->songs()) {
            if (s.id == id) return &s;
        }
        return nullptr;
    }
};

}  // namespace ostinel::testing
