#pragma once
// The engine on the real output path: a private sound server, our PulseAudio device on it and an
// engine playing through that device. Tests record what the sink heard (`Recorder`). Skipped where
// no server can be started.

#include "EngineTestSupport.h"
#include "SoundServer.h"

#include "platform/audio/PulseAudioOutputDevice.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace ostinel::testing {

class HeardEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        server_ = std::make_unique<SoundServer>();
        if (server_->isRunning() && sinkRate() != SoundServer::sampleRate) {
            server_->kill();
            server_->start(sinkRate());
        }
        if (!server_->isRunning()) GTEST_SKIP() << "No PulseAudio server could be started: " << server_->error();
        server_->useForOutput();
        auto device = PulseAudioOutputDevice::openDefault();
        ASSERT_NE(device, nullptr) << "the private server did not answer the output";
        device_ = device.get();
        engine_ = std::make_unique<AudioEngine>(AudioEngine::InstalledModelsQuery{}, std::move(device));
        ASSERT_FALSE(engine_->outputStartError().has_value());
    }
    void TearDown() override {
        engine_.reset();
        server_.reset();
    }
    /// The rate the server's sink runs at (the recorder hears it at SoundServer::sampleRate).
    virtual int sinkRate() const { return SoundServer::sampleRate; }
    /// True when SetUp gave a running engine (not skipped, nothing failed).
    bool ready() const { return engine_ && !IsSkipped() && !HasFatalFailure(); }

    QTemporaryDir dir_;
    std::unique_ptr<SoundServer> server_;
    PulseAudioOutputDevice* device_ = nullptr;
    std::unique_ptr<AudioEngine> engine_;
};

}  // namespace ostinel::testing
