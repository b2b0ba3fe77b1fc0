/*
 * Runs each peak computation as a task on the loader's own pool and carries the result back to the
 * main thread through a queued call to `deliver`. Each `start` raises the previous task's cancel
 * flag, gives the new task a fresh flag and a new generation number, and marks loading. `clear`
 * does the same without starting work. `deliver` drops any result whose generation or file no
 * longer matches, so only the latest load resets the shared flag and ends the loading state.
 */
#include "ui/waveform/WaveformLoader.h"

#include <QMetaObject>

#include <exception>

namespace ostinel::ui {

WaveformLoader::WaveformLoader(CurrentFile currentFile, QObject* parent)
    : QObject(parent), currentFile_(std::move(currentFile)), compute_(&WaveformLoader::computePeaks) {
    // One worker: a superseded load is cancelled, so loads rarely overlap.
    pool_.setMaxThreadCount(2);
}

WaveformLoader::~WaveformLoader() {
    // Raising the flag first lets a computation that polls it stop early, so the wait below stays
    // short.
    if (cancel_) cancel_->store(true);
    pool_.waitForDone();
}

WaveformData WaveformLoader::computePeaks(const Source& source, const std::atomic<bool>& cancel) {
    if (source.buffer) return WaveformPeaks::fromBuffer(*source.buffer, WaveformPeaks::defaultBinsPerSecond, &cancel);
    return WaveformPeaks::fromFile(source.url, WaveformPeaks::defaultBinsPerSecond, &cancel);
}

std::uint64_t WaveformLoader::start(Source source) {
    if (cancel_) cancel_->store(true);
    // Each task holds its own flag through the captured shared pointer, so a later load's fresh
    // flag never touches an older task, and the older flag stays valid after `cancel_` moves on.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t generation = ++generation_;
    setLoading(true);
    // The compute function is copied into the task, so replacing it afterwards does not change
    // work already started.
    pool_.start([this, generation, source = std::move(source), cancel = cancel_, compute = compute_]() {
        std::shared_ptr<const WaveformData> data;
        std::optional<QString> error;
        try {
            // An exception from the computation becomes an error string instead of leaving the
            // worker; in every case exactly one `deliver` call is queued.
            data = std::make_shared<const WaveformData>(compute(source, *cancel));
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        // Queued to the main thread; the destructor waits for this task, so `this` is alive.
        QMetaObject::invokeMethod(
            this, [this, generation, url = source.url, data, error]() { deliver(generation, url, data, error); },
            Qt::QueuedConnection);
    });
    return generation;
}

void WaveformLoader::clear() {
    if (cancel_) cancel_->store(true);
    cancel_.reset();
    // Raising the generation makes any result still on its way fail the check in `deliver`.
    ++generation_;
    setLoading(false);
}

bool WaveformLoader::waitForWorkers(int milliseconds) { return pool_.waitForDone(milliseconds); }

void WaveformLoader::deliver(std::uint64_t generation, const std::filesystem::path& url,
                             std::shared_ptr<const WaveformData> data, std::optional<QString> error) {
    if (generation != generation_) return;  // superseded
    // Without a `currentFile` callback the delivered url counts as current, so only the generation
    // check applies.
    const auto current = currentFile_ ? currentFile_() : std::optional<std::filesystem::path>(url);
    if (!current || *current != url) return;  // the file changed without a new load (yet)
    cancel_.reset();
    setLoading(false);
    if (error) {
        emit failed(*error, url);
    } else {
        emit loaded(std::move(data), url);
    }
}

void WaveformLoader::setLoading(bool loading) {
    if (loading_ == loading) return;
    loading_ = loading;
    emit loadingChanged(loading);
}

}  // namespace ostinel::ui
