#pragma once
// Small builders for passes and engines shared by the transcription tests.

#include "transcription/TranscriptionEngine.h"
#include "transcription/TranscriptionTypes.h"

#include <QString>

#include <initializer_list>
#include <utility>
#include <vector>

namespace ostinel::testing {

inline TranscriptionPass makePass(std::vector<double> taps, std::vector<InstrumentEvent> hits = {}) {
    TranscriptionPass pass;
    pass.id = Uuid::random();
    pass.recordedAt = 100.0;
    pass.tapEvents = std::move(taps);
    pass.instrumentEvents = std::move(hits);
    return pass;
}

inline InstrumentEvent hit(DrumVoice voice, double time) { return {time, voice}; }

/// Records one pass on the engine through its key entry point: taps with "j", hits by key.
inline void recordPass(TranscriptionEngine& engine, const std::vector<std::pair<QString, double>>& keys) {
    engine.startRecording();
    for (const auto& [key, time] : keys) engine.handleKey(key, time);
    engine.finishRecording();
}

}  // namespace ostinel::testing
