/*
 * Checks the small records around Demucs separation: validation of raw audio, the user-facing text
 * of each error factory, how an audio file error is turned into a separation error, and when a
 * cancellation check throws. Each test builds its values directly and compares the error kind and
 * the exact message.
 */
#include "platform/audio/AudioFileError.h"
#include "separation/common/DemucsAudio.h"
#include "separation/common/DemucsError.h"
#include "separation/common/SeparationMonitor.h"

#include <gtest/gtest.h>

using namespace ostinel;

// The cases pin the order of the checks. Channels are checked first, even with no samples or a
// zero rate. The rate comes next, and divisibility comes last, so 3 samples over 2 channels at
// 44100 fails only that final rule.
TEST(DemucsAudio, ValidatesInOrder) {
    struct Case { std::size_t samples; std::int64_t channels, rate; const char* message; };
    const Case cases[] = {
        {0, 0, 44100, "Invalid audio data: channels must be > 0"},
        {4, 0, 0, "Invalid audio data: channels must be > 0"},
        {4, 2, 0, "Invalid audio data: sampleRate must be > 0"},
        {3, 2, 44100, "Invalid audio data: channelMajor.count must be divisible by channels"},
    };
    for (const auto& c : cases) {
        try {
            makeDemucsAudio(std::vector<float>(c.samples), c.channels, c.rate);
            // Reached only when makeDemucsAudio returns instead of throwing; the message names the
            // failure that was expected.
            ADD_FAILURE() << c.message;
        } catch (const DemucsError& e) {
            EXPECT_EQ(e.kind(), DemucsError::Kind::invalidAudioData);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Empty data is accepted when channels and rate are valid, giving 0 frames; 6 samples over 2
    // channels give 3 frames.
    EXPECT_EQ(makeDemucsAudio({}, 2, 44100).frameCount(), 0);
    EXPECT_EQ(makeDemucsAudio(std::vector<float>(6), 2, 44100).frameCount(), 3);
}

TEST(DemucsError, MessagesAreTheUsersTexts) {
    EXPECT_STREQ(DemucsError::unknownModel("x").what(), "Unknown model 'x'.");
    EXPECT_STREQ(DemucsError::invalidAudioShape({1, 2, 44100}).what(),
                 "Expected audio tensor shape [channels, time], got [1, 2, 44100].");
    EXPECT_STREQ(DemucsError::invalidParameter("p").what(), "Invalid separation parameter: p");
    EXPECT_STREQ(DemucsError::unsupportedModelBackend("b").what(), "Unsupported model backend: b");
    EXPECT_STREQ(DemucsError::audioIO("io").what(), "Audio I/O error: io");
    EXPECT_STREQ(DemucsError::cancelled().what(), "Separation was cancelled.");
}

// Each audio file error keeps its kind, and its text becomes the matching DemucsError message,
// prefix included.
TEST(DemucsError, TellsAnAudioFileErrorWithItsKindAndText) {
    struct Case { AudioFileError error; DemucsError::Kind kind; const char* message; };
    const Case cases[] = {
        {AudioFileError::audioIO("No such file or directory"), DemucsError::Kind::audioIO,
         "Audio I/O error: No such file or directory"},
        {AudioFileError::invalidAudioData("channels must be > 0"), DemucsError::Kind::invalidAudioData,
         "Invalid audio data: channels must be > 0"},
        {AudioFileError::cancelled(), DemucsError::Kind::cancelled, "Separation was cancelled."},
    };
    for (const auto& c : cases) {
        const DemucsError told = DemucsError::fromAudioFile(c.error);
        EXPECT_EQ(told.kind(), c.kind) << c.message;
        EXPECT_STREQ(told.what(), c.message);
    }
}

// None of these throw: an absent monitor, a monitor without a token, or a token that is not yet
// cancelled. Only cancel() makes checkCancelled throw.
TEST(SeparationMonitor, ChecksOnlyWhenATokenIsSet) {
    std::optional<SeparationMonitor> none;
    EXPECT_NO_THROW(checkCancellation(none));
    SeparationMonitor monitor;
    EXPECT_NO_THROW(monitor.checkCancelled());
    monitor.cancelToken = std::make_shared<DemucsCancelToken>();
    EXPECT_NO_THROW(monitor.checkCancelled());
    monitor.cancelToken->cancel();
    EXPECT_THROW(monitor.checkCancelled(), DemucsError);
}
