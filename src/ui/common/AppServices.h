#pragma once
// The long-lived services the program owns for the whole run, handed to the window and the
// views by reference.

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"

namespace ostinel::ui {

struct AppServices {
    AudioEngine& engine;
    Library& library;
    PatternStore& patternStore;
    StemJobs& stemJobs;
};

}  // namespace ostinel::ui
