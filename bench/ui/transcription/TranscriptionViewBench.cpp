// The step grid must stay fast when a pattern runs to thousands of steps: painting is limited
// to the exposed rectangle, and the grid's inputs are rebuilt on every change of the session.
//
// Run offscreen: QT_QPA_PLATFORM=offscreen ./ui_transcription_bench

#include "transcription/TranscriptionEngine.h"
#include "ui/transcription/GridPane.h"
#include "ui/transcription/SequencerGridView.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

namespace ostinel::ui::transcription {
namespace {

/// A busy groove over `steps` sixteenth steps: kick on the beats, snare on 2 and 4, hi-hats on
/// every eighth, a crash at each bar.
SequencerGridModel busyGrid(std::int64_t steps) {
    SequencerGridModel model;
    model.totalPositions = steps;
    model.positionsPerBar = 16;
    model.voices.assign(drumVoiceGridRowOrder.begin(), drumVoiceGridRowOrder.end());
    for (std::int64_t i = 0; i < steps; ++i) {
        if (i % 4 == 0) model.gridNotes.push_back({DrumVoice::kick, i, 0.0});
        if (i % 8 == 4) model.gridNotes.push_back({DrumVoice::snare, i, 0.0});
        if (i % 2 == 0) model.gridNotes.push_back({DrumVoice::closedHiHat, i, 0.0});
        if (i % 16 == 0) model.gridNotes.push_back({DrumVoice::crash, i, 0.0});
    }
    model.selectedNote = NoteIdentifier{DrumVoice::snare, steps / 2 + 4};
    return model;
}

/// Paints the part of the grid a scrolled 800-pixel viewport shows, as Qt does on an expose.
void BM_PaintVisiblePartOfGrid(benchmark::State& state) {
    const std::int64_t steps = state.range(0);
    SequencerGridCanvas canvas;
    canvas.setModel(busyGrid(steps));
    const int scroll = static_cast<int>(steps / 2 * 22);
    const QRect visible(scroll, 0, 800, canvas.height());
    QImage target(visible.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        canvas.render(&target, QPoint(), QRegion(visible));
        benchmark::DoNotOptimize(target.bits());
    }
    state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_PaintVisiblePartOfGrid)->Arg(64)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

/// The same drawing without the widget machinery: the grid's own share of the cost.
void BM_DrawVisiblePartOfGrid(benchmark::State& state) {
    const std::int64_t steps = state.range(0);
    SequencerGridCanvas canvas;
    canvas.setModel(busyGrid(steps));
    const int scroll = static_cast<int>(steps / 2 * 22);
    const QRect visible(scroll, 0, 800, canvas.height());
    QImage target(visible.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        QPainter painter(&target);
        painter.translate(-visible.topLeft());
        canvas.paintGrid(painter, visible);
        painter.end();
        benchmark::DoNotOptimize(target.bits());
    }
}
BENCHMARK(BM_DrawVisiblePartOfGrid)->Arg(64)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

/// For scale: the whole 2,000-step canvas painted at once (what an unclipped paint would cost).
void BM_PaintWholeGrid(benchmark::State& state) {
    SequencerGridCanvas canvas;
    canvas.setModel(busyGrid(state.range(0)));
    QImage target(canvas.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        canvas.render(&target);
        benchmark::DoNotOptimize(target.bits());
    }
}
BENCHMARK(BM_PaintWholeGrid)->Arg(2000)->Unit(benchmark::kMillisecond);

/// Handing the grid new inputs (every edit of the session does this).
void BM_SetGridModel(benchmark::State& state) {
    const SequencerGridModel model = busyGrid(state.range(0));
    SequencerGridCanvas canvas;
    for (auto _ : state) canvas.setModel(model);
}
BENCHMARK(BM_SetGridModel)->Arg(2000)->Unit(benchmark::kMillisecond);

/// Building the grid's inputs from a session whose pass spans 2,000 steps (501 taps, one hit a
/// step): the interpretation that runs after each edit.
void BM_GridModelFromSession(benchmark::State& state) {
    TranscriptionEngine engine(Uuid::random());
    const std::int64_t taps = state.range(0) / 4 + 1;
    engine.startRecording();
    for (std::int64_t i = 0; i < taps; ++i) {
        const double t = static_cast<double>(i) * 0.5;
        engine.handleKey(QStringLiteral("j"), t);
        engine.handleKey(QStringLiteral("z"), t);
        engine.handleKey(QStringLiteral("c"), t + 0.25);
    }
    engine.finishRecording();
    for (auto _ : state) benchmark::DoNotOptimize(gridModel(engine));
}
BENCHMARK(BM_GridModelFromSession)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostinel::ui::transcription

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
