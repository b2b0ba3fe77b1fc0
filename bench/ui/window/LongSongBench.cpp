// What a long song costs in memory while it plays, with the real window, library and engine
// (null output, offscreen): a generated 2-hour 44.1 kHz stereo song (16-bit WAV) is selected
// in the window until its waveform is drawn, played from the start, played from a position
// near the start (a seek while playing), played in a loop over most of the song, then
// played as four stems (a saved split whose four stems are that same file, loaded the way a
// song's saved stems are) and deleted while they play; then imported again and deleted while
// it plays, and once more while it is paused (each right after the delete and 2 s later). After
// each step it prints the resident memory (VmRSS) and the peak since the song was selected
// (VmHWM), in MiB and in float copies of the song's audio (frames x channels x 4 bytes).
//
// The stems steps need about five float copies of the song; they are skipped, with a note, when
// the machine's available memory (MemAvailable) is not at least that plus 2 GiB. Should a step
// take far more than that (a player that copies what it plays), the bench stops itself once the
// available memory falls below 3 GiB, saying at which step, rather than let the system's
// out-of-memory killer pick a process of the shared machine.
//
// Usage: ui_long_song_bench [song seconds, default 7200] [stem count, default 4; 0 skips]
// (QT_QPA_PLATFORM=offscreen and the null output are set here.)

#include "BenchMeasures.h"

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/audio/NullOutputDevice.h"
#include "separation/stems/SplitPreflight.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"
#include "ui/common/AppServices.h"
#include "ui/common/DialogService.h"
#include "ui/waveform/WaveformSection.h"
#include "ui/window/ContentView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostinel {
namespace {

constexpr int rate = 44100;

using bench::statusMiB;

double memAvailableMiB() {
    const std::optional<std::uint64_t> bytes = SplitResources::system().availableMemoryBytes();
    return bytes ? double(*bytes) / (1024.0 * 1024.0) : 0.0;
}

// Stops the process when the machine runs short of memory (see the top of the file).
class MemoryGuard {
public:
    /// `folder`: the bench's own files, removed when it stops itself (its destructors do not run).
    explicit MemoryGuard(QString folder) : folder_(std::move(folder)), thread_([this] { watch(); }) {}
    ~MemoryGuard() {
        stop_ = true;
        thread_.join();
    }
    void setStep(const char* step) { step_ = step; }

private:
    void watch() {
        while (!stop_) {
            if (memAvailableMiB() < 3072.0) {
                std::printf("stopped during \"%s\": the machine's available memory fell below 3 GiB (resident %.0f MiB)\n",
                            step_.load(), statusMiB("VmRSS"));
                std::fflush(stdout);
                QDir(folder_).removeRecursively();
                std::_Exit(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const QString folder_;
    std::atomic<const char*> step_{"start"};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void putLE(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 16-bit stereo WAV of `frames`, written in blocks so that the bench itself never holds the
// song: a tone with a little noise.
void writeLongWav(const std::string& path, std::int64_t frames) {
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames * 4);
    out.write("RIFF", 4);
    putLE(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    putLE(out, 16, 4);
    putLE(out, 1, 2);
    putLE(out, 2, 2);
    putLE(out, rate, 4);
    putLE(out, rate * 4, 4);
    putLE(out, 4, 2);
    putLE(out, 16, 2);
    out.write("data", 4);
    putLE(out, dataBytes, 4);
    std::vector<std::int16_t> block(2 * 65536);
    for (std::int64_t start = 0; start < frames; start += 65536) {
        const std::int64_t n = std::min<std::int64_t>(65536, frames - start);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t t = start + i;
            const double noise = double((t * 1103515245 + 12345) % 2000) / 20000.0 - 0.05;
            const double v = 0.3 * std::sin(2.0 * M_PI * 220.0 * double(t) / rate) + noise;
            block[std::size_t(2 * i)] = static_cast<std::int16_t>(v * 32767.0);
            block[std::size_t(2 * i + 1)] = static_cast<std::int16_t>(-v * 32767.0);
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 4));
    }
}

// Runs the event loop until `done` holds or `seconds` pass.
bool runUntil(const std::function<bool()>& done, double seconds) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > qint64(seconds * 1000)) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::usleep(500);
    }
    return true;
}

void settle(double seconds) { runUntil([] { return false; }, seconds); }

int run(double songSeconds, int stemCount) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto frames = static_cast<std::int64_t>(songSeconds * rate);
    const double copyMiB = double(frames) * 2 * 4 / (1024.0 * 1024.0);
    if (frames * 4 > 0xFFFFFFF0LL) {
        std::printf("a %.0f s song does not fit a WAV file\n", songSeconds);
        return 1;
    }

    QTemporaryDir dir;
    AppPaths::setRootForTesting(dir.path());
    const QString songPath = QDir(dir.path()).filePath("long song.wav");
    writeLongWav(songPath.toStdString(), frames);
    std::printf("song: %.0f s (%.1f min) 44.1 kHz stereo; one float copy of its audio: %.0f MiB\n", songSeconds,
                songSeconds / 60.0, copyMiB);

    Library library;
    PatternStore patterns(QDir(dir.path()).filePath("patterns"));
    AudioEngine engine(AudioEngine::InstalledModelsQuery{}, std::make_unique<NullOutputDevice>());
    StemJobs jobs(engine);
    ui::AppServices services{engine, library, patterns, jobs};
    ui::ContentView window(services);
    window.resize(1100, 760);
    window.show();
    const QUuid song = library.addSong(songPath, songSeconds).value();
    settle(0.5);

    const double baseline = statusMiB("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
    MemoryGuard guard(dir.path());
    const auto report = [&](const char* step) {
        const double rss = statusMiB("VmRSS");
        const double peak = statusMiB("VmHWM");
        std::printf("%-44s resident %6.0f MiB (%4.2f copies over the window's %4.0f MiB), peak %6.0f MiB (%4.2f copies)\n",
                    step, rss, (rss - baseline) / copyMiB, baseline, peak, (peak - baseline) / copyMiB);
    };

    guard.setStep("selecting the song");
    window.selectSong(song);
    auto* waveform = window.findChild<ui::WaveformSection*>();
    if (!runUntil([&] { return window.loadedSongId() == song && waveform &&
                               waveform->state() == ui::WaveformSection::State::ready; },
                  600)) {
        std::printf("the song did not load\n");
        return 1;
    }
    settle(1.0);
    report("song selected, waveform drawn");

    guard.setStep("playing from the start");
    engine.play();
    settle(2.0);
    report("playing from the start");

    guard.setStep("playing from 1:00");
    engine.seek(60.0);
    settle(2.0);
    report("playing from 1:00 (a seek while playing)");

    guard.setStep("resuming at 1:30");
    engine.pause();
    settle(0.5);
    engine.seek(90.0);
    engine.resume(false);
    settle(2.0);
    report("paused, then resumed at 1:30");

    guard.setStep("looping");
    engine.setLoopRegion(LoopRegion{30.0, songSeconds - 30.0});
    engine.play();
    settle(2.0);
    report("looping over all but the first and last 30 s");
    engine.setLoopRegion(std::nullopt);
    engine.stop();
    settle(1.0);

    // Deleting a song through the window (the question answered Delete): what it held goes at
    // once, without another song loaded after it. Reported right after the delete and 2 s later.
    ui::DialogService::instance().setResponderForTesting([](const QString&) { return QVariant(true); });
    const auto deleteSong = [&](const QUuid& id, const char* step) {
        guard.setStep(step);
        window.requestDeleteSong(id);
        runUntil([&] { return !window.loadedSongId(); }, 60);
        report(step);
        settle(2.0);
        char later[80];
        std::snprintf(later, sizeof later, "%s, 2 s later", step);
        report(later);
    };
    // Deleted while it plays and while it is paused: the song is imported again for each (a
    // song of its own) and played from a position, so that the player holds a slice of it too.
    const auto deleteRounds = [&] {
        for (const bool paused : {false, true}) {
            const QUuid again = library.addSong(songPath, songSeconds).value();
            window.selectSong(again);
            if (!runUntil([&] { return window.loadedSongId() == again; }, 600)) {
                std::printf("the song did not load again\n");
                return 1;
            }
            engine.seek(60.0);
            engine.play();
            settle(1.0);
            if (paused) engine.pause();
            deleteSong(again, paused ? "deleted while paused" : "deleted while playing");
        }
        return 0;
    };

    if (stemCount <= 0) return deleteRounds();
    const double stemsNeedMiB = copyMiB * (stemCount + 1) + 2048.0;
    if (memAvailableMiB() < stemsNeedMiB) {
        std::printf("stems skipped: %.0f MiB available, %.0f MiB wanted for %d stems\n", memAvailableMiB(), stemsNeedMiB,
                    stemCount);
        return deleteRounds();
    }
    // A saved split whose stems are all the song's own file: each is decoded into its own buffer,
    // as the stems of a real split are.
    const QString splitFolder = AppPaths::stemsRootDirectory() + "/long song-1-00000000";
    QDir().mkpath(splitFolder);
    QFile::copy(songPath, splitFolder + "/stem.wav");
    SongStemReference reference;
    reference.modelName = "htdemucs";
    reference.sampleRate = rate;
    reference.channelCount = 2;
    reference.frameCount = frames;
    for (int i = 0; i < stemCount; ++i) {
        reference.stems.push_back(
            SongStemReference::StemFile{QString("stem%1").arg(i), "long song-1-00000000/stem.wav", 1.0f});
    }
    guard.setStep("loading the stems");
    jobs.loadSavedStems(reference);
    settle(1.0);
    char step[64];
    std::snprintf(step, sizeof step, "%d stems loaded", stemCount);
    report(step);

    guard.setStep("stems playing from the start");
    engine.play();
    settle(2.0);
    std::snprintf(step, sizeof step, "%d stems playing from the start", stemCount);
    report(step);

    guard.setStep("stems playing from 1:00");
    engine.seek(60.0);
    settle(2.0);
    std::snprintf(step, sizeof step, "%d stems playing from 1:00", stemCount);
    report(step);
    std::snprintf(step, sizeof step, "deleted while its %d stems play", stemCount);
    deleteSong(song, step);
    return deleteRounds();
}

}  // namespace
}  // namespace ostinel

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("OSTINEL_AUDIO_OUTPUT", "null");
    QApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 7200.0;
    const int stems = argc > 2 ? std::atoi(argv[2]) : 4;
    return ostinel::run(seconds > 0 ? seconds : 7200.0, stems);
}
