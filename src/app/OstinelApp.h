#pragma once
// The program: the services it owns for the whole run and its main window.
//
// Order: the audio engine first (it starts the output), then the library and the pattern store
// (they read their files), then the stem jobs (they drive the engine, so they come after it and
// go before it), then the updater; the window is made last and destroyed first, so every view
// lets go of the services before they end.

#include "app/MainWindow.h"
#include "app/Updater.h"
#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"
#include "ui/common/AppServices.h"

#include <memory>

namespace ostinel {
class AudioOutputDevice;
}

namespace ostinel::ui {

class OstinelApp {
public:
    /// `device`: where the audio goes (none: the default output).
    explicit OstinelApp(std::unique_ptr<AudioOutputDevice> device = nullptr);
    ~OstinelApp();

    AudioEngine& engine() { return engine_; }
    Library& library() { return library_; }
    PatternStore& patternStore() { return patternStore_; }
    StemJobs& stemJobs() { return stemJobs_; }
    Updater& updater() { return *updater_; }
    bool isUpdaterConfigured() const { return updaterConfigured_; }
    AppServices& services() { return services_; }
    MainWindow& mainWindow() { return *window_; }

    /// Shows the main window, centred on the primary screen.
    void show();

private:
    AudioEngine engine_;
    Library library_;
    PatternStore patternStore_;
    StemJobs stemJobs_;
    bool updaterConfigured_;
    std::unique_ptr<Updater> updater_;
    AppServices services_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace ostinel::ui
