/*
 * Keeps the song list, loads it from and saves it to one JSON file, and keeps each split folder's
 * own description file in step. Every changing method edits songs_, emits songsChanged, then
 * saves. save() writes at once after waiting for any background write. saveInBackground hands the
 * list to a Writer thread and learns the outcome later through a queued call. Sequence numbers let
 * only the newest outcome set saveFailure_. Split descriptions that fail to write wait in
 * pendingSplits_ and are retried at every save.
 */
#include "library/Library.h"

#include "library/SplitDescription.h"
#include "platform/AppPaths.h"
#include "platform/Bookmark.h"
#include "platform/CanonicalText.h"
#include "platform/Console.h"
#include "platform/FileSaving.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cmath>

namespace ostinel {

namespace {

// The file name without its last extension ("a.b.mp3" -> "a.b"; ".hidden" stays as it is).
QString titleOfFile(const QString& filePath) {
    const QString name = oneLineTitle(QFileInfo(filePath).fileName());
    const qsizetype dot = name.lastIndexOf('.');
    // A dot at index 0 (".hidden") or at the end ("a.") keeps the whole name. -1 means there is no
    // dot.
    if (dot <= 0 || dot == name.size() - 1) return name;
    return name.left(dot);
}

// A song without a date added sorts by its last play instead.
Date sortKey(const Song& song) { return song.dateAdded.value_or(song.lastPlayed); }

// Another file of the same name keeps its song; the folder tells the two apart.
template <typename InUse>
QString distinctTitle(const QString& filePath, const InUse& inUse) {
    const QString title = titleOfFile(filePath);
    QString candidate = title;
    const QString folder = oneLineTitle(QFileInfo(QFileInfo(filePath).absolutePath()).fileName());
    // Example: "song.mp3" in folder "Live" with "song" taken tries "song (Live)", then "song (Live
    // 2)" and so on. With an empty folder name it tries "song", then "song (2)".
    for (int n = 1; inUse(candidate); ++n) {
        const QString mark = n == 1 ? folder : (folder.isEmpty() ? QString::number(n) : folder + ' ' + QString::number(n));
        candidate = mark.isEmpty() ? title : title + " (" + mark + ")";
    }
    return candidate;
}

}  // namespace

// The writer thread of saveInBackground: writes the newest list it was given, one at a time.
struct Library::Writer {
    // The thread starts in the body, not the initializer list, so the mutex, condition and flags
    // it uses exist before run() begins.
    explicit Writer(QString target) : path(std::move(target)) {
        thread = std::thread([this] { run(); });
    }
    // Setting quit under the lock lets run() leave. A list still pending is written first, because
    // run() returns only when nothing is pending.
    ~Writer() {
        {
            const std::lock_guard lock(mutex);
            quit = true;
        }
        changed.notify_all();
        thread.join();
    }
    void give(QList<Song> songs, std::uint64_t sequence, QObject* library,
              std::function<void(std::uint64_t, std::optional<QString>)> settle) {
        {
            const std::lock_guard lock(mutex);
            // A newer list replaces one the thread has not taken yet. Only the latest is written,
            // with its own sequence and settle callback.
            pending = std::move(songs);
            pendingSequence = sequence;
            settleOn = library;
            settler = std::move(settle);
        }
        changed.notify_all();
    }
    /// Until nothing is pending or being written; the last outcome.
    std::pair<std::uint64_t, std::optional<QString>> wait() {
        std::unique_lock lock(mutex);
        // After the wait, the recorded outcome is that of the newest list given.
        changed.wait(lock, [this] { return !pending && !busy; });
        return {doneSequence, doneFailure};
    }
    bool idle() {
        const std::lock_guard lock(mutex);
        return !pending && !busy;
    }
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return quit || pending.has_value(); });
            if (!pending) return;
            const QList<Song> songs = std::move(*pending);
            const std::uint64_t sequence = pendingSequence;
            pending.reset();
            // The write runs with the lock released, so give() and idle() never wait on the disk.
            // busy covers the time between taking pending and recording the outcome.
            busy = true;
            lock.unlock();
            // Encoded here too: for thousands of songs that is tens of milliseconds.
            std::optional<QString> failure;
            try {
                const std::string bytes = encodeSongList(songs);
                failure = replaceFile(path, QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
            } catch (const JsonEncodeError& error) {
                failure = QString::fromStdString(error.what());
            }
            lock.lock();
            busy = false;
            doneSequence = sequence;
            doneFailure = failure;
            // The outcome reaches the library's thread as a queued call. settleOn is the context
            // object, so Qt does not run the call once the library is gone.
            if (settleOn) {
                QMetaObject::invokeMethod(settleOn, [settle = settler, sequence, failure] { settle(sequence, failure); },
                                          Qt::QueuedConnection);
            }
            // Wakes wait(), which returns once nothing is pending or busy.
            changed.notify_all();
        }
    }

    const QString path;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    // Set by give() and taken by run(); it holds one list at most.
    std::optional<QList<Song>> pending;
    std::uint64_t pendingSequence = 0;
    bool busy = false;
    bool quit = false;
    std::uint64_t doneSequence = 0;
    std::optional<QString> doneFailure;
    QObject* settleOn = nullptr;
    std::function<void(std::uint64_t, std::optional<QString>)> settler;
};

Library::~Library() {
    // Waiting settles the last background outcome before the writer, destroyed next, shuts its
    // thread down.
    if (writer_) waitForBackgroundSave();
}

Library::Library(QObject* parent) : QObject(parent) {
    const QString folder = AppPaths::appDirectory();
    QDir().mkpath(folder);
    savePath_ = AppPaths::libraryFile();
    // Left by a save that was killed before its rename; never the library itself.
    removeStaleTemporaryFiles(folder, {QStringLiteral("library.json")});
    load();
}

void Library::setSongs(QList<Song> songs) {
    songs_ = std::move(songs);
    emit songsChanged();
}

void Library::setActiveSongID(std::optional<QUuid> id) {
    activeSongID_ = id;
    emit activeSongIDChanged();
}

qsizetype Library::indexOf(const QUuid& id) const {
    for (qsizetype i = 0; i < songs_.size(); ++i) {
        if (songs_[i].id == id) return i;
    }
    return -1;
}

void Library::load() {
    const QFileInfo info(savePath_);
    // A missing file is a fresh library, not a failure. A dangling symlink still counts as
    // present; its read fails and is reported.
    if (!info.exists() && !info.isSymLink()) return;

    QFile file(savePath_);
    QByteArray bytes;
    QString failure;
    if (!file.open(QIODevice::ReadOnly)) {
        failure = file.errorString();
    } else {
        bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) failure = file.errorString();
    }
    if (failure.isEmpty()) {
        try {
            QList<Song> songs = decodeSongList(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            // A title stored with a line break by an older version shows as one line.
            for (Song& song : songs) song.title = oneLineTitle(song.title);
            setSongs(std::move(songs));
            // Sorting changes songs_ in place after setSongs, so songsChanged is emitted again for
            // the sorted order.
            sortSongs(songs_);
            emit songsChanged();
            return;
        } catch (const JsonDecodeError& error) {
            failure = QString::fromStdString(error.what());
        }
    }
    // Cleared only on a failed read.
    readWhole_ = false;
    consoleLine("Failed to load library: " + failure);
    // Kept aside now, before anything can be saved in its place, so the window can say where.
    unreadableFileNeedsPreserving_ = !preserveUnreadableFile(true);
}

void Library::sortSongs(QList<Song>& songs) {
    // Newest key first; stable_sort keeps the stored order among equal keys.
    std::stable_sort(songs.begin(), songs.end(),
                     [](const Song& a, const Song& b) { return sortKey(a) > sortKey(b); });
}

void Library::addFileNotice(const QString& line) {
    consoleLine(line);
    fileNotices_.push_back(line);
    emit fileNoticeAdded(line);
}

bool Library::preserveUnreadableFile(bool reportFailure) {
    const QFileInfo info(savePath_);
    // true also lets the callers clear unreadableFileNeedsPreserving_, since nothing is left to
    // protect.
    if (!info.exists() && !info.isSymLink()) return true;  // gone meanwhile: nothing to keep
    const MovedAside moved = moveUnreadableFileAside(savePath_);
    // Called from a save with reportFailure false, because the save reports its own failure
    // instead.
    if (!moved.ok()) {
        if (reportFailure) {
            addFileNotice("The unreadable library file could not be moved aside (" + moved.failure +
                          "); it is left as it is and no save replaces it.");
        }
        return false;
    }
    addFileNotice("Moved the unreadable library file aside to: " + moved.path);
    return true;
}

void Library::setSaveFailure(std::optional<QString> reason) {
    // An equal reason emits nothing, so a repeated identical failure does not signal again.
    if (reason == saveFailure_) return;
    saveFailure_ = std::move(reason);
    emit saveFailureChanged();
}

void Library::saveFailed(const QString& reason) {
    consoleLine("Failed to save library: " + reason);
    setSaveFailure(reason);
}

std::optional<std::string> Library::bytesToSave() {
    std::string bytes;
    // Encoding comes first, so a list that cannot be encoded leaves the unreadable file where it
    // is.
    try {
        bytes = encodeSongList(songs_);
    } catch (const JsonEncodeError& error) {
        saveFailed(QString::fromStdString(error.what()));
        return std::nullopt;
    }
    if (unreadableFileNeedsPreserving_) {
        if (!preserveUnreadableFile(false)) {
            saveFailed(QStringLiteral("the unreadable library file in its place could not be moved aside"));
            return std::nullopt;
        }
        unreadableFileNeedsPreserving_ = false;
    }
    return bytes;
}

bool Library::save() {
    // The splits' own copies are written whatever becomes of library.json: they are on another
    // folder, which may take files when this one does not.
    struct WriteSplitsLast {
        Library* library;
        // Runs on every return path, after the library file attempt, whether it worked or not.
        ~WriteSplitsLast() { library->writePendingSplitDescriptions(); }
    } writeSplitsLast {this};
    // A background save still being written goes first: the file ends with this list.
    waitForBackgroundSave();
    const std::uint64_t sequence = ++saveSequence_;
    // Marks this save as settled before writing, so a queued background report with a smaller
    // sequence is ignored when it arrives.
    settledSequence_ = sequence;
    const std::optional<std::string> bytes = bytesToSave();
    if (!bytes) return false;
    if (const auto failure = replaceFile(savePath_, QByteArrayView(bytes->data(), static_cast<qsizetype>(bytes->size())))) {
        saveFailed(*failure);
        return false;
    }
    setSaveFailure(std::nullopt);
    // The result is computed before writeSplitsLast's destructor runs, so it reflects split
    // failures recorded by earlier writes.
    return pendingSplits_.isEmpty() || std::all_of(pendingSplits_.begin(), pendingSplits_.end(), [](const auto& entry) {
               return entry.second.failure.isEmpty();
           });
}

void Library::saveInBackground() {
    // A split's own copy is small and on another folder: it is written here, as save() writes it.
    writePendingSplitDescriptions();
    const std::uint64_t sequence = ++saveSequence_;
    if (unreadableFileNeedsPreserving_) {
        if (!preserveUnreadableFile(false)) {
            // A refused save settles its own sequence at once, so a late report from an earlier
            // background write cannot clear this failure.
            settledSequence_ = sequence;
            saveFailed(QStringLiteral("the unreadable library file in its place could not be moved aside"));
            return;
        }
        unreadableFileNeedsPreserving_ = false;
    }
    // Created on the first background save and kept until the library is destroyed.
    if (!writer_) writer_ = std::make_unique<Writer>(savePath_);
    // The list is shared, not copied: the writer encodes it as it is now.
    writer_->give(songs_, sequence, this,
                  [this](std::uint64_t done, std::optional<QString> failure) { settleBackgroundSave(done, failure); });
}

void Library::settleBackgroundSave(std::uint64_t sequence, const std::optional<QString>& failure) {
    // Example: after a synchronous save 5, a queued report for background save 4 returns here
    // without touching saveFailure_.
    if (sequence <= settledSequence_) return;  // a later save has spoken since
    settledSequence_ = sequence;
    if (failure) {
        saveFailed(*failure);
    } else {
        setSaveFailure(std::nullopt);
    }
}

void Library::waitForBackgroundSave() {
    if (!writer_) return;
    const auto [sequence, failure] = writer_->wait();
    settleBackgroundSave(sequence, failure);
}

bool Library::backgroundSavePending() const {
    // Covers a write still running and also a finished one whose queued report has not arrived
    // (settledSequence_ behind saveSequence_).
    return writer_ && (!writer_->idle() || settledSequence_ < saveSequence_);
}

bool Library::retrySave() {
    waitForBackgroundSave();
    // Only a recorded failure leads to a full save. Otherwise only the queued split descriptions
    // are retried.
    if (saveFailure_) save();
    else writePendingSplitDescriptions();
    return !hasUnsavedChanges();
}

QList<std::pair<QString, QString>> Library::splitDescriptionFailures() const {
    QList<std::pair<QString, QString>> failures;
    for (const auto& [folder, pending] : pendingSplits_) {
        // Each failure is paired with the full path of its folder's description file.
        if (!pending.failure.isEmpty()) failures.push_back({QDir(folder).filePath(splitDescriptionFileName()), pending.failure});
    }
    return failures;
}

void Library::queueSplitDescription(const SongStemReference& reference) {
    const std::optional<QString> folder = splitFolderOf(reference);
    if (!folder) return;
    // One entry per folder. A newer reference for the same folder replaces the queued one and
    // keeps its recorded failure.
    for (auto& [waiting, pending] : pendingSplits_) {
        if (waiting == *folder) {
            pending.reference = reference;
            return;
        }
    }
    pendingSplits_.push_back({*folder, PendingSplit{reference, {}}});
}

void Library::writePendingSplitDescriptions() {
    if (pendingSplits_.isEmpty()) return;
    const auto failuresBefore = splitDescriptionFailures();
    // The index moves only past failures, because removeAt shifts the next entry into slot i.
    for (qsizetype i = 0; i < pendingSplits_.size();) {
        PendingSplit& pending = pendingSplits_[i].second;
        const SplitDescriptionWrite wrote = writeSplitDescriptionOf(pending.reference);
        if (wrote.outcome == SplitDescriptionWrite::Outcome::Failed) {
            // Logged only when the failure text changes, so repeated retries of one problem stay
            // quiet.
            if (pending.failure != wrote.problem) {
                consoleLine("Failed to save " + QDir(wrote.folder).filePath(splitDescriptionFileName()) + ": " +
                            wrote.problem);
            }
            pending.failure = wrote.problem;
            ++i;
        } else {
            pendingSplits_.removeAt(i);
        }
    }
    // Compares the whole failure list before and after, and signals only if it differs.
    if (splitDescriptionFailures() != failuresBefore) emit saveFailureChanged();
}

void Library::syncSplitDescriptions() {
    struct Split {
        QUuid songID;
        QString title;
        SongStemReference reference;
    };
    // Snapshotted first, so the loop can change songs_ while it walks the splits.
    std::vector<Split> splits;
    for (const Song& song : songs_) {
        for (const SongStemReference& reference : song.stemReferenceCandidates()) splits.push_back({song.id, song.title, reference});
    }
    const auto failuresBefore = splitDescriptionFailures();
    bool tookVolumes = false;
    for (const auto& [songID, title, reference] : splits) {
        const SplitDescriptionWrite wrote = writeSplitDescriptionOf(reference);
        switch (wrote.outcome) {
        case SplitDescriptionWrite::Outcome::NewerInFolder: {
            // The folder's volumes were set later: the library takes them (and their time), and
            // the musician hears of it once, since both copies agree from now on.
            bool differed = false;
            const auto take = [&](SongStemReference& entry) {
                // Only entries equal to the written reference take the folder's volumes. Stems are
                // matched by name through textEquals.
                if (!(entry == reference)) return;
                for (StemFile& stem : entry.stems) {
                    for (const StemFile& newer : wrote.newer.stems) {
                        if (!textEquals(newer.name, stem.name)) continue;
                        // differed records whether any volume really changed. A newer time stamp
                        // with the same volumes is taken without a notice.
                        differed = differed || newer.volume != stem.volume;
                        stem.volume = newer.volume;
                    }
                }
                entry.volumesSetAt = wrote.newer.volumesSetAt;
            };
            const qsizetype index = indexOf(songID);
            if (index < 0) break;
            Song& song = songs_[index];
            if (song.stemReference) take(*song.stemReference);
            if (song.stemReferenceHistory) {
                for (SongStemReference& entry : *song.stemReferenceHistory) take(entry);
            }
            // Set even when no volume differed, so the newer time stamps are saved too.
            tookVolumes = true;
            consoleLine("Took the later volumes of " + QDir(wrote.folder).filePath(splitDescriptionFileName()));
            if (differed) {
                addFileNotice(QStringLiteral("The stem volumes of \u201C") + title + QStringLiteral("\u201D in ") +
                              QDir(wrote.folder).filePath(splitDescriptionFileName()) +
                              QStringLiteral(" were set later than those in the library (a library restored from an "
                                             "older backup?); the later volumes are kept."));
            }
            break;
        }
        case SplitDescriptionWrite::Outcome::Written:
            // Read means the folder held a readable but older description, which is only logged. A
            // missing or damaged one is reported to the musician.
            if (wrote.before == SplitDescription::State::Read) {
                consoleLine("Wrote the library's values into " + QDir(wrote.folder).filePath(splitDescriptionFileName()));
            } else {
                addFileNotice(QStringLiteral("The split of \u201C") + title + QStringLiteral("\u201D had ") +
                              (wrote.before == SplitDescription::State::Missing ? QStringLiteral("lost its ")
                                                                                 : QStringLiteral("a damaged ")) +
                              splitDescriptionFileName() + QStringLiteral("; it was written again from the library."));
            }
            break;
        case SplitDescriptionWrite::Outcome::Failed:
            consoleLine("Failed to save " + QDir(wrote.folder).filePath(splitDescriptionFileName()) + ": " + wrote.problem);
            // The failed split joins the retry queue, and its folder's entry gets the failure text
            // at once, so splitDescriptionFailures shows it before the next save.
            queueSplitDescription(reference);
            for (auto& [folder, pending] : pendingSplits_) {
                if (folder == wrote.folder) pending.failure = wrote.problem;
            }
            break;
        case SplitDescriptionWrite::Outcome::NotThisSplit:
            consoleLine("Left " + QDir(wrote.folder).filePath(splitDescriptionFileName()) +
                        " as it is: it describes another split than the library names there");
            break;
        case SplitDescriptionWrite::Outcome::Same:
        case SplitDescriptionWrite::Outcome::NoFolder:
            break;
        }
    }
    // Volumes taken from folders are saved once after the loop, not once per split.
    if (tookVolumes) {
        emit songsChanged();
        save();
    }
    if (splitDescriptionFailures() != failuresBefore) emit saveFailureChanged();
}

std::optional<QUuid> Library::songOfFile(const QString& filePath) const {
    // Compared by canonical path, so another path to an added file finds its song. A path that
    // does not resolve matches nothing.
    const QString wanted = QFileInfo(filePath).canonicalFilePath();
    if (wanted.isEmpty()) return std::nullopt;
    for (const Song& song : songs_) {
        try {
            // Each song's bookmark is resolved in turn, so this is a linear scan with file-system
            // work per song.
            if (QFileInfo(resolveBookmark(song.bookmarkData).path).canonicalFilePath() == wanted) return song.id;
        } catch (const BookmarkError&) {
            // Its file is gone or its bookmark is damaged: it is not this file.
        }
    }
    return std::nullopt;
}

bool Library::isTitleInUse(const QString& title, const std::optional<QUuid>& except) const {
    // except leaves out the song being renamed, so keeping its own title is allowed.
    return std::any_of(songs_.begin(), songs_.end(),
                       [&](const Song& song) { return song.id != except && textEquals(song.title, title); });
}

std::optional<QUuid> Library::addSong(const QString& filePath, double duration) {
    consoleLine("Attempting to add song: " + filePath);
    // A file already in the list returns its existing id and adds nothing.
    if (const std::optional<QUuid> existing = songOfFile(filePath)) {
        consoleLine("Already in the library: " + filePath);
        return existing;
    }
    // Access is stopped on each path that started it: after a bookmark failure and after the save.
    const bool accessing = startAccessingSecurityScopedResource(filePath);
    consoleLine(QString("startAccessing returned: ") + (accessing ? "true" : "false"));

    Song song;
    song.id = QUuid::createUuid();
    try {
        song.bookmarkData =
            createBookmark(filePath, bookmarkWithSecurityScope | bookmarkSecurityScopeAllowOnlyReadAccess);
    } catch (const BookmarkError& error) {
        if (accessing) stopAccessingSecurityScopedResource(filePath);
        consoleLine("Failed to create bookmark: " + QString::fromStdString(error.what()));
        return std::nullopt;
    }
    consoleLine("Bookmark created successfully, size: " + QString::number(song.bookmarkData.size()));

    // Chosen against the current list, so two files with the same name get distinct titles.
    song.title = distinctTitle(filePath, [this](const QString& title) { return isTitleInUse(title); });
    // A non-finite duration is stored as 0, so the saved list holds only finite numbers.
    song.duration = std::isfinite(duration) ? duration : 0.0;
    song.dateAdded = Date::now();
    song.lastPlayed = Date::now();
    const QUuid id = song.id;

    // Prepended, so the newest song sits at the top, as in the sort by date added.
    songs_.prepend(std::move(song));
    emit songsChanged();
    save();
    if (accessing) stopAccessingSecurityScopedResource(filePath);
    return id;
}

void Library::addPreparedSongs(const std::vector<PreparedSong>& prepared, bool inBackground) {
    if (prepared.empty()) return;
    // The titles in use, canonically, looked up once per batch instead of a scan per song.
    QSet<QString> titles;
    titles.reserve(songs_.size() + static_cast<qsizetype>(prepared.size()));
    // The set holds each title in normalization form C, so only that form is compared.
    for (const Song& song : songs_) titles.insert(song.title.normalized(QString::NormalizationForm_C));
    QList<Song> added;
    added.reserve(static_cast<qsizetype>(prepared.size()));
    for (const PreparedSong& file : prepared) {
        Song song;
        song.id = file.id;
        song.bookmarkData = file.bookmarkData;
        song.title = distinctTitle(file.filePath, [&titles](const QString& title) {
            return titles.contains(title.normalized(QString::NormalizationForm_C));
        });
        // Each new title joins the set at once, so two files of the same name in one batch also
        // get distinct titles.
        titles.insert(song.title.normalized(QString::NormalizationForm_C));
        song.duration = std::isfinite(file.duration) ? file.duration : 0.0;
        song.dateAdded = Date::now();
        // lastPlayed copies dateAdded, so both hold the same moment.
        song.lastPlayed = song.dateAdded.value();
        added.push_back(std::move(song));
    }
    // Each goes first, as one add after another would put it: the last file is at the top.
    std::reverse(added.begin(), added.end());
    added.append(std::move(songs_));
    songs_ = std::move(added);
    emit songsChanged();
    if (inBackground) {
        saveInBackground();
    } else {
        save();
    }
}

bool Library::renameSong(const QUuid& id, const QString& typed) {
    // The title is cleaned before the check, so uniqueness is judged on the form that is stored.
    const QString title = oneLineTitle(typed);
    const qsizetype index = indexOf(id);
    if (index < 0) return false;
    // false for an unknown id and for a clash alike; only a successful rename saves.
    if (isTitleInUse(title, id)) {
        consoleLine("Refused to rename a song to a title another song has: " + title);
        return false;
    }
    songs_[index].title = title;
    emit songsChanged();
    save();
    return true;
}

void Library::updateSongSettings(const QUuid& id, double playbackSpeed, std::optional<LoopRegion> loopRegion,
                                 std::optional<double> bpm, std::optional<double> beatOffset,
                                 std::optional<std::int64_t> timeSignatureNumerator,
                                 std::optional<bool> isMetronomeEnabled, std::optional<bool> isCountInEnabled,
                                 std::optional<std::int64_t> countInBeats) {
    const qsizetype index = indexOf(id);
    if (index < 0) return;
    // Works on a copy that replaces the stored song at the end. Each invalid field keeps its
    // previous value.
    Song song = songs_[index];
    const auto refuse = [](const char* field) {
        consoleLine(QString("Refused a non-finite ") + field + " in a settings update; the previous value is kept.");
    };

    if (std::isfinite(playbackSpeed)) {
        song.playbackSpeed = playbackSpeed;
    } else {
        refuse("playbackSpeed");
    }
    // No region clears the loop. A region with a non-finite bound keeps the old loop whole rather
    // than half-changed.
    if (!loopRegion) {
        song.loopStart.reset();
        song.loopEnd.reset();
    } else if (std::isfinite(loopRegion->lowerBound) && std::isfinite(loopRegion->upperBound)) {
        song.loopStart = loopRegion->lowerBound;
        song.loopEnd = loopRegion->upperBound;
    } else {
        refuse("loop region");
    }
    if (bpm) {
        if (std::isfinite(*bpm)) {
            song.bpm = *bpm;
        } else {
            refuse("bpm");
        }
    }
    if (beatOffset) {
        if (std::isfinite(*beatOffset)) {
            song.beatOffset = *beatOffset;
        } else {
            refuse("beatOffset");
        }
    }
    // Integers and flags need no finiteness check. nullopt leaves them as they are, unlike the
    // loop region, where nullopt clears it.
    if (timeSignatureNumerator) song.timeSignatureNumerator = *timeSignatureNumerator;
    if (isMetronomeEnabled) song.isMetronomeEnabled = *isMetronomeEnabled;
    if (isCountInEnabled) song.isCountInEnabled = *isCountInEnabled;
    if (countInBeats) song.countInBeats = *countInBeats;
    // Every settings update marks the song as played now.
    song.lastPlayed = Date::now();

    songs_[index] = std::move(song);
    emit songsChanged();
    save();
}

void Library::updateSong(const QUuid& id, const std::function<void(Song&)>& change) {
    const qsizetype index = indexOf(id);
    if (index < 0) return;
    Song song = songs_[index];
    change(song);
    // The change runs on a copy, so a refused change leaves the stored song and the file untouched
    // and emits nothing.
    if (!song.hasOnlyFiniteNumbers()) {
        consoleLine("Refused a song change that holds a non-finite number; the song is kept as it was.");
        return;
    }
    songs_[index] = std::move(song);
    emit songsChanged();
    save();
}

void Library::removeSong(const QUuid& id) {
    // An unknown id removes nothing, but the list is still signalled and saved.
    songs_.removeIf([&id](const Song& song) { return song.id == id; });
    emit songsChanged();
    save();
}

void Library::setActiveStemReference(const QUuid& id, const std::optional<SongStemReference>& reference) {
    // A split taken back carries the file's identity as it is now: its folder learns it too.
    if (reference && indexOf(id) >= 0) queueSplitDescription(*reference);
    updateSong(id, [&reference](Song& song) { song.setActiveStemReference(reference); });
}

void Library::keepStemReferences(const QUuid& id, const std::vector<SongStemReference>& splits) {
    const qsizetype index = indexOf(id);
    if (index < 0) return;
    std::vector<SongStemReference> joining;
    std::vector<SongStemReference> known = songs_[index].stemReferenceCandidates();
    for (const SongStemReference& split : splits) {
        // Compared by identity, also against splits taken earlier in this call, so duplicates
        // within splits join once.
        const bool has = std::any_of(known.begin(), known.end(), [&](const SongStemReference& r) { return r.matchesIdentity(split); });
        if (has) continue;
        joining.push_back(split);
        known.push_back(split);
    }
    // Nothing new means no write and no signal.
    if (joining.empty()) return;
    for (const SongStemReference& split : joining) queueSplitDescription(split);
    updateSong(id, [&joining](Song& song) {
        if (!song.stemReferenceHistory) song.stemReferenceHistory.emplace();
        song.stemReferenceHistory->insert(song.stemReferenceHistory->end(), joining.begin(), joining.end());
    });
}

void Library::removeStemReference(const QUuid& id, const SongStemReference& reference) {
    updateSong(id, [&reference](Song& song) { song.removeStemReference(reference); });
}

std::set<DemucsStemSeparationModel> Library::savedStemModels(const QUuid& id) const {
    std::set<DemucsStemSeparationModel> models;
    const qsizetype index = indexOf(id);
    if (index < 0) return models;
    for (const SongStemReference& candidate : songs_[index].stemReferenceCandidates()) {
        // An unknown model name is skipped. A candidate counts only when isSavedReference holds
        // for its model.
        const auto model = demucsStemSeparationModelFromRawValue(candidate.modelName.normalized(QString::NormalizationForm_C).toStdString());
        // The set folds several saved splits of one model into one entry.
        if (model && candidate.isSavedReference(*model)) models.insert(*model);
    }
    return models;
}

void Library::updateStemVolume(const QUuid& id, const QString& stemName, float volume) {
    const qsizetype index = indexOf(id);
    if (index < 0) return;
    Song& song = songs_[index];
    // This overload changes only the active split. A song without one is left alone.
    if (!song.stemReference) return;
    SongStemReference reference = *song.stemReference;
    const auto stem = std::find_if(reference.stems.begin(), reference.stems.end(),
                                   [&stemName](const StemFile& s) { return textEquals(s.name, stemName); });
    if (stem == reference.stems.end()) return;
    // NaN and negatives become 0, and anything above 1 becomes 1, the same rule as
    // clampStemVolume.
    stem->volume = (std::isnan(volume) || volume < 0.0f) ? 0.0f : std::min(volume, 1.0f);
    reference.volumesSetAt = Date::now().secondsSinceReferenceDate;
    song.setActiveStemReference(reference);
    queueSplitDescription(reference);
    emit songsChanged();
    save();
}

void Library::updateStemVolume(const QUuid& id, const SongStemReference& playing, const QString& stemName,
                               float volume) {
    const qsizetype index = indexOf(id);
    if (index < 0) return;
    Song& song = songs_[index];
    // Clamped and stamped once, so every matching entry gets the same value and the same time.
    const float kept = (std::isnan(volume) || volume < 0.0f) ? 0.0f : std::min(volume, 1.0f);
    const double setAt = Date::now().secondsSinceReferenceDate;
    std::vector<SongStemReference> changed;
    // Matched by identity, so the active split and its copies in the history change together. Each
    // entry is pushed once, at its first stem of that name.
    const auto setIn = [&](SongStemReference& reference) {
        if (!reference.matchesIdentity(playing)) return;
        for (StemFile& stem : reference.stems) {
            if (textEquals(stem.name, stemName)) {
                stem.volume = kept;
                reference.volumesSetAt = setAt;
                changed.push_back(reference);
                return;
            }
        }
    };
    if (song.stemReference) setIn(*song.stemReference);
    if (song.stemReferenceHistory) {
        for (SongStemReference& entry : *song.stemReferenceHistory) setIn(entry);
    }
    // Nothing matched: no signal and no save.
    if (changed.empty()) return;
    // The split's own folder keeps its volumes too, so a split taken back comes with them.
    for (const SongStemReference& reference : changed) queueSplitDescription(reference);
    emit songsChanged();
    save();
}

}  // namespace ostinel
