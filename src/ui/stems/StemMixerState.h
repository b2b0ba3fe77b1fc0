#pragma once
// What the stem mixer column shows, worked out from plain values: a snapshot of the audio
// engine's stem fields and what the view itself knows (the loaded song, the split it started
// and for which song, results known to belong to another song, its own messages).
//
//     StemMixerState state = deriveStemMixerState(StemEngineSnapshot::of(engine), context);
//     if (state.body == StemMixerState::Body::Strips) ... state.channels ...
//
// The engine's split and download fields describe whichever split runs, but a load of another
// song (and of its saved stems) writes them too: the percentage of a split this view started is
// the split's own (RunningSplit::progress), never the engine's field. While that split belongs
// to another song than the one shown, the shown song's column says "Splitting “<title>”… NN%"
// and offers no split of its own; a split result that belongs to another song is never shown as
// the loaded song's. Pure functions; any thread.

#include "audio/AudioEngine.h"
#include "audio/StemMixerChannel.h"
#include "library/DemucsStemSeparationModel.h"
#include "library/Song.h"
#include "library/StemSeparationResult.h"

#include <QString>
#include <QUuid>

#include <array>
#include <optional>
#include <set>
#include <vector>

namespace ostinel::ui {

/// The engine's stem fields at one moment.
struct StemEngineSnapshot {
    std::vector<StemMixerChannel> channels;
    std::optional<StemSeparationResult> lastResult;
    bool hasLoadedFile = false;
    bool isSeparating = false;
    std::optional<QString> separationStatus;
    std::optional<QString> separationError;
    std::optional<double> separationProgress;
    bool isDownloading = false;
    std::optional<QString> downloadStatus;
    std::optional<QString> downloadError;
    std::optional<double> downloadProgress;
    std::set<DemucsStemSeparationModel> installedModels;

    static StemEngineSnapshot of(const AudioEngine& engine);
};

/// A message of the view's own: a failure that set no engine field, or a note.
struct StemViewNotice {
    QString text;
    bool isError = true;
    /// A saved split that did not load for a missing file: the notice holds only while a file
    /// of it is still missing, as the card's "Saved" does.
    std::optional<SongStemReference> whileFilesMissingOf = std::nullopt;
};

/// What the view knows beyond the engine.
struct StemViewContext {
    /// The song shown (and loaded).
    std::optional<QUuid> songId;
    /// The split this view started, from the click until its completion.
    struct RunningSplit {
        std::optional<QUuid> songId;
        QString songTitle;
        /// The split's own progress (StemJobs::splitProgress), none before its first report.
        std::optional<double> progress;
    };
    std::optional<RunningSplit> runningSplit;
    /// The engine's split and download fields describe another song's finished split: ignore them.
    bool engineFieldsForeign = false;
    /// A result known to belong to another song; an equal engine result is not the loaded song's.
    std::optional<StemSeparationResult> foreignResult;
    /// The loaded song's own result to use when the engine's belongs to another song.
    std::optional<StemSeparationResult> loadedSongResult;
    /// The shown song's saved stems are being read and attached.
    bool isLoadingSavedStems = false;
    /// Models with a split saved for the shown song.
    std::set<DemucsStemSeparationModel> savedModels;
    /// Per model, base model first: the stem file that a split saved for the loaded file lacks
    /// (it is split again when asked for), checked when the context is made.
    std::array<std::optional<QString>, 2> savedSplitMissingFiles;
    /// Models this build can download (a verified source is configured).
    std::set<DemucsStemSeparationModel> downloadableModels;
    /// Download sizes in bytes, from the catalog.
    std::array<std::int64_t, 2> downloadBytes{0, 0};
    /// Per model, base model first: the folder its files are put in by hand, and why the files
    /// found for it cannot be used (none when they can, or when there are none).
    std::array<QString, 2> modelFolders;
    std::array<std::optional<QString>, 2> modelProblems;
    /// Models whose files were found and are being checked (not judged yet in their present state).
    std::set<DemucsStemSeparationModel> checkingModels;
    std::optional<StemViewNotice> notice;
};

enum class StemMixerModelAction { splitWithSixStemModel, splitWithBaseModel };

struct StemModelChoiceState {
    DemucsStemSeparationModel model{};
    QString title;
    QString detail;
    QString symbol;
    QString badge;
    bool badgeAccent = false;  ///< accent when installed, secondary text otherwise
    bool isAvailable = false;  ///< installed
    bool isEnabled = false;
};

struct StemStatusLineState {
    std::optional<QString> message;
    bool isError = false;
    std::optional<int> percent;         ///< shown beside a status message only
    std::optional<double> progress;     ///< the bar, 0...1, when shown
    bool showCancel = false;
    bool operator==(const StemStatusLineState&) const = default;
};

struct StemModelChangeCardState {
    StemMixerModelAction action{};
    DemucsStemSeparationModel target{};
    bool isBusy = false;
    bool hasSavedTargetModelSplit = false;
    /// The saved split of the target model lacks this stem file: it is made again, and says why.
    QString savedTargetSplitMissingFile;
    bool isTargetModelAvailable = false;
    /// Neither saved, installed nor downloadable: the button is disabled and says so.
    bool isUnavailableInBuild = false;
    /// Its files were found and are being checked: the button waits for the answer.
    bool isCheckingTarget = false;
    /// Then: where to put the model's files, or why the ones found cannot be used.
    QString unavailableHelp;
    bool operator==(const StemModelChangeCardState&) const = default;
};

struct StemMixerState {
    enum class Body { Empty, Strips };
    Body body = Body::Empty;
    /// In display order: every channel not named "other" (any case) first, in engine order.
    std::vector<StemMixerChannel> channels;
    bool hasSoloedStem = false;
    int separatedStemCount = 0;
    std::optional<DemucsStemSeparationModel> activeModel;
    /// The folder of the shown song's split, when one is known.
    std::optional<QString> stemFolder;
    bool canSplitStems = false;
    /// The shown song's own split or download runs (model buttons are removed).
    bool isBusy = false;
    /// Another song's split runs (model buttons stay, disabled).
    bool isBusyWithOtherSong = false;
    /// The shown song's saved stems are on their way: no split is offered meanwhile.
    bool isLoadingSavedStems = false;
    QString subtitle;
    QString emptyTitle;
    /// What the musician can do now: wait for the song or the split, or choose a model. Empty
    /// while saved stems load.
    QString emptyCaption;
    std::array<StemModelChoiceState, 2> modelChoices;
    StemStatusLineState statusLine;
    std::optional<StemModelChangeCardState> changeCard;
};

StemMixerState deriveStemMixerState(const StemEngineSnapshot& engine, const StemViewContext& context);

/// "Put htdemucs_config.json and htdemucs.safetensors in <folder>.", with the home folder
/// written as "~".
QString stemModelPlacementText(DemucsStemSeparationModel model, const QString& folder);

/// "Standard 4-stem", "Piano + Guitar 6-stem".
QString stemModelTitle(DemucsStemSeparationModel model);
/// "Downloads ~84 MB": the catalog's byte counts in whole megabytes.
QString stemModelDownloadBadge(std::int64_t bytes);
/// The sum of the model's catalog byte counts (0 without an entry).
std::int64_t stemModelDownloadBytes(DemucsStemSeparationModel model, const RemoteCatalog& catalog);

/// Nearest whole percent of `progress` clamped to 0...1 (NaN counts as 0), halves away from 0.
int stemProgressPercent(double progress);
/// The channel's volume as a whole percent, halves away from zero, not clamped.
long long stemVolumePercent(double volume);
/// Each word's first character upper case, the rest lower case ("drums" gives "Drums").
QString stemDisplayName(const QString& name);
/// Channels not named "other" (any case) first, then those named "other"; stable.
std::vector<StemMixerChannel> orderedStemChannels(const std::vector<StemMixerChannel>& channels);
/// "Splitting “<title>”…".
QString splittingOtherSongText(const QString& title);

}  // namespace ostinel::ui
