#pragma once
// The stem actions behind the mixer column: split the shown song (a split saved for that model
// and made from the loaded file is loaded first), cancel a running split, reveal the stem folder
// in the file manager, store a stem's volume, and ask before quitting while a split runs.
//
//     StemActions actions(services);
//     actions.setSongId(songID);
//     actions.splitStems(DemucsStemSeparationModel::htdemucs);   // returns at once
//     connect(&actions, &StemActions::changed, view, &View::refresh);
//
// The song is captured when the split is asked for: its result is recorded for that song even
// when another song is shown by then, and is never shown as the new song's. The view's own
// in-flight flag runs from the request to the split's completion. Failures that set no engine
// field (no verified download source, a split already running, a changed track, a missing
// catalog entry) become the view's notice, which the status line shows.
//
// Main thread only. The services must outlive this object; a completion that arrives after
// it is gone is dropped.

#include "library/DemucsStemSeparationModel.h"
#include "library/Song.h"
#include "library/StemSeparationResult.h"
#include "separation/stems/AsyncResult.h"
#include "ui/common/AppServices.h"
#include "ui/stems/StemMixerState.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <optional>

class QWidget;

namespace ostinel::ui {

class StemActions : public QObject {
    Q_OBJECT
public:
    explicit StemActions(AppServices& services, QObject* parent = nullptr);

    /// The song shown by the column; a change drops the previous song's notice.
    void setSongId(std::optional<QUuid> songId);
    const std::optional<QUuid>& songId() const { return songId_; }

    /// Loads the shown song's split saved for `model` and made from the loaded file, in the
    /// background while the song plays on (the column says "Loading saved stems…"), or else
    /// splits the loaded file with it: also when a file of that split is gone (the new split
    /// keeps its volumes) or it cannot be read (the notice says so).
    void splitStems(DemucsStemSeparationModel model);
    /// Cancels the running split (and its model download).
    void cancelSplit();
    /// True from a split request to its completion.
    bool isSplitInFlight() const { return runningSplit_.has_value(); }
    /// True while a split of that song is in flight.
    bool isSplittingSong(const QUuid& songId) const { return runningSplit_ && runningSplit_->songId == songId; }

    /// The song whose saved stems the window is reading and attaching (none: no such load).
    /// While it is the shown song, the column says so and no split starts: a split nobody
    /// needed, or one that takes the player from under the load.
    void setLoadingSavedStems(std::optional<QUuid> songId);
    bool isLoadingSavedStems() const {
        return songId_ && (loadingSavedStemsSong_ == songId_ || switchingSavedSplitSong_ == songId_);
    }

    /// The song left the library: its running split is cancelled and leaves no stem folder, and
    /// other songs may split at once (a request made while the cancelled split winds down
    /// starts when it has).
    void songRemoved(const QUuid& songId);

    /// A saved split of the shown song that could not be played (a stem file gone): the
    /// notice names the split and the reason ("Saved stem file is missing: drums.wav").
    void reportSavedSplitFailure(const SongStemReference& reference, const QString& reason);
    /// A saved split of the shown song that was made from another recording than its file now
    /// holds (the file was replaced): the notice says it was not used, and why.
    void reportSavedSplitOfAnotherFile(const SongStemReference& reference);
    /// A notice that a saved split lacks a file goes once the file is back. Run at each refresh
    /// just before the context is taken, so the red line and the card's "Saved" change together.
    void dropNoticeOfFilesBack();
    /// Drops the notice shown (a saved split that was not used, once one found on disk plays).
    void clearNotice() { setNotice(std::nullopt); }

    /// Opens `folder` in the file manager; no folder or a failure becomes the notice, which then
    /// names the folder's full path (the home folder written as "~").
    void openStemFolder(const std::optional<QString>& folder);

    /// The engine's volume for one stem (by name), on every slider movement.
    void setStemVolume(const QString& name, float volume);
    /// A volume drag began: its end is stored with the song shown now, even when another song
    /// is shown by then.
    void beginStemVolumeGesture();
    /// Stores a stem's volume with the gesture's song (else the shown song), once per gesture,
    /// in the split that played when the gesture began (else the one that plays now).
    void storeStemVolume(const QString& name, float volume);
    void toggleStemSolo(const QString& name);
    void toggleStemMute(const QString& name);

    /// Everything beyond the engine that the column's state is derived from.
    StemViewContext context() const;
    const std::optional<StemViewNotice>& notice() const { return notice_; }

signals:
    /// Anything the context is made of changed.
    void changed();
    /// A split request ended (loaded, split, failed or cancelled).
    void splitFinished();

private:
    void beginSplit(const std::optional<QUuid>& songId, DemucsStemSeparationModel model);
    void switchToSavedSplit(const QUuid& songId, DemucsStemSeparationModel model, const SongStemReference& saved);
    void startSplit(const StemViewContext::RunningSplit& split, DemucsStemSeparationModel model);
    void splitEnded(const StemViewContext::RunningSplit& split, DemucsStemSeparationModel model,
                    const AsyncResult<SongStemReference>& outcome);
    void recordForeignResult(const StemViewContext::RunningSplit& split, DemucsStemSeparationModel model,
                             const QString& message);
    void setNotice(std::optional<StemViewNotice> notice);
    QString songTitle(const std::optional<QUuid>& id) const;
    /// The split whose stems the engine plays (none without stems, or when they are known to be
    /// another song's).
    std::optional<SongStemReference> playingSplit() const;

    AppServices& services_;
    std::optional<QUuid> songId_;
    std::optional<StemViewContext::RunningSplit> runningSplit_;
    bool engineFieldsForeign_ = false;
    std::optional<StemSeparationResult> foreignResult_;
    std::optional<QUuid> foreignResultSong_;
    std::optional<StemViewNotice> notice_;
    std::optional<QUuid> volumeGestureSong_;
    std::optional<SongStemReference> volumeGestureSplit_;
    // The saved splits as a volume gesture found them: every step of a drag refreshes the mixer,
    // and looking for each stem's file on disk at each step was a fifth of what the drag cost the
    // main thread. Looked for again once the gesture ends.
    struct SavedSplitsSeen {
        QUuid song;
        std::set<DemucsStemSeparationModel> models;
        std::array<std::optional<QString>, 2> missingFiles;
    };
    mutable std::optional<SavedSplitsSeen> savedSplitsInGesture_;
    std::optional<QUuid> loadingSavedStemsSong_;
    /// The song whose saved split of the other model the column is switching to (the card).
    std::optional<QUuid> switchingSavedSplitSong_;
    /// The volumes of a saved split that is made again, for the new split's stems.
    std::map<QString, float> carriedVolumes_;
    /// A removed song's split was cancelled and has not ended yet: its engine fields are not
    /// about any song shown, and a new split waits for it (`deferredModel_`).
    bool discardingSplit_ = false;
    std::optional<DemucsStemSeparationModel> deferredModel_;
};

/// The quit guard for the window's close and quit paths. Returns true when no split runs: the
/// caller quits at once. Otherwise asks "A stem split is running. Quit and discard it?" (on a
/// later turn of the event loop) and returns false; when the user agrees, the split is cancelled
/// and `quitNow` is called. When the split ends while the question is open, the question closes
/// and `quitNow` is called: nothing is left to discard.
bool confirmQuitDuringSplit(QWidget* parent, StemJobs& jobs, std::function<void()> quitNow);

/// For a quit the user already agreed to: lets every later close pass the guard above, cancels
/// a running split and calls `quitNow` once it wound down (at most 1.5 s later), or at once
/// when no split runs.
void discardSplitThenQuit(StemJobs& jobs, std::function<void()> quitNow);

/// Cancels the split `jobs` runs, if any.
void cancelRunningSplit(StemJobs& jobs);

/// Asks `confirmQuitDuringSplit` before the watched top-level window closes; the mixer column
/// watches its own window, so closing the main window while a split runs always asks.
class QuitDuringSplitGuard : public QObject {
    Q_OBJECT
public:
    explicit QuitDuringSplitGuard(StemJobs& jobs, QObject* parent = nullptr);
    void watch(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    StemJobs& jobs_;
    QPointer<QWidget> window_;
};

}  // namespace ostinel::ui
