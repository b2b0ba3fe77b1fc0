// The widget itself, offscreen: its pixels (the played part in the accent colour up to the
// cursor), a click that seeks the engine, and the wheel: panning, holding following off for a
// moment, and Ctrl+wheel zooming about the playhead; the hints over beats and in Align mode,
// which says to zoom in while beats are too close to grab.

#include "ui/waveform/WaveformOverviewStrip.h"
#include "ui/waveform/WaveformPainters.h"
#include "ui/waveform/WaveformSection.h"
#include "ui/waveform/WaveformView.h"

#include "ui/common/Theme.h"

#include "../../audio/EngineTestSupport.h"

#include <QDir>
#include <QPaintEvent>
#include <QRegion>
#include <QScreen>
#include <QSignalSpy>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cmath>

using namespace ostinel;
using namespace ostinel::ui;

namespace {

// A song (10 s unless told) whose every bin spans -0.8...0.8.
std::shared_ptr<const WaveformData> loudSong(double seconds = 10) {
    auto data = std::make_shared<WaveformData>();
    data->peaks.resize(std::size_t(400 * seconds));
    for (std::size_t i = 0; i < data->peaks.size(); i += 2) {
        data->peaks[i] = -0.8f;
        data->peaks[i + 1] = 0.8f;
    }
    data->sampleRate = 48000;
    data->channels = 1;
    return data;
}

WaveformTransport tenSeconds(double position) {
    WaveformTransport t;
    t.duration = 10;
    t.currentPosition = position;
    return t;
}

void sendWheel(QWidget* widget, QPointF at, QPoint angle, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
               Qt::ScrollPhase phase = Qt::NoScrollPhase) {
    QWheelEvent wheel(at, widget->mapToGlobal(at), QPoint(), angle, Qt::NoButton, modifiers, phase, false);
    QApplication::sendEvent(widget, &wheel);
}

}  // namespace

TEST(WaveformView, PlayedPartIsDrawnInTheAccentColourUpToTheCursor) {
    WaveformView view;
    view.resize(302, 200);  // 100 dense bars, 3 px apart
    view.setPeaks(loudSong());
    view.setTransport(tenSeconds(5.0));  // cursor at x = 151
    const QImage image = view.grab().toImage();

    const int y = int(view.mainAreaRect().top() + WaveformFrame::bandTop + 45);  // middle of the band
    const QRgb accent = Theme::color(ThemeToken::Accent).rgb();
    const QRgb highlight = Theme::color(ThemeToken::Highlight).rgb();
    for (int c : {0, 10, 30, 49}) EXPECT_EQ(image.pixel(3 * c, y), accent) << "played bar " << c;
    for (int c : {51, 70, 99}) {
        const QColor pixel = image.pixelColor(3 * c, y);
        EXPECT_NE(pixel.rgb(), accent) << "unplayed bar " << c;
        EXPECT_NE(pixel.rgb(), image.pixel(3 * c + 2, y)) << "a bar differs from the gap beside it " << c;
    }
    EXPECT_EQ(image.pixel(151, y), highlight);  // the cursor
    EXPECT_NE(image.pixel(3 * 10 + 2, y), accent);  // gaps between bars stay empty
    // What the time row shows is published for assistive technology and the geometry dump.
    EXPECT_EQ(view.property("text").toString(), QString::fromUtf8("0:00 – 0:10"));
    // A reader is told the same, and where the grid's first beat lies; the loop once there is one.
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Waveform"));
    EXPECT_EQ(view.accessibleDescription(), view.property("text").toString() + QStringLiteral("; first beat at 0:00"));
    WaveformTransport looped = tenSeconds(5.0);
    looped.loopRegion = LoopRegion{2.0, 4.0};
    looped.beatOffset = 0.5;
    view.setTransport(looped);
    view.grab();
    EXPECT_EQ(view.accessibleDescription(),
              QString::fromUtf8("0:00 – 0:10; loop 0:02 to 0:04; first beat at ") + WaveformPainters::timeLabel(0.5));
}

TEST(WaveformView, AnAreaWithoutWidthOrSongPaintsAndHitsNothing) {
    WaveformView zeroSize;
    zeroSize.resize(0, 0);
    zeroSize.setPeaks(loudSong());
    zeroSize.setTransport(tenSeconds(5));
    EXPECT_FALSE(zeroSize.geometry().isDrawable());
    (void)zeroSize.grab();

    WaveformView noSong;  // peaks but a duration of 0
    noSong.resize(300, 200);
    noSong.setPeaks(loudSong());
    QSignalSpy seeks(&noSong, &WaveformView::seekRequested);
    (void)noSong.grab();
    QTest::mouseClick(&noSong, Qt::LeftButton, Qt::NoModifier, noSong.mainAreaRect().center().toPoint());
    EXPECT_EQ(seeks.count(), 0);
}

// A two-hour song zoomed in six steps, its viewport grabbed where it is drawn and dragged on the
// strip past one end and back, three times: every drag moves the window, stops it at the song's
// ends, and keeps its length.
TEST(WaveformView, OverviewDragsMoveTheWindowAndKeepItsLength) {
    constexpr double song = 7200;
    WaveformView view;
    view.setFollowAnimated(false);
    view.resize(900, 260);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setPeaks(loudSong(song));
    WaveformTransport transport;
    transport.duration = song;
    transport.currentPosition = 60;
    view.setTransport(transport);
    for (int i = 0; i < 6; ++i) view.zoomIn();
    const double length = view.geometry().visibleDuration();
    ASSERT_NEAR(length, song / 64, 1e-6);

    auto* strip = view.findChild<WaveformOverviewStrip*>();
    ASSERT_NE(strip, nullptr);
    ASSERT_EQ(strip->width(), 900);
    const auto send = [strip](QEvent::Type type, double x, Qt::MouseButtons buttons) {
        const QPointF at(x, strip->height() / 2.0);
        QMouseEvent event(type, at, strip->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                          buttons, Qt::NoModifier);
        QApplication::sendEvent(strip, &event);
    };
    for (int pass = 0; pass < 6; ++pass) {
        const auto frame = WaveformOverview::viewport(view.geometry(), transport.currentPosition);
        const bool towardsTheEnd = pass % 2 == 0;
        const double from = frame.drawnStart + frame.drawnWidth / 2;
        const double to = towardsTheEnd ? strip->width() + 30.0 : -30.0;
        send(QEvent::MouseButtonPress, from, Qt::LeftButton);
        for (int step = 1; step <= 40; ++step) send(QEvent::MouseMove, from + (to - from) * step / 40, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, to, Qt::NoButton);

        const std::string what = "drag " + std::to_string(pass + 1);
        EXPECT_NEAR(view.geometry().visibleDuration(), length, 1e-6) << what;
        EXPECT_NEAR(view.geometry().visibleStart(), towardsTheEnd ? song - length : 0.0, 1e-6) << what;
    }
}

TEST(WaveformView, AClickSeeksTheEngine) {
    QTemporaryDir dir;
    const auto path = ostinel::testing::writeWav(
        dir, "song.wav", ostinel::testing::makeAudio(48000 * 10, 1, 48000, [](auto, auto) { return 0.2f; }));
    ostinel::testing::OfflineEngine offline;
    WaveformSection section(*offline.engine);
    section.resize(1000, WaveformSection::sectionHeight);
    section.show();
    offline.engine->loadFile(path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return section.state() == WaveformSection::State::ready; }, 5000));
    WaveformView* view = section.view();
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(250, int(view->mainAreaRect().center().y())));
    EXPECT_DOUBLE_EQ(offline.engine->currentPosition(), 2.5);
    EXPECT_FALSE(offline.engine->loopRegion());  // a click never touches the loop
    EXPECT_EQ(view->focusPolicy(), Qt::NoFocus);
}

TEST(WaveformView, WheelPansAndHoldsFollowingOffForAMoment) {
    WaveformView view;
    view.setFollowAnimated(false);
    view.resize(1000, 260);
    view.setPeaks(loudSong());
    view.setTransport(tenSeconds(1.0));
    view.setZoom(WaveformZoom{4, 0, 1});  // window 0...2.5 s
    const QPointF inArea = view.mainAreaRect().center();

    sendWheel(&view, inArea, QPoint(0, -120));  // one notch down: later times
    EXPECT_NEAR(view.zoom().scrollOffset, 48.0 / 1000 * 2.5, 1e-12);
    EXPECT_TRUE(view.isPanning());

    // While held, a playhead outside the window does not pull the window back.
    sendWheel(&view, inArea, QPoint(0, -120 * 20));
    const double panned = view.zoom().scrollOffset;
    view.setTransport(tenSeconds(1.01));
    EXPECT_EQ(view.zoom().scrollOffset, panned);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isPanning(); }, 5000));
    view.setTransport(tenSeconds(1.02));
    EXPECT_NEAR(view.zoom().scrollOffset, 1.02 - 0.25, 1e-12);  // back to the playhead

    // Phases, where the platform gives them, decide instead of the timer.
    sendWheel(&view, inArea, QPoint(0, -120), Qt::NoModifier, Qt::ScrollBegin);
    EXPECT_TRUE(view.isPanning());
    sendWheel(&view, inArea, QPoint(0, 0), Qt::NoModifier, Qt::ScrollEnd);
    EXPECT_FALSE(view.isPanning());

    // Over the overview strip the wheel does nothing to the waveform.
    const WaveformZoom before = view.zoom();
    sendWheel(&view, QPointF(view.overviewRect().center()), QPoint(0, -120));
    EXPECT_EQ(view.zoom(), before);
}

TEST(WaveformView, CtrlWheelZoomsAroundThePlayhead) {
    WaveformView view;
    view.resize(1000, 260);
    view.setPeaks(loudSong());
    view.setTransport(tenSeconds(3.0));
    const double x = view.geometry().xPosition(3.0);
    for (int notch = 0; notch < 6; ++notch) sendWheel(&view, view.mainAreaRect().center(), QPoint(0, 120), Qt::ControlModifier);
    EXPECT_NEAR(view.geometry().effectiveZoom(), std::pow(1.25, 6), 1e-9);
    EXPECT_NEAR(view.geometry().xPosition(3.0), x, 1e-6);
    for (int notch = 0; notch < 30; ++notch) sendWheel(&view, view.mainAreaRect().center(), QPoint(0, -120), Qt::ControlModifier);
    EXPECT_EQ(view.geometry().effectiveZoom(), 1.0);
}

TEST(WaveformView, TheHintOverABeatNamesBothModifiersThatGrabIt) {
    WaveformView view;
    view.resize(1000, 260);
    view.setPeaks(loudSong());
    WaveformTransport transport = tenSeconds(0.0);
    transport.bpm = 120;  // a beat every 50 px
    view.setTransport(transport);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const double beat = view.mainAreaRect().width() / 20;
    const auto hintAt = [&](double beats) {
        const QPoint at(int(view.mainAreaRect().left() + beats * beat), int(view.mainAreaRect().center().y()));
        QHelpEvent help(QEvent::ToolTip, at, view.mapToGlobal(at));
        QApplication::sendEvent(&view, &help);
        return help.isAccepted() ? QToolTip::text() : QString();  // ignored: no hint there
    };
    const QString onBeat = hintAt(2);
    EXPECT_TRUE(onBeat.contains("Alt") && onBeat.contains("Super")) << onBeat.toStdString();
    // Away from every beat: how to seek, loop and zoom, since nothing else on screen says that
    // the waveform zooms.
    const QString away = hintAt(2.5);
    for (const char* named : {"Ctrl+wheel", "Ctrl++", "Ctrl+-", "Ctrl+0", "seek", "loop"}) {
        EXPECT_TRUE(away.contains(QString::fromUtf8(named))) << named << " in " << away.toStdString();
    }
    view.setAlignmentMode(true);
    EXPECT_EQ(hintAt(2.5), QString("Drag beat markers on the waveform. Ctrl-drag stretches BPM."));
    QToolTip::hideText();
}

TEST(WaveformView, WhereBeatsAreTooCloseToGrabTheAlignHintSaysToZoomIn) {
    // A 4-minute song at 100 bpm on 1000 px: 2.5 px per beat at zoom 1, too close to grab.
    WaveformView view;
    view.resize(1000, 260);
    view.setFollowAnimated(false);
    view.setPeaks(loudSong(240));
    WaveformTransport transport;
    transport.duration = 240;
    transport.bpm = 100;
    view.setTransport(transport);
    view.setAlignmentMode(true);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QSignalSpy changes(&view, &WaveformView::zoomToGrabBeatsChanged);
    const double y = view.mainAreaRect().center().y();
    const auto hintAt = [&](int x) {
        const QPoint at(x, int(y));
        QHelpEvent help(QEvent::ToolTip, at, view.mapToGlobal(at));
        QApplication::sendEvent(&view, &help);
        return help.isAccepted() ? QToolTip::text() : QString();
    };
    // Over the bar line of beat 8, where a drag would grab it once beats are 6 px apart.
    const auto cursorOnBar = [&] {
        const double x = view.geometry().xPosition(8 * 0.6);
        QMouseEvent hover(QEvent::MouseMove, QPointF(x, y), view.mapToGlobal(QPointF(x, y)), Qt::NoButton,
                          Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &hover);
        return view.cursor().shape();
    };
    const QString zoomIn = QStringLiteral("Zoom in to drag beat markers (Ctrl+wheel on the waveform).");
    const QString drag = QStringLiteral("Drag beat markers on the waveform. Ctrl-drag stretches BPM.");

    EXPECT_TRUE(view.needsZoomToGrabBeats());
    EXPECT_EQ(hintAt(500).toStdString(), zoomIn.toStdString());
    EXPECT_NE(cursorOnBar(), Qt::SizeHorCursor);
    // Four notches of Ctrl+wheel (zoom 2.44): 6.1 px per beat, the bars can be grabbed.
    for (int notch = 0; notch < 4; ++notch) sendWheel(&view, view.mainAreaRect().center(), QPoint(0, 120), Qt::ControlModifier);
    EXPECT_FALSE(view.needsZoomToGrabBeats());
    EXPECT_EQ(hintAt(500).toStdString(), drag.toStdString());
    EXPECT_EQ(cursorOnBar(), Qt::SizeHorCursor);
    // And back out.
    sendWheel(&view, view.mainAreaRect().center(), QPoint(0, -120), Qt::ControlModifier);
    EXPECT_EQ(hintAt(500).toStdString(), zoomIn.toStdString());
    ASSERT_EQ(changes.size(), 2);
    EXPECT_FALSE(changes[0][0].toBool());
    EXPECT_TRUE(changes[1][0].toBool());
    QToolTip::hideText();
}

// The count-in numeral floats over the cursor; at the song's start the cursor is the area's left
// edge, at its end the right one, and in a short view 60 points above the middle is above the
// area: the numeral is drawn whole all the same, as many accent pixels as in the open.
TEST(WaveformView, TheCountInNumeralIsDrawnWholeAtTheEdges) {
    const QRgb accent = Theme::color(ThemeToken::Accent).rgb();
    const auto numeral = [&](int height, double position) {
        WaveformView view;
        view.resize(600, height);
        WaveformTransport t = tenSeconds(position);
        t.countInRemaining = 2;
        view.setTransport(t);
        const QImage image = view.grab().toImage();
        const QRect area = view.mainAreaRect().toRect();
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) count += image.pixel(x, y) == accent;
        }
        return count;
    };
    const int whole = numeral(400, 5.0);
    ASSERT_GT(whole, 300);
    const struct {
        const char* name;
        int height;
        double position;
    } cases[] = {{"start", 400, 0.0}, {"end", 400, 10.0}, {"short", 200, 5.0}, {"short-start", 200, 0.0}};
    for (const auto& c : cases) {
        EXPECT_NEAR(numeral(c.height, c.position), whole, whole * 0.08) << c.name;
    }
}

namespace {

// Counts the view's paints and keeps the part the latest one exposed.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget& widget) { widget.installEventFilter(this); }
    int paints = 0;
    QRegion exposed;
    QRegion all;  // by every paint since the last clear

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            exposed = static_cast<QPaintEvent*>(event)->region();
            all += exposed;
        }
        return false;
    }
};

// What the screen holds now (the backing store, updated only where the view asked) beside a
// fresh full paint of the same state.
struct ScreenAndFresh {
    QImage screen;
    QImage fresh;
    QRegion exposed;  // by the latest repaint before the fresh one
};

ScreenAndFresh screenAndFresh(WaveformView& view, PaintWatch& watch, int paintsBefore) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return watch.paints > paintsBefore; })) << "the view never repainted";
    QCoreApplication::processEvents();
    ScreenAndFresh images;
    images.exposed = watch.exposed;
    images.screen = view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    images.fresh = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    return images;
}

}  // namespace

namespace {
// An uneven song, so played and unplayed bars differ all along.
std::shared_ptr<WaveformData> unevenPeaks() {
    auto data = std::make_shared<WaveformData>();
    data->peaks.resize(400 * 10);
    for (std::size_t i = 0; i < data->peaks.size(); i += 2) {
        const float v = 0.15f + 0.8f * float(std::abs(std::sin(double(i) * 0.013)));
        data->peaks[i] = -v;
        data->peaks[i + 1] = v * 0.9f;
    }
    data->sampleRate = 48000;
    data->channels = 1;
    return data;
}
}  // namespace

// At 1.0x the cursor moves a fraction of a pixel per frame: until it reaches the next device
// pixel the main area is not repainted at all, and the screen still equals a full paint; the
// frame that reaches it repaints the strip. Whole view, zoomed in and in the detailed line alike.
TEST(WaveformView, AMoveWithinAPixelRepaintsNothingOfTheAreaYetTheScreenEqualsAFullPaint) {
    WaveformView view;
    view.setFollowAnimated(false);
    view.resize(640, 220);
    view.setPeaks(unevenPeaks());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const QRect area = view.mainAreaRect().toAlignedRect();
    const struct {
        const char* name;
        double zoom;
    } cases[] = {{"whole song", 1.0}, {"zoomed in", 4.0}, {"detail", 60.0}};
    for (const auto& c : cases) {
        view.zoomToFit();
        WaveformTransport t = tenSeconds(3.0);
        view.setTransport(t);
        if (c.zoom > 1.0) view.zoomAboutPlayhead(c.zoom);
        QCoreApplication::processEvents();
        // Positions whose x lies a tenth, a third, 0.45 and 0.2 into one pixel, then into the next.
        const WaveformGeometry g = view.geometry();
        const double column = std::floor(g.xPosition(3.0)) + 2.0;
        const auto at = [&](double x) {
            return g.visibleStart() + x / g.width() * (g.visibleEnd() - g.visibleStart());
        };
        t.currentPosition = at(column + 0.1);
        view.setTransport(t);
        view.repaint();
        QCoreApplication::processEvents();
        PaintWatch watch(view);
        for (const double fraction : {0.33, 0.45, 0.2}) {
            t.currentPosition = at(column + fraction);
            view.setTransport(t);
            QCoreApplication::processEvents();
        }
        ASSERT_EQ(view.geometry().visibleStart(), g.visibleStart()) << c.name << ": the view scrolled";
        EXPECT_FALSE(watch.all.intersects(area)) << c.name << ": the area repainted for a move within a pixel";
        const QImage screen = view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage fresh = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_TRUE(screen == fresh) << c.name << ": the screen differs from a full paint within a pixel";

        const int before = watch.paints;
        watch.all = QRegion();
        t.currentPosition = at(column + 1.1);
        view.setTransport(t);
        const ScreenAndFresh images = screenAndFresh(view, watch, before);
        EXPECT_TRUE(watch.all.intersects(area)) << c.name << ": the next pixel was not repainted";
        EXPECT_TRUE(images.screen == images.fresh) << c.name << ": the screen differs from a full paint";
    }
}

// While it plays the view repaints only the strips the moving cursor covers; whatever else
// changes on the way (a seek, a zoom, following the playhead, a loop, the colour scheme, a
// resize), the screen must end up as a full paint of the same state would draw it: no trail of
// an old cursor, no played colour left behind, in the main area and the overview strip.
TEST(WaveformView, RepaintsOnlyTheCursorsStripYetTheScreenEqualsAFullPaint) {
    Theme::instance()->setAppearanceOverride(Appearance::Light);
    WaveformView view;
    view.setFollowAnimated(false);
    view.resize(640, 220);
    view.setPeaks(unevenPeaks());
    WaveformTransport t = tenSeconds(1.0);
    t.bpm = 96;
    view.setTransport(t);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    PaintWatch watch(view);

    const auto check = [&](const char* step, auto&& change, bool onlyAStrip) {
        const int before = watch.paints;
        change();
        const ScreenAndFresh images = screenAndFresh(view, watch, before);
        ASSERT_EQ(images.screen.size(), images.fresh.size()) << step;
        if (images.screen != images.fresh) {
            const QString dir = QDir::temp().filePath(QStringLiteral("waveform-incremental"));
            QDir().mkpath(dir);
            images.screen.save(dir + QStringLiteral("/%1-screen.png").arg(QString::fromUtf8(step)));
            images.fresh.save(dir + QStringLiteral("/%1-fresh.png").arg(QString::fromUtf8(step)));
            ADD_FAILURE() << step << ": the screen differs from a full paint (images in " << dir.toStdString() << ")";
        }
        if (onlyAStrip) {
            EXPECT_LT(images.exposed.boundingRect().width(), 40) << step << ": more than the cursor's strip repainted";
        }
    };
    const auto play = [&](const char* step, double seconds) {
        check(step, [&] {
            for (int frame = 0; frame < 15; ++frame) {
                t.currentPosition += seconds / 15;
                view.setTransport(t);
                // Each frame reaches the screen, as it does while playing.
                const int before = watch.paints;
                ASSERT_TRUE(QTest::qWaitFor([&] { return watch.paints > before; }));
            }
        }, true);
    };

    play("playing whole song", 0.5);
    check("seek back", [&] { t.currentPosition = 0.2; view.setTransport(t); }, false);
    play("playing after seek", 0.5);
    check("zoom in", [&] { view.zoomAboutPlayhead(8.0); }, false);
    play("playing zoomed in", 0.3);
    // Past the window's right end the view follows, scrolling the whole area.
    check("following the playhead", [&] {
        t.currentPosition = view.geometry().visibleEnd() + 0.05;
        view.setTransport(t);
    }, false);
    play("playing after following", 0.2);
    check("deep zoom", [&] { view.zoomAboutPlayhead(16.0); }, false);
    play("playing in detail", 0.05);
    check("zoom out", [&] { view.zoomToFit(); }, false);
    check("loop set", [&] {
        t.loopRegion = LoopRegion{2.0, 4.0};
        t.currentPosition = 2.0;
        view.setTransport(t);
    }, false);
    play("playing in the loop", 0.6);
    check("loop wraps", [&] { t.currentPosition = 2.0; view.setTransport(t); }, false);
    check("dark scheme", [&] { Theme::instance()->setAppearanceOverride(Appearance::Dark); }, false);
    play("playing dark", 0.5);
    check("resize", [&] { view.resize(500, 260); }, false);
    play("playing after resize", 0.5);
    Theme::instance()->setAppearanceOverride(std::nullopt);
}
