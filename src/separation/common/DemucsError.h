#pragma once
// The one error type of the separation code (network, runtime, the audio files it reads and
// writes). Each kind carries the message the user sees; `what()` returns it unchanged.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostinel {

class AudioFileError;

class DemucsError : public std::runtime_error {
public:
    enum class Kind {
        unknownModel,
        invalidAudioShape,
        invalidAudioData,
        invalidParameter,
        unsupportedModelBackend,
        audioIO,
        cancelled,
    };

    static DemucsError unknownModel(const std::string& name);
    static DemucsError invalidAudioShape(const std::vector<std::int64_t>& shape);
    static DemucsError invalidAudioData(const std::string& text);
    static DemucsError invalidParameter(const std::string& text);
    static DemucsError unsupportedModelBackend(const std::string& text);
    static DemucsError audioIO(const std::string& text);
    static DemucsError cancelled();
    /// An audio file's error as the separation tells it: the same kind, the same text.
    static DemucsError fromAudioFile(const AudioFileError& error);

    Kind kind() const noexcept { return kind_; }
    /// The carried text (model name, reason), empty for `cancelled` and `invalidAudioShape`.
    const std::string& payload() const noexcept { return payload_; }
    /// The message shown to the user; same as what().
    std::string message() const { return what(); }

private:
    DemucsError(Kind kind, std::string payload, const std::string& message)
        : std::runtime_error(message), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace ostinel
