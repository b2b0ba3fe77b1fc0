#include "ui/waveform/WaveformSection.h"

#include "audio/AudioEngine.h"
#include "audio/ConsoleFormat.h"
#include "ui/common/Identifiers.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"
#include "ui/waveform/WaveformLoader.h"
#include "ui/waveform/WaveformView.h"

#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

/// The loading placeholder: the background colour in a rounded rectangle with an indeterminate
/// spinner in its middle. Its timer runs only while it is shown.
class WaveformSpinner : public QWidget {
public:
    explicit WaveformSpinner(QWidget* parent) : QWidget(parent) {
        setIdentifier(this, QStringLiteral("waveformLoading"));
        setFocusPolicy(Qt::NoFocus);
        timer_.setInterval(50);
        connect(&timer_, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 30) % 360;
            update();
        });
    }

protected:
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(clip, Theme::color(ThemeToken::Background));
        // Twelve spokes fading behind the leading one, at 1.5 times the usual 20 px.
        const QPointF centre = QRectF(rect()).center();
        painter.translate(centre);
        painter.rotate(angle_);
        for (int i = 0; i < 12; ++i) {
            const qreal opacity = 0.15 + 0.85 * (12 - i) / 12.0;
            painter.setPen(QPen(Theme::color(ThemeToken::SecondaryText, opacity), 3.0, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(0, -8), QPointF(0, -15));
            painter.rotate(-30);
        }
    }

private:
    QTimer timer_;
    int angle_ = 0;
};

namespace {

/// "Couldn't draw the waveform", on the background colour.
class WaveformFailure : public QWidget {
public:
    explicit WaveformFailure(QWidget* parent) : QWidget(parent) {
        setIdentifier(this, QStringLiteral("waveformError"));
        setFocusPolicy(Qt::NoFocus);
        setReadableDescription(this, text());
    }
    static QString text() { return QStringLiteral("Couldn't draw the waveform"); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(clip, Theme::color(ThemeToken::Background));
        painter.setFont(Typography::font(TextStyle::Callout));
        painter.setPen(Theme::color(ThemeToken::SecondaryText));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

}  // namespace

WaveformSection::WaveformSection(AudioEngine& engine, QWidget* parent) : QWidget(parent), engine_(engine) {
    setIdentifier(this, QStringLiteral("waveformSection"));
    setFocusPolicy(Qt::NoFocus);
    // A large window's room goes to the waveform first (the player's layout gives it the pane's
    // spare height up to the largest), where the detail of a song shows.
    setMinimumHeight(sectionHeight);
    setMaximumHeight(largestSectionHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    loader_ = new WaveformLoader([this] { return engine_.audioFileURL(); }, this);
    view_ = new WaveformView(this);
    spinner_ = new WaveformSpinner(this);
    empty_ = new QWidget(this);
    empty_->setFocusPolicy(Qt::NoFocus);
    failure_ = new WaveformFailure(this);

    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->addWidget(empty_);
    stack_->addWidget(spinner_);
    stack_->addWidget(view_);
    stack_->addWidget(failure_);
    stack_->setCurrentWidget(empty_);

    connect(loader_, &WaveformLoader::loaded, this, [this](std::shared_ptr<const WaveformData> data) {
        view_->setPeaks(std::move(data));
        setState(State::ready);
    });
    connect(loader_, &WaveformLoader::failed, this, [this](const QString& message) {
        printLine("Failed to calculate waveform: " + message.toStdString());
        view_->setPeaks(nullptr);
        setState(State::failed);
    });

    // The view's edits, applied to the engine.
    connect(view_, &WaveformView::seekRequested, this, [this](double time) {
        // A tap beyond a short song's end (or before its start) goes to the song's edge.
        const double duration = engine_.duration();
        engine_.seek(std::isfinite(duration) && duration > 0.0 ? std::clamp(time, 0.0, duration) : 0.0);
    });
    connect(view_, &WaveformView::loopRegionChangeRequested, this,
            [this](LoopRegion region) { engine_.setLoopRegion(region); });
    connect(view_, &WaveformView::loopEditFinished, this, [this] {
        // Once per edit: the new loop is heard at once, from its start.
        if (engine_.isPlaying()) engine_.play();
    });
    connect(view_, &WaveformView::bpmChangeRequested, this, [this](double bpm) {
        engine_.tempo().setBpm(bpm);
        engine_.syncMetronomeTempo();
    });
    connect(view_, &WaveformView::offsetChangeRequested, this, [this](double offset) {
        engine_.tempo().setOffset(offset);
        engine_.syncMetronomeTempo();
    });
    connect(view_, &WaveformView::markerTapped, this, &WaveformSection::markerTapped);

    // The engine's state, shown. Its signals fire on every write; the view ignores repeats.
    for (auto signal : {&AudioEngine::currentPositionChanged, &AudioEngine::durationChanged,
                        &AudioEngine::loopRegionChanged, &AudioEngine::countInRemainingChanged}) {
        connect(&engine_, signal, this, &WaveformSection::pushTransport);
    }
    TempoDetector& tempo = engine_.tempo();
    connect(&tempo, &TempoDetector::bpmChanged, this, &WaveformSection::pushTransport);
    connect(&tempo, &TempoDetector::offsetChanged, this, &WaveformSection::pushTransport);
    connect(&tempo, &TempoDetector::timeSignatureNumeratorChanged, this, &WaveformSection::pushTransport);
    connect(&engine_, &AudioEngine::audioFileURLChanged, this, &WaveformSection::scheduleFileCheck);
    connect(&engine_, &AudioEngine::loadedTrackRevisionChanged, this, &WaveformSection::scheduleFileCheck);
    connect(Theme::instance(), &Theme::appearanceChanged, this, [this] { update(); view_->update(); });

    pushTransport();
    checkFile();
}

WaveformSection::~WaveformSection() = default;

void WaveformSection::setPatternMarkers(QList<WaveformTagMarker> markers) { view_->setMarkers(std::move(markers)); }

void WaveformSection::setAlignmentMode(bool on) { view_->setAlignmentMode(on); }

void WaveformSection::setInitialZoomRegion(std::optional<std::pair<double, double>> region) {
    view_->setInitialZoomRegion(region);
}

void WaveformSection::pushTransport() {
    WaveformTransport t;
    t.duration = engine_.duration();
    t.currentPosition = engine_.currentPosition();
    t.loopRegion = engine_.loopRegion();
    t.bpm = engine_.tempo().bpm();
    t.beatOffset = engine_.tempo().offset();
    t.beatsPerBar = engine_.tempo().timeSignatureNumerator();
    t.countInRemaining = engine_.countInRemaining();
    view_->setTransport(t);
}

void WaveformSection::scheduleFileCheck() {
    // Loading a file writes several fields in a row; look once they are all written.
    if (fileCheckPending_) return;
    fileCheckPending_ = true;
    QTimer::singleShot(0, this, [this] {
        fileCheckPending_ = false;
        checkFile();
    });
}

void WaveformSection::checkFile() {
    const auto& url = engine_.audioFileURL();
    const std::uint64_t revision = engine_.loadedTrackRevision();
    if (url == shownFile_ && revision == shownRevision_ && state_ != State::empty) return;
    if (!url && !shownFile_ && state_ == State::empty) return;
    shownFile_ = url;
    shownRevision_ = revision;

    // The old song's peaks never stand for the new one.
    view_->setPeaks(nullptr);
    view_->resetViewState();
    if (!url) {
        loader_->clear();
        setState(State::empty);
        return;
    }
    WaveformLoader::Source source;
    source.url = *url;
    // The buffer the engine already decoded for this file; the file is read only without one.
    FilePlayer& player = engine_.filePlayer();
    if (player.audioFileURL == url) source.buffer = player.audioBuffer;
    loader_->start(std::move(source));
    setState(State::loading);
}

void WaveformSection::setState(State state) {
    state_ = state;
    switch (state) {
        case State::empty: stack_->setCurrentWidget(empty_); break;
        case State::loading: stack_->setCurrentWidget(spinner_); break;
        case State::ready: stack_->setCurrentWidget(view_); break;
        case State::failed: stack_->setCurrentWidget(failure_); break;
    }
    emit stateChanged();
}

}  // namespace ostinel::ui
