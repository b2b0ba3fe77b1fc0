#pragma once
// The program's shell on real services: a private data and settings folder per test, the engine
// on the offline device (or a device that cannot start), and small WAV files to load.

#include "app/OstinelApp.h"
#include "platform/AppPaths.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/OfflineOutputDevice.h"
#include "ui/common/DialogService.h"

#include "WavWriter.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace ostinel::testing {

/// A private data root and settings folder for one test.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        AppPaths::setRootForTesting(root_.path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root_.path() + QStringLiteral("/config"));
        QSettings().clear();
        // No real dialog may block a test: answer every one, and keep what was asked.
        ui::DialogService::instance().setResponderForTesting([this](const QString& title) -> QVariant {
            asked_ << title;
            return QVariant();
        });
    }
    void TearDown() override { ui::DialogService::instance().setResponderForTesting({}); }

    QString root() const { return root_.path(); }

    QTemporaryDir root_;
    QStringList asked_;
};

/// Lets the window's layouts run to rest after a resize or a change of what it shows.
inline void settleLayout() {
    for (int i = 0; i < 6; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
}

/// A mono WAV of `seconds` of silence at 8 kHz.
inline std::filesystem::path writeSilentWav(const QString& folder, const char* name, double seconds) {
    const std::filesystem::path path = std::filesystem::path(folder.toStdString()) / name;
    EXPECT_TRUE(writeFloatWav(path, std::vector<float>(static_cast<std::size_t>(seconds * 8000), 0.0f), 1, 8000));
    return path;
}

/// An output device that cannot start, as a missing or busy sound card.
class UnavailableOutputDevice : public AudioOutputDevice {
public:
    std::string name() const override { return "Unavailable output"; }
    AudioFormat format() const override { return AudioFormat(48000.0, 2); }
    std::uint32_t maximumBlockFrames() const override { return 256; }
    void start(AudioRenderer&) override { throw AudioGraphError("Device unavailable (-9985)"); }
    void stop() noexcept override {}
    bool isRunning() const noexcept override { return false; }
};

}  // namespace ostinel::testing
