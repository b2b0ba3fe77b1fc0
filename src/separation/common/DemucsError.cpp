/*
 * Builds each DemucsError from a kind, a payload and the user's message, which mostly puts a fixed
 * label before the payload. `fromAudioFile` maps audio-file errors onto the matching kinds.
 */
#include "separation/common/DemucsError.h"

#include "platform/audio/AudioFileError.h"

namespace ostinel {

DemucsError DemucsError::unknownModel(const std::string& name) {
    return {Kind::unknownModel, name, "Unknown model '" + name + "'."};
}

// A shape {2, 44100} becomes "[2, 44100]" and an empty shape becomes "[]". This text goes into
// both the payload and the message.
DemucsError DemucsError::invalidAudioShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    text += "]";
    return {Kind::invalidAudioShape, text, "Expected audio tensor shape [channels, time], got " + text + "."};
}

DemucsError DemucsError::invalidAudioData(const std::string& text) {
    return {Kind::invalidAudioData, text, "Invalid audio data: " + text};
}

DemucsError DemucsError::invalidParameter(const std::string& text) {
    return {Kind::invalidParameter, text, "Invalid separation parameter: " + text};
}

DemucsError DemucsError::unsupportedModelBackend(const std::string& text) {
    return {Kind::unsupportedModelBackend, text, "Unsupported model backend: " + text};
}

DemucsError DemucsError::audioIO(const std::string& text) {
    return {Kind::audioIO, text, "Audio I/O error: " + text};
}

// No payload, only the fixed message.
DemucsError DemucsError::cancelled() { return {Kind::cancelled, {}, "Separation was cancelled."}; }

DemucsError DemucsError::fromAudioFile(const AudioFileError& error) {
    switch (error.kind()) {
    case AudioFileError::Kind::invalidAudioData: return invalidAudioData(error.payload());
    case AudioFileError::Kind::cancelled: return cancelled();
    // audioIO leaves the switch, and the return below handles it together with any value no case
    // matches.
    case AudioFileError::Kind::audioIO: break;
    }
    return audioIO(error.payload());
}

}  // namespace ostinel
