#pragma once
// Adding many files to the library without holding up the window.
//
// The work that reads the files (is it there, is it audio, its length, is it already a song, its
// bookmark) runs on a worker thread, one file after another; the window takes what is ready in
// batches (takeResults) and hands each batch to the library at once, so one save covers many
// songs. Whether a file already is a song is looked up in a table of the library's files made
// once when the add starts, not by resolving every song's bookmark again for each file: the
// cost of a file does not grow with the library.
//
//     SongImport import;
//     import.start(paths, knownFilesOf(library));
//     ... every so often, and at finished(): library.addPreparedSongs(...) from takeResults()
//
// Files handed over while an add runs join it (append). stop() ends the add after the file
// being read; what is ready by then is still taken. The worker is joined by wait() and by the
// destructor. Created, started and read on the main thread; finished() arrives there.

#include "library/Library.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace ostinel::ui {

/// The length in seconds of the audio file at `path`, or none with why it cannot be a song (it
/// is missing, a folder, unreadable, not audio, holds no audio). Any thread.
std::optional<double> inspectAudioFile(const QString& path, QString& reason);

class SongImport : public QObject {
    Q_OBJECT

public:
    /// One file's outcome, in the order the files were given.
    struct Result {
        QString path;
        /// Set when the file is new: the song to insert.
        std::optional<Library::PreparedSong> prepared;
        /// Set when the file already was this song's.
        std::optional<QUuid> existing;
        /// Why it could not be added; empty when it was.
        QString reason;
    };
    /// A song's id with its bookmark, as the library holds them when the add starts.
    using KnownFiles = std::vector<std::pair<QUuid, QByteArray>>;
    static KnownFiles knownFilesOf(const Library& library);

    explicit SongImport(QObject* parent = nullptr);
    ~SongImport() override;

    /// Starts an add of `paths` (absolute or relative to the working folder). Not while running.
    void start(const QStringList& paths, KnownFiles known);
    /// Adds files to the running add (a second start handed them over meanwhile).
    void append(const QStringList& paths);
    /// True from start() until finished() was emitted.
    bool isRunning() const { return running_; }
    /// Files given to this add, and those the worker is through with.
    int total() const { return total_.load(); }
    int done() const { return done_.load(); }
    /// True when stop() ended the add before every file was read.
    bool wasStopped() const { return stopped_.load(); }

    /// Ends the add after the file being read; finished() follows. Returns at once.
    void stop();
    /// Stops and joins the worker; what it finished stays to be taken. finished() is not emitted
    /// for an add ended this way (the caller takes the results itself). `leftThatAreSongs`, when
    /// given, is told how many of the files not read are already songs of the library.
    void stopAndWait(int* leftThatAreSongs = nullptr);

    /// What the worker finished since the last call, oldest first.
    std::vector<Result> takeResults();

signals:
    /// The worker is through (every file read, or stopped); results may still be waiting.
    void finished();

private:
    void run(KnownFiles known);
    void join();
    /// The worker's end, on the main thread: files appended after it took its last one start
    /// it again, else the add is finished.
    void workerEnded(std::uint64_t generation);

    /// The files of the library and of this add, canonical path to song; the worker's alone
    /// while it runs.
    QHash<QString, QUuid> songOfPath_;
    std::uint64_t generation_ = 0;
    std::atomic<std::uint64_t> generationOfWorker_{0};  // bumped by start and stopAndWait: older ends are ignored

    std::thread worker_;
    std::mutex mutex_;
    std::deque<QString> queue_;
    std::vector<Result> results_;
    std::atomic<int> total_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> stopped_{false};
    bool running_ = false;
};

}  // namespace ostinel::ui
