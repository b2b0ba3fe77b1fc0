// What the waveform costs, beside what the machine allows.
//
// Peaks: a five-minute stereo song at 44.1 kHz (13.2 million frames, 106 MB of floats) reduced to
// 200 bins per second on one core. Its floor is reading those bytes once, so the same buffer is
// also read plainly (a sum) in the same run; compare the two times.
//
// Repaint: one full paint of a 1600 x 260 view of that song (beat grid, dense peaks with the
// played part, loop, cursor, markers, rows, overview strip) into an image, at the whole-song
// zoom and zoomed in far enough for the detailed line, as during playback (the strip's
// background is kept between frames; its first paint is measured on its own). The detailed
// line is also measured alone, beside QPainter's stroke of the same polyline.

#include "ui/waveform/WaveformLineRaster.h"
#include "ui/waveform/WaveformView.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

using namespace ostinel;
using namespace ostinel::ui;

namespace {

constexpr double kRate = 44100.0;
constexpr std::uint32_t kFrames = 44100u * 300u;

const PcmBuffer& song() {
    static const std::shared_ptr<PcmBuffer> buffer = [] {
        auto b = PcmBuffer::make(AudioFormat(kRate, 2), kFrames);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (std::uint32_t c = 0; c < 2; ++c) {
            float* samples = b->channelData(c);
            for (std::uint32_t i = 0; i < kFrames; ++i) samples[i] = noise(random) * (0.2f + 0.8f * float(i % 44100) / 44100.0f);
        }
        b->setFrameLength(kFrames);
        return b;
    }();
    return *buffer;
}

const std::shared_ptr<const WaveformData>& songPeaks() {
    static const auto peaks = std::make_shared<const WaveformData>(WaveformPeaks::fromBuffer(song()));
    return peaks;
}

double gBytes() { return 2.0 * kFrames * sizeof(float); }

void BM_PlainReadOfTheBuffer(benchmark::State& state) {
    const PcmBuffer& buffer = song();
    for (auto _ : state) {
        // Eight lanes so the compiler vectorises the sum; the result is kept.
        float lanes[8] = {};
        for (std::uint32_t c = 0; c < 2; ++c) {
            const float* s = buffer.channelData(c);
            for (std::uint32_t i = 0; i + 8 <= kFrames; i += 8) {
                for (int k = 0; k < 8; ++k) lanes[k] += s[i + k];
            }
        }
        benchmark::DoNotOptimize(lanes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gBytes()));
}
BENCHMARK(BM_PlainReadOfTheBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeaksFiveMinuteStereo(benchmark::State& state) {
    const PcmBuffer& buffer = song();
    for (auto _ : state) {
        WaveformData data = WaveformPeaks::fromBuffer(buffer);
        benchmark::DoNotOptimize(data.peaks.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gBytes()));
}
BENCHMARK(BM_PeaksFiveMinuteStereo)->Unit(benchmark::kMillisecond)->UseRealTime();

void repaint(benchmark::State& state, double zoomLevel) {
    const auto& peaks = songPeaks();
    WaveformView view;
    view.resize(1600, 260);
    view.setPeaks(peaks);
    WaveformTransport t;
    t.duration = kFrames / kRate;
    t.currentPosition = 150.0;
    t.loopRegion = LoopRegion{140.0, 152.0};
    view.setTransport(t);
    view.setZoom(WaveformZoom{zoomLevel, 149.0, 1.0});
    QList<WaveformTagMarker> markers;
    for (int i = 0; i < 8; ++i) markers.append({QUuid::createUuid(), QUuid::createUuid(), 20.0 + 30.0 * i, 30.0 + 30.0 * i, "Groove"});
    view.setMarkers(markers);
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    state.counters["detailed"] = WaveformPainters::usesDetailedPeaks(view.frame()) ? 1 : 0;
    for (auto _ : state) {
        image.fill(Qt::white);
        view.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_RepaintWholeSong1600(benchmark::State& state) { repaint(state, 1.0); }
BENCHMARK(BM_RepaintWholeSong1600)->Unit(benchmark::kMillisecond)->UseRealTime();

// The argument is the width of one bin in pixels: just above 5 (the detailed renderer's most
// segments) and 50 (the deepest zoom).
double zoomForPixelsPerBin(double pixels) { return kFrames / kRate * 200.0 * pixels / 1600.0; }
void BM_RepaintDetailed1600(benchmark::State& state) { repaint(state, zoomForPixelsPerBin(double(state.range(0)))); }
BENCHMARK(BM_RepaintDetailed1600)->Arg(6)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The detailed line alone, as the view draws it and as QPainter's stroker would: the zigzag of
// a 1600 px window at the detailed zoom.
QPolygonF detailedLine(double pixelsPerBin) {
    const auto& peaks = songPeaks();
    WaveformView view;
    view.resize(1600, 260);
    view.setPeaks(peaks);
    WaveformTransport t;
    t.duration = kFrames / kRate;
    view.setTransport(t);
    view.setZoom(WaveformZoom{zoomForPixelsPerBin(pixelsPerBin), 149.0, 1.0});
    const WaveformFrame f = view.frame();
    const auto& g = f.geometry;
    const double n = double(peaks->peaks.size());
    const double start = n * g.visibleStart() / g.duration(), end = n * g.visibleEnd() / g.duration();
    QPolygonF line;
    for (auto i = std::int64_t(start) & ~std::int64_t(1); i < std::int64_t(std::ceil(end)) + 2; i += 2) {
        const double x = (double(i) - start) / (end - start) * f.width();
        line << QPointF(x, f.y(peaks->peaks[std::size_t(i)])) << QPointF(x, f.y(peaks->peaks[std::size_t(i) + 1]));
    }
    return line;
}

void detailedLine(benchmark::State& state, bool raster) {
    const QPolygonF line = detailedLine(double(state.range(0)));
    QImage image(1600, 200, QImage::Format_ARGB32_Premultiplied);
    const QColor accent(0, 122, 255);
    for (auto _ : state) {
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setClipRect(QRect(0, 0, 1600, 200));
        if (raster) {
            WaveformLineRaster::draw(painter, line, 2.0, accent);
        } else {
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setPen(QPen(accent, 2.0, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
            painter.drawPolyline(line);
        }
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["segments"] = double(line.size() - 1);
}
void BM_DetailedLineRaster(benchmark::State& state) { detailedLine(state, true); }
BENCHMARK(BM_DetailedLineRaster)->Arg(6)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_DetailedLineQPainterStroke(benchmark::State& state) { detailedLine(state, false); }
BENCHMARK(BM_DetailedLineQPainterStroke)->Arg(6)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The overview strip's background (panel and miniature of the whole song), which the strip
// keeps between frames: what the first frame after a load, a resize or an appearance change
// costs on top of a repaint.
void BM_OverviewBackground1600(benchmark::State& state) {
    const auto& peaks = songPeaks();
    QImage image(1600, 28, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::transparent);
        QPainter painter(&image);
        WaveformPainters::overviewBackground(painter, 1600, 28, &peaks->peaks);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_OverviewBackground1600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
