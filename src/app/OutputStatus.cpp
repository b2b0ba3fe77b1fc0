/*
 * Turns the engine's start error, device name, environment request and lost reason into at most
 * one notice line; the engine overload reads these and passes them to the pure overload, which
 * decides.
 */
#include "app/OutputStatus.h"

#include "audio/AudioEngine.h"

namespace ostinel::ui {

std::optional<QString> outputStatusNotice(const std::optional<QString>& startError, const std::string& deviceName,
                                          bool nullDeviceRequested, const std::optional<QString>& lostReason) {
    // A lost output is told only when the start worked; an engine that never started keeps showing
    // its start error.
    if (lostReason && !startError) {
        const QString reason = lostReason->trimmed();
        return QStringLiteral("Audio output lost: ") + (reason.isEmpty() ? QStringLiteral("unknown error") : reason) +
               QStringLiteral(". Playback goes on when it is back.");
    }
    if (startError) {
        const QString reason = startError->trimmed();
        return QStringLiteral("No audio output: ") + (reason.isEmpty() ? QStringLiteral("unknown error") : reason);
    }
    // The null output without OSTINEL_AUDIO_OUTPUT=null set means no device was available.
    if (deviceName == "Null output" && !nullDeviceRequested) return QStringLiteral("Playing silently (no output device)");
    return std::nullopt;
}

std::optional<QString> outputStatusNotice(AudioEngine& engine) {
    const bool requested = qEnvironmentVariable("OSTINEL_AUDIO_OUTPUT") == QLatin1String("null");
    return outputStatusNotice(engine.outputStartError(), engine.engine().device().name(), requested,
                              engine.outputLostReason());
}

}  // namespace ostinel::ui
