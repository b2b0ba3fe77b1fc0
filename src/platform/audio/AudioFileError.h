#pragma once
// Why an audio file could not be read or written, or why samples are not audio. Each kind
// carries the message the user sees; `what()` returns it unchanged.

#include <stdexcept>
#include <string>

namespace ostinel {

class AudioFileError : public std::runtime_error {
public:
    enum class Kind {
        invalidAudioData,
        audioIO,
        cancelled,
    };

    static AudioFileError invalidAudioData(const std::string& text);
    static AudioFileError audioIO(const std::string& text);
    /// A read given up because its caller asked to stop.
    static AudioFileError cancelled();

    Kind kind() const noexcept { return kind_; }
    /// The carried reason, empty for `cancelled`.
    const std::string& payload() const noexcept { return payload_; }
    /// The message shown to the user; same as what().
    std::string message() const { return what(); }

private:
    AudioFileError(Kind kind, std::string payload, const std::string& message)
        : std::runtime_error(message), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace ostinel
