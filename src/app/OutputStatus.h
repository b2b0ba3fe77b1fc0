#pragma once
// What the window says about a silent start. An engine whose output did not start shows
// "No audio output: <reason>"; the null device chosen because the machine has no sound system
// shows "Playing silently (no output device)". The null device asked for on purpose
// (OSTINEL_AUDIO_OUTPUT=null) and a working output show nothing. An output that went while
// running (the sound server went away) shows "Audio output lost: <reason>. ..." until it is back.

#include <QString>

#include <optional>
#include <string>

namespace ostinel {
class AudioEngine;
}

namespace ostinel::ui {

std::optional<QString> outputStatusNotice(const std::optional<QString>& startError, const std::string& deviceName,
                                          bool nullDeviceRequested,
                                          const std::optional<QString>& lostReason = std::nullopt);
/// The notice for a running engine, with the request read from the environment.
std::optional<QString> outputStatusNotice(AudioEngine& engine);

}  // namespace ostinel::ui
