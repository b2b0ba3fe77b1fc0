#pragma once
// The program's shell on real services: a private data and settings folder per test, the engine
// on the offline device (or a device that cannot start), and small WAV files to load.

#include "app/OstinelApp.h"
#include "platform/AppPaths.h"
#include "platform/audio/AudioGraph.h"
#include "platform/audio/OfflineOutputDevice.h"
#include "ui/common/DialogService.h"

#include <QFile>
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

/// A 16-bit mono WAV of `seconds` of silence at 8 kHz.
inline std::filesystem::path writeSilentWav(const QString& folder, const char* name, double seconds) {
    const std::uint32_t rate = 8000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    const std::uint32_t dataBytes = frames * 2u;
    std::vector<char> bytes;
    auto put = [&bytes](const void* data, std::size_t size) {
        bytes.insert(bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
    };
    auto put32 = [&](std::uint32_t v) { put(&v, 4); };
    auto put16 = [&](std::uint16_t v) { put(&v, 2); };
    put("RIFF", 4);
    put32(36 + dataBytes);
    put("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    put32(rate * 2u);
    put16(2);
    put16(16);
    put("data", 4);
    put32(dataBytes);
    bytes.resize(bytes.size() + dataBytes, 0);
    const QString path = folder + QLatin1Char('/') + QLatin1String(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return std::filesystem::path(path.toStdString());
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
