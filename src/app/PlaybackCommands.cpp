/*
 * Playback menu commands as single engine calls, each clamping the new value into its range first.
 */
#include "app/PlaybackCommands.h"

#include "audio/AudioEngine.h"

#include <algorithm>
#include <cmath>

namespace ostinel::ui::playback {

void seekBackward(AudioEngine& engine) { engine.seek(std::max(engine.currentPosition() - seekStep, 0.0)); }

void seekForward(AudioEngine& engine) {
    engine.seek(std::min(engine.currentPosition() + seekStep, engine.duration()));
}

void toggleLoop(AudioEngine& engine) {
    const double duration = engine.duration();
    // The negated comparison also rejects NaN; a 200 s song loops 50 s to 150 s.
    if (!(duration > 0.0) || !std::isfinite(duration)) return;
    if (engine.loopRegion()) {
        engine.setLoopRegion(std::nullopt);
    } else {
        engine.setLoopRegion(LoopRegion{0.25 * duration, 0.75 * duration});
    }
    // play is called again only while already playing; a paused engine stays paused.
    if (engine.isPlaying()) engine.play();
}

// For example, 1.97 + 0.05 = 2.02 is capped to 2.0.
void speedUp(AudioEngine& engine) { engine.setPlaybackSpeed(std::min(engine.playbackSpeed() + speedStep, maximumSpeed)); }

void speedDown(AudioEngine& engine) {
    engine.setPlaybackSpeed(std::max(engine.playbackSpeed() - speedStep, minimumSpeed));
}

void resetSpeed(AudioEngine& engine) { engine.setPlaybackSpeed(1.0); }

}  // namespace ostinel::ui::playback
