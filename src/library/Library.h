#pragma once
// The user's song library: the one object that owns the song list for the whole run.
//
// Created once at start-up; reads "<app folder>/library.json" when created, keeps the songs in
// memory newest first, and after every change rewrites the whole file (atomically: a reader
// never sees a half-written library). Views observe `songsChanged` and `activeSongIDChanged`,
// emitted on every write of the field, also when the value is unchanged.
//
// Main thread only. File reads and writes are synchronous on the calling thread, except those of
// saveInBackground, whose writing (and wait for the disk) runs on the library's writer thread;
// every later save waits for it, so writes reach the file in the order they were made.
// Never loses the user's file: a save writes a temporary file, checks that every byte reached
// the disk and only then renames it over library.json, so a full disk or a kill leaves the old
// file whole. A library.json that cannot be read (bad JSON, a NUL byte, trailing content, a
// field of the wrong type) is moved aside as "library.unreadable-YYYYMMDD-HHMMSS.json" when it
// is loaded, so the window can say so at start-up; when it cannot be moved, no save replaces it
// until a later attempt has moved it. Temporary files a killed save left behind are removed at
// creation. Songs are found by identifier with a linear scan, first match; an unknown identifier
// changes and writes nothing (except removeSong, which always writes). Failures are printed on
// standard output, never thrown. A file moved aside is kept as a file notice for the window; a
// failed save sets `saveFailure` until a save succeeds, and the changes stay in memory, written
// by the next save that works. Each split's folder keeps its own copy of the split
// (SplitDescription): whatever the library records of a split is written there too, and a copy
// that cannot be written is kept waiting, reported and written again with the next save, as
// library.json is.

#include "library/Song.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace ostinel {

class Library : public QObject {
    Q_OBJECT

public:
    /// Creates "<app folder>" (a failure is ignored: later saves report it) and loads its
    /// library.json, sorted newest first.
    explicit Library(QObject* parent = nullptr);
    /// Waits for a background save still being written.
    ~Library() override;

    const QList<Song>& songs() const { return songs_; }
    /// Replaces the list and notifies; does not write the file.
    void setSongs(QList<Song> songs);

    const std::optional<QUuid>& activeSongID() const { return activeSongID_; }
    /// Not stored in the file.
    void setActiveSongID(std::optional<QUuid> id);

    /// "<app folder>/library.json", fixed at creation.
    const QString& savePath() const { return savePath_; }

    /// Every file notice since creation, oldest first: the console line of each unreadable file
    /// moved aside (naming the new file) or that could not be moved aside, and what start-up
    /// found of the musician's files (addFileNotice). The window shows them.
    const QStringList& fileNotices() const { return fileNotices_; }
    /// Prints the line and keeps it as a file notice.
    void addFileNotice(const QString& line);
    /// False when library.json was there but could not be read: the songs are not what the
    /// musician had, and nothing can be told to be no song's.
    bool wasReadWhole() const { return readWhole_; }
    /// Why the last save failed; none once a save succeeded (or before any failed).
    const std::optional<QString>& saveFailure() const { return saveFailure_; }
    /// Each split description (a split folder's split.json) that holds older values than the
    /// library because it could not be written: its path and why, in the order they failed.
    QList<std::pair<QString, QString>> splitDescriptionFailures() const;
    /// True while changes in memory have not reached library.json or a split's description.
    bool hasUnsavedChanges() const {
        return saveFailure_.has_value() || !pendingSplits_.isEmpty() || backgroundSavePending();
    }
    /// Saves again when changes are waiting (quit calls it); true when nothing is left unsaved.
    bool retrySave();
    /// At start-up: every split folder a song names gets the description the library has of it,
    /// when its own is missing, damaged or says other values. Of the two copies of a split's
    /// volumes the later set wins: a folder whose volumes were set after the library's (a
    /// library.json restored from an older backup) gives them to the library, told once as a
    /// file notice. A repaired damaged or missing one is told as a file notice; one that cannot
    /// be written waits as an unsaved change.
    void syncSplitDescriptions();

    /// A song is its file: the first song whose bookmark leads to the file at `filePath` (the
    /// same real path, also when the file there was replaced since), or none.
    std::optional<QUuid> songOfFile(const QString& filePath) const;
    /// Imports the audio file at absolute path `filePath` with its length in seconds. When the
    /// file already is a song's, nothing changes and that song's id is returned. Otherwise the
    /// file is bookmarked and a new song is inserted first, beside every other song: its title is
    /// the file's name without its extension (made one line), told apart from a title in use by the folder's name
    /// in brackets ("Take (live)", then "Take (live 2)", ...); then the library is saved.
    /// A non-finite `duration` is stored as 0 (it is for display; the engine reads the file).
    /// Returns the song's id, or none when the file could not be bookmarked.
    std::optional<QUuid> addSong(const QString& filePath, double duration);
    /// A file an add has already checked and bookmarked (off the main thread): its song's id,
    /// the absolute path, the bookmark and the length in seconds.
    struct PreparedSong {
        QUuid id;
        QString filePath;
        QByteArray bookmarkData;
        double duration = 0.0;
    };
    /// Inserts one song per prepared file, in order, each first as addSong would (titles told
    /// apart the same way), with one change notice and one save for all of them: an add of
    /// hundreds of files costs one write of the file, not one per song. Nothing is checked
    /// against the files already in the library (the caller did that). With `inBackground` the
    /// save is saveInBackground().
    void addPreparedSongs(const std::vector<PreparedSong>& prepared, bool inBackground = false);
    /// Sets the title as given, made one line (empty titles included), and saves. A title another
    /// song has is refused: nothing changes or is written, and the result is false.
    bool renameSong(const QUuid& id, const QString& title);
    /// True when a song other than `except` has this title (canonically equal).
    bool isTitleInUse(const QString& title, const std::optional<QUuid>& except = std::nullopt) const;
    /// Writes speed and loop always, the other settings when given, `lastPlayed` = now; saves.
    /// A NaN or infinite value is refused and the field keeps its old value (a loop with one
    /// such bound keeps the old loop), so one bad value never makes every later save fail.
    void updateSongSettings(const QUuid& id, double playbackSpeed, std::optional<LoopRegion> loopRegion,
                            std::optional<double> bpm, std::optional<double> beatOffset,
                            std::optional<std::int64_t> timeSignatureNumerator,
                            std::optional<bool> isMetronomeEnabled, std::optional<bool> isCountInEnabled,
                            std::optional<std::int64_t> countInBeats);
    /// Applies `change` to the first song with `id` and saves. A change that would leave a
    /// non-finite number in the song is refused (nothing changes, nothing is written).
    void updateSong(const QUuid& id, const std::function<void(Song&)>& change);
    /// Removes every song with `id` and saves, also when none matched. Stem files stay on disk.
    void removeSong(const QUuid& id);

    /// Song::setActiveStemReference on the song, then save.
    void setActiveStemReference(const QUuid& id, const std::optional<SongStemReference>& reference);
    /// Song::removeStemReference on the song, then save.
    void removeStemReference(const QUuid& id, const SongStemReference& reference);
    /// Splits of the song's recording found again: each joins the song's history, after what it
    /// holds, unless the song has a split of that model already (as matchesIdentity); the active
    /// reference stays. Saves when one joined.
    void keepStemReferences(const QUuid& id, const std::vector<SongStemReference>& splits);
    /// The models for which the song has a saved reference; empty for an unknown song.
    std::set<DemucsStemSeparationModel> savedStemModels(const QUuid& id) const;
    /// Sets one stem's volume (clamped to 0...1, NaN gives 0) in the active reference, which
    /// then also moves to the front of the history; saves. No song, no active reference or no
    /// such stem: nothing changes or is written.
    void updateStemVolume(const QUuid& id, const QString& stemName, float volume);
    /// Sets one stem's volume (clamped as above) in the song's split that `playing` names (by
    /// model, as SongStemReference::matchesIdentity): the active reference or one of the
    /// history, whichever it is, without changing which split is active; saves. The active
    /// reference may be one that failed to load while another split plays: the volume goes to
    /// the one that plays. No song, no such split or no such stem: nothing changes.
    void updateStemVolume(const QUuid& id, const SongStemReference& playing, const QString& stemName, float volume);

    /// Writes the whole list to savePath(), then every split description that waits. Called by
    /// every changing operation. False when something could not be written (the reasons are in
    /// saveFailure() and splitDescriptionFailures()).
    bool save();
    /// As save(), but the list is handed to the writer thread and the call returns at once: a
    /// disk slow to take the file (its flush can take a second on a busy disk) does not hold up
    /// the window. A newer list handed over before the older one was written replaces it. A
    /// failure is reported as save()'s are, on this thread, once known; hasUnsavedChanges() is
    /// true until the list is written.
    void saveInBackground();

    /// Stable sort, newest first by `dateAdded`, else `lastPlayed`.
    static void sortSongs(QList<Song>& songs);

signals:
    void songsChanged();
    void activeSongIDChanged();
    /// A notice was appended to fileNotices().
    void fileNoticeAdded(const QString& message);
    /// saveFailure() or splitDescriptionFailures() changed: a save failed for a new reason, or
    /// one succeeded after a failure.
    void saveFailureChanged();

private:
    struct Writer;
    void load();
    /// The list as the file holds it, with what has to happen before a save (an unreadable file
    /// moved aside); none when the save cannot be made (the failure is recorded).
    std::optional<std::string> bytesToSave();
    /// Waits until the writer thread has written what it was given, and takes its outcome.
    void waitForBackgroundSave();
    bool backgroundSavePending() const;
    /// The outcome of the background save numbered `sequence`, unless a later save settled it.
    void settleBackgroundSave(std::uint64_t sequence, const std::optional<QString>& failure);
    qsizetype indexOf(const QUuid& id) const;
    /// Moves an unreadable library.json aside; false when that failed (it is left in place, and
    /// a notice says so when `reportFailure`).
    bool preserveUnreadableFile(bool reportFailure);
    /// Prints "Failed to save library: <reason>" and keeps the reason until a save succeeds.
    void saveFailed(const QString& reason);
    void setSaveFailure(std::optional<QString> reason);
    /// The split's description is to say what `reference` says; written with the next save.
    void queueSplitDescription(const SongStemReference& reference);
    /// Writes the waiting descriptions; those that fail stay waiting with their reason.
    void writePendingSplitDescriptions();

    struct PendingSplit {
        SongStemReference reference;
        QString failure;  ///< empty until a write failed
    };

    QList<Song> songs_;
    std::optional<QUuid> activeSongID_;
    QString savePath_;
    bool unreadableFileNeedsPreserving_ = false;
    bool readWhole_ = true;
    QStringList fileNotices_;
    std::optional<QString> saveFailure_;
    /// By the split's folder (one entry per folder: the latest values win), oldest first.
    QList<std::pair<QString, PendingSplit>> pendingSplits_;
    std::unique_ptr<Writer> writer_;
    std::uint64_t saveSequence_ = 0;  // numbers every save, so an older outcome never wins
    std::uint64_t settledSequence_ = 0;
};

}  // namespace ostinel
