/*
 * Builds each AudioFileError kind, prefixing the carried text with a fixed label to form the
 * user's message; cancelled carries an empty payload.
 */
#include "platform/audio/AudioFileError.h"

namespace ostinel {

AudioFileError AudioFileError::invalidAudioData(const std::string& text) {
    return {Kind::invalidAudioData, text, "Invalid audio data: " + text};
}

AudioFileError AudioFileError::audioIO(const std::string& text) {
    return {Kind::audioIO, text, "Audio I/O error: " + text};
}

AudioFileError AudioFileError::cancelled() { return {Kind::cancelled, {}, "Reading the audio file was cancelled."}; }

}  // namespace ostinel
