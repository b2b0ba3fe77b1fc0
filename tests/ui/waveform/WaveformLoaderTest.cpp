// Loads that race: only the latest load for the current file is applied and ends the spinner;
// a failing load reports its failure; the section computes peaks from the engine's decoded
// buffer (not the file) and keeps the transport working when the peaks fail.

#include "ui/waveform/WaveformLoader.h"
#include "ui/waveform/WaveformSection.h"
#include "ui/waveform/WaveformView.h"

#include "../../audio/EngineTestSupport.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

using namespace ostinel;
using namespace ostinel::ui;

namespace {

// Builds a result with bins * 2 peak values, all 0.5. The binCount checks below depend on two
// floats per bin, so 2 bins gives 4 floats and a binCount of 2.
WaveformData dataWithBins(std::size_t bins) {
    WaveformData d;
    d.peaks.assign(bins * 2, 0.5f);
    d.sampleRate = 48000;
    d.channels = 1;
    return d;
}

}  // namespace

TEST(WaveformLoader, ASlowFirstLoadFinishingAfterAFastSecondOneIsDropped) {
    std::filesystem::path current = "/songs/b.wav";
    // `current` is captured by reference, so the test decides which file the loader treats as the
    // one still loaded; here it stays b.wav throughout.
    WaveformLoader loader([&] { return std::optional(current); });
    std::promise<void> releaseSlow;
    std::shared_future<void> slowMayFinish = releaseSlow.get_future().share();
    // The a.wav computation blocks on the shared future until releaseSlow is set, so the later
    // b.wav start finishes first and the a.wav run becomes the stale one.
    loader.setComputeForTesting([slowMayFinish](const WaveformLoader::Source& source, const std::atomic<bool>&) {
        if (source.url == "/songs/a.wav") {
            slowMayFinish.wait();
            return dataWithBins(1);
        }
        return dataWithBins(2);
    });
    QSignalSpy loaded(&loader, &WaveformLoader::loaded);
    QSignalSpy loading(&loader, &WaveformLoader::loadingChanged);

    loader.start({"/songs/a.wav", nullptr});
    loader.start({"/songs/b.wav", nullptr});
    // Only the b.wav result, with 2 bins, may arrive while a.wav is still blocked.
    ASSERT_TRUE(loaded.wait(5000));
    ASSERT_EQ(loaded.count(), 1);
    EXPECT_EQ(loaded[0][0].value<std::shared_ptr<const WaveformData>>()->binCount(), 2u);
    EXPECT_FALSE(loader.isLoading());

    // Unblocks the a.wav worker; waiting for the workers and then processing events gives any
    // queued delivery from it the chance to run before the count is checked.
    releaseSlow.set_value();
    ASSERT_TRUE(loader.waitForWorkers(5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(loaded.count(), 1);    // the stale result never arrives
    EXPECT_FALSE(loader.isLoading());
    // Exactly two emissions: on at the first start, off when b.wav's result lands, so the second
    // start does not toggle loading again.
    EXPECT_EQ(loading.count(), 2);   // on once, off once
}

TEST(WaveformLoader, AResultForAFileNoLongerLoadedIsDropped) {
    std::optional<std::filesystem::path> current = "/songs/a.wav";
    WaveformLoader loader([&] { return current; });
    loader.setComputeForTesting([](const WaveformLoader::Source&, const std::atomic<bool>&) { return dataWithBins(1); });
    QSignalSpy loaded(&loader, &WaveformLoader::loaded);
    loader.start({"/songs/a.wav", nullptr});
    // After the reset the lambda returns nullopt, so the finished result matches no loaded file.
    current.reset();  // unloaded while the worker runs
    ASSERT_TRUE(loader.waitForWorkers(5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(loaded.count(), 0);
}

TEST(WaveformLoader, AFailureIsReportedAndEndsLoading) {
    WaveformLoader loader([] { return std::optional<std::filesystem::path>("/songs/a.wav"); });
    loader.setComputeForTesting([](const WaveformLoader::Source&, const std::atomic<bool>&) -> WaveformData {
        // The exception's message is expected verbatim as the failed signal's argument.
        throw std::runtime_error("cannot read");
    });
    QSignalSpy failed(&loader, &WaveformLoader::failed);
    loader.start({"/songs/a.wav", nullptr});
    ASSERT_TRUE(failed.wait(5000));
    EXPECT_EQ(failed[0][0].toString(), QStringLiteral("cannot read"));
    EXPECT_FALSE(loader.isLoading());
}

TEST(WaveformSection, PeaksComeFromTheEnginesBufferNotASecondDecode) {
    QTemporaryDir dir;
    // 2 s at 48 kHz: silence, then a tone at 0.5 from 1 s.
    const auto path = ostinel::testing::writeWav(dir, "song.wav", ostinel::testing::makeAudio(96000, 2, 48000, [](std::int64_t i, std::int64_t) {
        return i < 48000 ? 0.0f : (i % 2 ? 0.5f : -0.5f);
    }));
    ostinel::testing::OfflineEngine offline;
    WaveformSection section(*offline.engine);
    EXPECT_EQ(section.state(), WaveformSection::State::empty);
    offline.engine->loadFile(path);
    // The file is gone before the section looks: only the decoded buffer can give the peaks.
    std::filesystem::remove(path);
    QSignalSpy changed(&section, &WaveformSection::stateChanged);
    ASSERT_TRUE(QTest::qWaitFor([&] { return section.state() == WaveformSection::State::ready; }, 5000));
    const auto& peaks = section.view()->peaks();
    ASSERT_TRUE(peaks);
    // 400 bins over 2 s take 800 floats stored as min/max pairs: index 0 is the first bin's
    // minimum in the silence, and indexes 798 and 799 are the last bin's minimum and maximum in
    // the tone.
    ASSERT_EQ(peaks->binCount(), 400u);
    EXPECT_EQ(peaks->peaks[0], 0.0f);
    EXPECT_EQ(peaks->peaks[799], 0.5f);
    EXPECT_EQ(peaks->peaks[798], -0.5f);
}

TEST(WaveformSection, FailedPeaksSayItAndTheTransportKeepsWorking) {
    QTemporaryDir dir;
    const auto path = ostinel::testing::writeWav(dir, "song.wav", ostinel::testing::makeAudio(48000, 1, 48000, [](auto, auto) { return 0.1f; }));
    ostinel::testing::OfflineEngine offline;
    WaveformSection section(*offline.engine);
    section.loader()->setComputeForTesting([](const WaveformLoader::Source&, const std::atomic<bool>&) -> WaveformData {
        // Replaces the section loader's computation with one that always throws, which drives the
        // section into its failed state.
        throw WaveformError(WaveformError::Kind::bufferCreationFailed);
    });
    offline.engine->loadFile(path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return section.state() == WaveformSection::State::failed; }, 5000));
    EXPECT_FALSE(section.view()->peaks());
    EXPECT_TRUE(section.findChild<QWidget*>(QStringLiteral("waveformError"))->isVisibleTo(&section));

    // Renders a block before playing, so the test shows the transport works with no peaks at all.
    offline.render(1024);
    offline.engine->play();
    EXPECT_TRUE(offline.engine->isPlaying());
}

TEST(WaveformSection, ALoopEdgeDragWhilePlayingRestartsPlaybackOnceOnRelease) {
    QTemporaryDir dir;
    const auto path = ostinel::testing::writeWav(dir, "song.wav", ostinel::testing::makeAudio(48000 * 10, 1, 48000, [](auto, auto) { return 0.1f; }));
    ostinel::testing::OfflineEngine offline;
    AudioEngine& engine = *offline.engine;
    WaveformSection section(engine);
    // A 1000 px width for a 10 s song is what the later expectation relies on, where a 100 px drag
    // moves the loop's end by 1 s, from 4.0 to 5.0.
    section.resize(1000, WaveformSection::sectionHeight);
    section.show();
    engine.loadFile(path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return section.state() == WaveformSection::State::ready; }, 5000));
    engine.setLoopRegion(LoopRegion{2.0, 4.0});
    offline.render(1024);
    engine.play();
    // 4800 frames at 48 kHz is 0.1 s of playback.
    offline.render(4800);  // a little into the loop
    ASSERT_TRUE(engine.isPlaying());

    WaveformView* view = section.view();
    const double y = view->mainAreaRect().center().y();
    const double edgeX = view->geometry().xPosition(4.0);
    int starts = 0;
    // Counts only changes into the playing state, so a stop followed by a start adds exactly one.
    QObject::connect(&engine, &AudioEngine::isPlayingChanged, [&] { starts += engine.isPlaying() ? 1 : 0; });
    int loopWrites = 0;
    QObject::connect(&engine, &AudioEngine::loopRegionChanged, [&] { ++loopWrites; });

    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(int(edgeX), int(y)));
    // Ten moves of 10 px each, with the left button in the buttons argument, drag the loop edge to
    // edgeX + 100 without releasing it.
    for (int dx = 10; dx <= 100; dx += 10) {
        QMouseEvent move(QEvent::MouseMove, QPointF(edgeX + dx, y), view->mapToGlobal(QPointF(edgeX + dx, y)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &move);
    }
    EXPECT_GT(loopWrites, 1);  // the region follows the drag...
    EXPECT_EQ(starts, 0);      // ...without restarting playback on every movement
    EXPECT_EQ(engine.loopRegion()->upperBound, 5.0);  // 4 s + 100 px = 5 s, on a beat
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(int(edgeX + 100), int(y)));
    EXPECT_EQ(starts, 1);
    // The restart on release puts the position at the loop's start, 2.0, rather than where
    // playback was before the drag.
    EXPECT_DOUBLE_EQ(engine.currentPosition(), 2.0);  // restarted at the loop's start
}
