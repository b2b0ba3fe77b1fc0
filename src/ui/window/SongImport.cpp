/*
 * Imports files into the library off the window's thread. start() fills a queue under mutex_ and
 * launches run() on a std::thread. run() first turns the library's bookmarks into songOfPath_, a
 * table from canonical path to song id. It then pops one path at a time, checks it with
 * inspectAudioFile, and pushes a Result into results_, which takeResults() drains under the same
 * mutex. When the queue is empty or stop_ is set, run() queues workerEnded() on this object's
 * thread, tagged with a generation number; workerEnded() either restarts the worker for paths
 * appended meanwhile or finishes. stopAndWait() bumps the generation so that this pending call is
 * ignored.
 */
#include "ui/window/SongImport.h"

#include "platform/Bookmark.h"
#include "platform/Console.h"
#include "platform/audio/AudioIO.h"

#include <QFileInfo>
#include <QHash>
#include <QMetaObject>

#include <cmath>
#include <filesystem>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostinel::ui {

// The checks run from cheapest to dearest, and only the first failure sets `reason`: a missing
// file is never opened, and a folder never reaches the decoder. The length is frameCount /
// sampleRate, so 441000 frames at 44100 Hz give 10.0 seconds.
std::optional<double> inspectAudioFile(const QString& path, QString& reason) {
    const QFileInfo info(path);
    if (!info.exists()) {
        reason = QStringLiteral("The file does not exist.");
        return std::nullopt;
    }
    if (!info.isFile()) {
        reason = QStringLiteral("It is a folder, not an audio file.");
        return std::nullopt;
    }
    if (!info.isReadable()) {
        reason = QStringLiteral("The file cannot be read.");
        return std::nullopt;
    }
    AudioFileInfo audio;
    try {
        audio = AudioIO::readInfo(std::filesystem::path(path.toStdString()));
    } catch (const std::exception& error) {
        consoleLine(QStringLiteral("Failed to read file info: ") + QString::fromUtf8(error.what()));
        // The decoder's own message is kept in the reason, so the import can say exactly why the
        // file was refused.
        reason = QStringLiteral("It is not an audio file this program can read (%1).").arg(QString::fromUtf8(error.what()));
        return std::nullopt;
    }
    // Written as !(rate > 0) so that a NaN rate, which fails every comparison, is refused too;
    // isfinite catches an infinite rate, and a frame count of zero or less means there is nothing
    // to play.
    if (!(audio.sampleRate > 0) || !std::isfinite(audio.sampleRate) || audio.frameCount <= 0) {
        reason = QStringLiteral("The file holds no audio.");
        return std::nullopt;
    }
    return static_cast<double>(audio.frameCount) / audio.sampleRate;
}

// Copies each song's id and bookmark bytes, so the worker resolves these copies and never reads
// the Library object while it runs.
SongImport::KnownFiles SongImport::knownFilesOf(const Library& library) {
    KnownFiles known;
    known.reserve(static_cast<std::size_t>(library.songs().size()));
    for (const Song& song : library.songs()) known.emplace_back(song.id, song.bookmarkData);
    return known;
}

SongImport::SongImport(QObject* parent) : QObject(parent) {}

SongImport::~SongImport() {
    // Setting stop_ before join() makes run() leave its loops after the current file, so
    // destruction does not wait for the rest of the queue.
    stop_ = true;
    join();
}

void SongImport::join() {
    if (worker_.joinable()) worker_.join();
}

// While an add runs, the paths join it and `known` is dropped, because the running worker already
// built its table.
void SongImport::start(const QStringList& paths, KnownFiles known) {
    if (running_) {
        append(paths);
        return;
    }
    // A std::thread that is still joinable cannot be assigned a new thread without std::terminate,
    // so any earlier worker must be joined here first.
    join();  // a worker that ended by itself
    {
        const std::lock_guard lock(mutex_);
        queue_.clear();
        results_.clear();
        for (const QString& path : paths) queue_.push_back(path);
    }
    total_ = static_cast<int>(paths.size());
    done_ = 0;
    stop_ = false;
    stopped_ = false;
    running_ = true;
    songOfPath_.clear();
    // Each new worker gets a fresh number; a workerEnded() call still queued from an earlier
    // worker carries an older number and returns at once.
    ++generation_;
    generationOfWorker_ = generation_;
    // `known` is moved into the lambda, so the worker owns its copy for as long as it builds the
    // table.
    worker_ = std::thread([this, known = std::move(known)]() mutable { run(std::move(known)); });
}

void SongImport::append(const QStringList& paths) {
    // Without a running add there is no worker to read the queue, so the paths are dropped;
    // start() is the way to begin.
    if (!running_) return;
    {
        const std::lock_guard lock(mutex_);
        for (const QString& path : paths) queue_.push_back(path);
        total_ += static_cast<int>(paths.size());
    }
}

void SongImport::stop() {
    stop_ = true;
}

// The queue still holds the files the worker never took. After join() nothing else touches
// songOfPath_, so counting the queued paths that map to a song in the table is safe on this
// thread.
void SongImport::stopAndWait(int* leftThatAreSongs) {
    stop();
    join();
    if (leftThatAreSongs) {
        // The worker is joined: its table of the library's files is this thread's now.
        int count = 0;
        const std::lock_guard lock(mutex_);
        for (const QString& path : queue_) {
            if (songOfPath_.contains(QFileInfo(path).canonicalFilePath())) ++count;
        }
        *leftThatAreSongs = count;
    }
    // The worker may already have queued its workerEnded(); the new number makes that call return,
    // so finished() is not emitted for an add ended this way.
    ++generation_;
    running_ = false;
    songOfPath_ = {};
}

void SongImport::workerEnded(std::uint64_t generation) {
    if (generation != generation_) return;
    // The worker queues this call just before it returns from run(), so join() waits at most for
    // that return. worker_ must be joinable no more before it is reassigned below.
    join();
    bool more = false;
    {
        const std::lock_guard lock(mutex_);
        // Paths appended after the worker found the queue empty are still waiting here. They get a
        // new worker, unless a stop was asked for, in which case the add is marked as stopped.
        more = !stop_ && !queue_.empty();
        if (stop_ && !queue_.empty()) stopped_ = true;
    }
    if (more) {
        // The worker is started with an empty list because songOfPath_ is kept: the table built by
        // the first worker, with this add's new songs in it, goes on serving.
        worker_ = std::thread([this] { run({}); });
        return;
    }
    running_ = false;
    songOfPath_ = {};
#if defined(__GLIBC__)
    // What probing the files took from the heap goes back to the system.
    malloc_trim(0);
#endif
    emit finished();
}

std::vector<SongImport::Result> SongImport::takeResults() {
    const std::lock_guard lock(mutex_);
    // std::exchange hands back everything gathered so far, oldest first, and leaves an empty
    // vector for the worker to fill.
    return std::exchange(results_, {});
}

void SongImport::run(KnownFiles known) {
    // The library's files, each resolved once: a file already in it gives its own song.
    QHash<QString, QUuid>& songOfPath = songOfPath_;
    songOfPath.reserve(songOfPath.size() + static_cast<qsizetype>(known.size()));
    for (const auto& [id, bookmark] : known) {
        if (stop_) break;
        try {
            const QString canonical = QFileInfo(resolveBookmark(bookmark).path).canonicalFilePath();
            // A bookmark that no longer resolves gives an empty canonical path and is left out.
            // When two songs resolve to the same file, the first one keeps the entry.
            if (!canonical.isEmpty() && !songOfPath.contains(canonical)) songOfPath.insert(canonical, id);
        } catch (const BookmarkError&) {
            // Its file is gone or its bookmark is damaged: it is no file's song.
        }
    }
    // The bookmark bytes are released before the long loop over files.
    known = {};

    for (;;) {
        QString chosen;
        {
            const std::lock_guard lock(mutex_);
            // The exit test and the pop share the lock with append(), so a path is either taken by
            // this worker or left in the queue for workerEnded() to see.
            if (stop_ || queue_.empty()) {
                if (!queue_.empty()) stopped_ = true;
                break;
            }
            chosen = queue_.front();
            queue_.pop_front();
        }
        Result result;
        // A relative path is resolved against the working folder here, once, so the Result and the
        // bookmark name the same file.
        result.path = QFileInfo(chosen).absoluteFilePath();
        if (const std::optional<double> duration = inspectAudioFile(result.path, result.reason)) {
            // The canonical path resolves links and "..", so two spellings of one file find the
            // same song.
            const QString canonical = QFileInfo(result.path).canonicalFilePath();
            if (const auto found = songOfPath.constFind(canonical); found != songOfPath.cend()) {
                consoleLine("Already in the library: " + result.path);
                result.existing = *found;
            } else {
                consoleLine("Attempting to add song: " + result.path);
                const bool accessing = startAccessingSecurityScopedResource(result.path);
                try {
                    Library::PreparedSong song;
                    song.id = QUuid::createUuid();
                    song.filePath = result.path;
                    song.duration = *duration;
                    song.bookmarkData = createBookmark(
                        result.path, bookmarkWithSecurityScope | bookmarkSecurityScopeAllowOnlyReadAccess);
                    // The file is registered only once its bookmark exists, so the same file given
                    // twice in one add is reported as existing, with this new id, the second time.
                    songOfPath.insert(canonical, song.id);
                    result.prepared = std::move(song);
                } catch (const BookmarkError& error) {
                    consoleLine("Failed to create bookmark: " + QString::fromStdString(error.what()));
                    result.reason = QStringLiteral("The file could not be bookmarked.");
                }
                // The resource is released only when access was actually started, and on both the
                // success and the failure path.
                if (accessing) stopAccessingSecurityScopedResource(result.path);
            }
        }
        {
            const std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
        }
        // The count rises only after the result is in results_, so done() never exceeds what
        // takeResults() can deliver.
        ++done_;
    }
    // Queued onto this object's thread, with the generation this worker was started under.
    QMetaObject::invokeMethod(this, [this, generation = generationOfWorker_.load()] { workerEnded(generation); },
                              Qt::QueuedConnection);
}

}  // namespace ostinel::ui
