#pragma once
// The player pane's waveform section: the waveform view with its overview strip, tied to the
// audio engine. It loads the peaks itself whenever the engine's file changes (on a worker, from
// the engine's decoded buffer), shows a spinner while they load and "Couldn't draw the
// waveform" when they cannot be made (the transport keeps working), and applies its own edits to
// the engine: seek, loop region (restarting playback once when a loop edit ends while playing),
// tempo and beat offset (re-synced to the metronome at once).
//
//     auto* section = new WaveformSection(engine, pane);
//     section->setPatternMarkers(markers);
//     connect(section, &WaveformSection::markerTapped, window, &Window::openPattern);
//
// Main thread only. Takes no keyboard focus.

#include "ui/waveform/WaveformTagMarker.h"

#include <QList>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

class QStackedLayout;
class QLabel;

namespace ostinel {
class AudioEngine;
}

namespace ostinel::ui {

class WaveformLoader;
class WaveformView;
class WaveformSpinner;

class WaveformSection : public QWidget {
    Q_OBJECT

public:
    /// Its height in a window of usual size; a taller pane gives it more, up to the largest.
    static constexpr int sectionHeight = 260;
    static constexpr int largestSectionHeight = 560;

    enum class State { empty, loading, ready, failed };

    explicit WaveformSection(AudioEngine& engine, QWidget* parent = nullptr);
    ~WaveformSection() override;

    void setPatternMarkers(QList<WaveformTagMarker> markers);
    void setAlignmentMode(bool on);
    void setInitialZoomRegion(std::optional<std::pair<double, double>> region);

    State state() const { return state_; }
    WaveformView* view() const { return view_; }
    WaveformLoader* loader() const { return loader_; }

signals:
    void markerTapped(const ostinel::ui::WaveformTagMarker& marker);
    void stateChanged();

private:
    void scheduleFileCheck();
    void checkFile();
    void pushTransport();
    void setState(State state);

    AudioEngine& engine_;
    WaveformLoader* loader_ = nullptr;
    WaveformView* view_ = nullptr;
    WaveformSpinner* spinner_ = nullptr;
    QWidget* empty_ = nullptr;
    QWidget* failure_ = nullptr;
    QStackedLayout* stack_ = nullptr;
    State state_ = State::empty;
    bool fileCheckPending_ = false;
    std::optional<std::filesystem::path> shownFile_;
    std::uint64_t shownRevision_ = 0;
};

}  // namespace ostinel::ui
