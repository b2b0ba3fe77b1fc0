/*
 * Turns one snapshot of the audio engine's stem fields and the view's own context into the
 * StemMixerState the mixer column shows: the body (empty or strips), the status line, the two
 * model choices, the empty-state caption and the model change card. StemEngineSnapshot::of reads
 * every engine getter once, and deriveStemMixerState then works only on that copy and the context,
 * so it can run whenever a rebuild is due. The key question throughout is whose split the engine's
 * fields describe: the shown song's, or a running split of another song. The answer decides the
 * busy flags, the status texts and whether Cancel is shown. Small helpers format percentages,
 * download sizes and stem names, and order the channels.
 */
#include "ui/stems/StemMixerState.h"

#include "separation/stems/ModelLookup.h"
#include "separation/stems/ModelStore.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace ostinel::ui {

namespace {

// U+2026 (horizontal ellipsis), appended to the loading and splitting texts.
const QChar ellipsis(0x2026);

// Treats an empty string like an absent one, so an engine field cleared to "" does not win over
// the other source in the choices below.
bool isPresent(const std::optional<QString>& text) { return text.has_value() && !text->isEmpty(); }

// No result gives nullopt; otherwise the model is looked up from the result's raw model name.
std::optional<DemucsStemSeparationModel> modelOf(const std::optional<StemSeparationResult>& result) {
    if (!result) return std::nullopt;
    return demucsStemSeparationModelFromRawValue(result->modelName);
}

// There are two models: htdemucs maps to htdemucs6s, and any other value maps to htdemucs. This
// gives the change card its target.
DemucsStemSeparationModel otherModel(DemucsStemSeparationModel model) {
    return model == DemucsStemSeparationModel::htdemucs ? DemucsStemSeparationModel::htdemucs6s
                                                        : DemucsStemSeparationModel::htdemucs;
}

// Slot in the two-entry arrays (modelChoices, modelProblems, modelFolders, downloadBytes,
// savedSplitMissingFiles): htdemucs is 0 and any other model is 1.
std::size_t indexOf(DemucsStemSeparationModel model) {
    return model == DemucsStemSeparationModel::htdemucs ? 0 : 1;
}

}  // namespace

// Each getter is read once here, so a derivation never mixes fields read at different moments.
StemEngineSnapshot StemEngineSnapshot::of(const AudioEngine& engine) {
    StemEngineSnapshot snapshot;
    snapshot.channels = engine.stemMixerChannels();
    snapshot.lastResult = engine.lastStemSeparationResult();
    snapshot.hasLoadedFile = engine.audioFileURL().has_value();
    snapshot.isSeparating = engine.isSeparatingStems();
    snapshot.separationStatus = engine.stemSeparationStatus();
    snapshot.separationError = engine.stemSeparationError();
    snapshot.separationProgress = engine.stemSeparationProgress();
    snapshot.isDownloading = engine.isDownloadingStemModel();
    snapshot.downloadStatus = engine.stemModelDownloadStatus();
    snapshot.downloadError = engine.stemModelDownloadError();
    snapshot.downloadProgress = engine.stemModelDownloadProgress();
    snapshot.installedModels = engine.availableStemSeparationModels();
    return snapshot;
}

QString stemModelTitle(DemucsStemSeparationModel model) {
    return model == DemucsStemSeparationModel::htdemucs ? QStringLiteral("Standard 4-stem")
                                                        : QStringLiteral("Piano + Guitar 6-stem");
}

QString stemModelDownloadBadge(std::int64_t bytes) {
    // Rounds to whole decimal megabytes with a floor of 1: 2,400,000 bytes gives "Downloads ~2
    // MB", and 0 or 300,000 bytes gives "Downloads ~1 MB".
    const long long megabytes = std::max<long long>(1, std::llround(static_cast<double>(bytes) / 1.0e6));
    return QStringLiteral("Downloads ~%1 MB").arg(megabytes);
}

// Sums the files of the catalog entry keyed by the model's raw value, counting negative sizes as
// 0. A model missing from the catalog gives 0.
std::int64_t stemModelDownloadBytes(DemucsStemSeparationModel model, const RemoteCatalog& catalog) {
    const auto entry = catalog.find(rawValue(model));
    if (entry == catalog.end()) return 0;
    std::int64_t total = 0;
    for (const VeskitRemoteFile& file : entry->second) total += std::max<std::int64_t>(file.byteCount, 0);
    return total;
}

// NaN becomes 0 and the value is clamped to [0, 1] before rounding: 0.456 gives 46 and 1.3 gives
// 100.
int stemProgressPercent(double progress) {
    const double clamped = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
    return static_cast<int>(std::round(clamped * 100.0));
}

// Not clamped, so 1.5 gives 150. NaN or an infinite value gives 0.
long long stemVolumePercent(double volume) {
    if (!std::isfinite(volume)) return 0;
    return std::llround(volume * 100.0);
}

// Uppercases the first letter of each word and lowercases the rest: "lead vOCALS" becomes "Lead
// Vocals". Only space, tab, newline and carriage return split words.
QString stemDisplayName(const QString& name) {
    QString shown = name;
    bool startOfWord = true;
    for (QChar& c : shown) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            startOfWord = true;
            continue;
        }
        c = startOfWord ? c.toUpper() : c.toLower();
        startOfWord = false;
    }
    return shown;
}

std::vector<StemMixerChannel> orderedStemChannels(const std::vector<StemMixerChannel>& channels) {
    std::vector<StemMixerChannel> ordered = channels;
    // Moves any channel named "other" (any case) to the end and keeps the rest in order: drums,
    // other, bass becomes drums, bass, other.
    std::stable_partition(ordered.begin(), ordered.end(), [](const StemMixerChannel& channel) {
        return channel.name.toLower() != QLatin1String("other");
    });
    return ordered;
}

QString splittingOtherSongText(const QString& title) {
    return QStringLiteral("Splitting \u201C%1\u201D").arg(title) + ellipsis;
}

StemMixerState deriveStemMixerState(const StemEngineSnapshot& engine, const StemViewContext& context) {
    StemMixerState state;

    // Whose split do the engine's split and download fields describe?
    const bool otherSongSplit = context.runningSplit && context.runningSplit->songId != context.songId;
    const bool fieldsAreOwn = !otherSongSplit && !context.engineFieldsForeign;
    const bool engineBusy = engine.isSeparating || engine.isDownloading;

    // The result: never one known to belong to another song.
    std::optional<StemSeparationResult> result = engine.lastResult;
    // A last result equal to one known to be another song's is replaced by the loaded song's
    // result, which may itself be empty.
    if (result && context.foreignResult && *result == *context.foreignResult) result = context.loadedSongResult;

    state.channels = orderedStemChannels(engine.channels);
    state.hasSoloedStem = std::any_of(engine.channels.begin(), engine.channels.end(),
                                      [](const StemMixerChannel& channel) { return channel.isSoloed; });
    // With no result, the count falls back to the number of engine channels.
    state.separatedStemCount = result ? static_cast<int>(result->stems.size()) : static_cast<int>(engine.channels.size());
    state.activeModel = modelOf(result);
    // The folder comes from the first stem's file path and stays unset when there are no stems or
    // that path is empty.
    if (result && !result->stems.empty() && !result->stems.front().fileURL.empty()) {
        state.stemFolder = QFileInfo(QString::fromStdString(result->stems.front().fileURL.string())).absolutePath();
    }
    state.canSplitStems = engine.hasLoadedFile;
    // The body depends only on the engine's channels, not on whether a result is known.
    state.body = engine.channels.empty() ? StemMixerState::Body::Empty : StemMixerState::Body::Strips;
    // The shown song's own split counts from the request, also before the engine reports it.
    state.isBusy = !otherSongSplit && (context.runningSplit.has_value() || (fieldsAreOwn && engineBusy));
    // Another song's split never sets isBusy; it shows up only through this flag.
    state.isBusyWithOtherSong = otherSongSplit;
    state.isLoadingSavedStems = context.isLoadingSavedStems;
    state.subtitle = engine.channels.empty() ? QStringLiteral("Split a track to shape the parts")
                                             : QStringLiteral("Shape the separated tracks");
    state.emptyTitle = state.isLoadingSavedStems ? QStringLiteral("Loading saved stems") + ellipsis
                                                 : QStringLiteral("No stems yet");

    // Status line: the download's texts while it runs, the split's otherwise; another song's
    // split shows only its progress.
    std::optional<QString> status;
    std::optional<QString> error;
    std::optional<double> progress;
    bool lineBusy = false;
    // The percentage of the split this view started is the split's own: a load of another
    // song's saved stems writes the engine's field too (to 100 %).
    const auto separationProgress = [&]() -> std::optional<double> {
        return context.runningSplit ? context.runningSplit->progress : engine.separationProgress;
    };
    if (fieldsAreOwn) {
        lineBusy = engineBusy;
        // Download texts win while a download runs. The error takes a present download error
        // first, else the split's error, whichever job is running.
        status = engine.isDownloading ? engine.downloadStatus : engine.separationStatus;
        error = isPresent(engine.downloadError) ? engine.downloadError : engine.separationError;
        progress = engine.isDownloading ? engine.downloadProgress : separationProgress();
        if (context.runningSplit && engineBusy && !isPresent(status) && !isPresent(error)) {
            // The song's own load cleared the engine's texts while its split runs on.
            status = splittingOtherSongText(context.runningSplit->songTitle);
        }
    } else if (otherSongSplit) {
        lineBusy = true;
        status = splittingOtherSongText(context.runningSplit->songTitle);
        progress = engine.isDownloading ? engine.downloadProgress : separationProgress();
        // Once the engine is idle the bar is dropped, while the line still names the other song's
        // split.
        if (!engineBusy) progress.reset();
    }
    StemStatusLineState& line = state.statusLine;
    // The view's own notice is about the latest request (it is dropped at the next request and
    // at a song change), so it goes before the engine's error.
    if (context.notice && !context.notice->text.isEmpty()) {
        line.message = context.notice->text;
        line.isError = context.notice->isError;
    } else if (isPresent(error)) {
        line.message = error;
        line.isError = true;
    } else if (isPresent(status)) {
        line.message = status;
        // A percent appears only beside a busy status with known progress. A notice or an error
        // never carries one.
        if (lineBusy && progress) line.percent = stemProgressPercent(*progress);
    }
    if (!line.message && state.isLoadingSavedStems && state.body == StemMixerState::Body::Strips) {
        // The card's switch to a saved split: the stems shown play on meanwhile.
        line.message = QStringLiteral("Loading saved stems") + ellipsis;
    }
    // The bar does not depend on which message won: a notice or an error shown during a busy job
    // still gets the clamped progress.
    if (lineBusy && progress) line.progress = std::isnan(*progress) ? 0.0 : std::clamp(*progress, 0.0, 1.0);
    // Cancel shows for any split this view started, even another song's, and for an engine job on
    // the shown song.
    line.showCancel = context.runningSplit.has_value() || (fieldsAreOwn && engineBusy);

    // Model choice.
    const bool choicesEnabled =
        state.canSplitStems && !state.isBusy && !state.isBusyWithOtherSong && !state.isLoadingSavedStems;
    bool anyUsable = false;
    bool anyChecking = false;
    // Each model fills its own slot through indexOf, whatever order allDemucsStemSeparationModels
    // yields.
    for (const DemucsStemSeparationModel model : allDemucsStemSeparationModels()) {
        StemModelChoiceState& choice = state.modelChoices[indexOf(model)];
        choice.model = model;
        choice.title = stemModelTitle(model);
        const bool installed = engine.installedModels.count(model) != 0;
        const bool downloadable = context.downloadableModels.count(model) != 0;
        const bool saved = context.savedModels.count(model) != 0;
        // Available means installed only; a model that is downloadable or saved can still be
        // usable.
        choice.isAvailable = installed;
        if (model == DemucsStemSeparationModel::htdemucs) {
            choice.detail = QStringLiteral("Drums, bass, vocals, and other. Best default quality.");
            choice.symbol = QStringLiteral("waveform");
        } else {
            choice.detail = QStringLiteral("Adds piano and guitar. Experimental separation quality.");
            choice.symbol = QStringLiteral("pianokeys");
        }
        bool usable = true;
        const std::optional<QString>& problem = context.modelProblems[indexOf(model)];
        // Files found and not judged yet: neither missing nor refused.
        const bool checking = !installed && !downloadable && !saved && context.checkingModels.count(model) != 0;
        // A model that is only saved also gets its detail replaced with the problem found or with
        // where to put its files.
        if (!installed && !downloadable && !checking) {
            // Say how to get the model, or what is wrong with the one found.
            choice.detail = problem ? *problem : stemModelPlacementText(model, context.modelFolders[indexOf(model)]);
        }
        // Badges in priority order: Ready, download size, Saved, Checking, Cannot be used, Not
        // available in this build. Only the last three make the choice unusable.
        if (installed) {
            choice.badge = QStringLiteral("Ready");
            choice.badgeAccent = true;
        } else if (downloadable) {
            choice.badge = stemModelDownloadBadge(context.downloadBytes[indexOf(model)]);
        } else if (saved) {
            choice.badge = QStringLiteral("Saved");
        } else if (checking) {
            choice.badge = QStringLiteral("Checking") + ellipsis;
            usable = false;
        } else if (problem) {
            choice.badge = QStringLiteral("Cannot be used");
            usable = false;
        } else {
            choice.badge = QStringLiteral("Not available in this build");
            usable = false;
        }
        // Enabling needs both the column-wide conditions and a usable model, but anyUsable counts
        // usable models even while choices are disabled.
        choice.isEnabled = choicesEnabled && usable;
        anyUsable = anyUsable || usable;
        anyChecking = anyChecking || checking;
    }

    // The caption says what can be done now.
    if (state.isLoadingSavedStems) {
        state.emptyCaption.clear();
    } else if (!state.canSplitStems) {
        // A song shown without a file in the engine is one whose file is being read.
        state.emptyCaption = context.songId ? QStringLiteral("Wait for the song to load, then choose a model to split it.")
                                            : QStringLiteral("Load a song, then split it into stems to unlock the mixer.");
    } else if (state.isBusy) {
        state.emptyCaption = QStringLiteral("Wait for the split to finish: its stems unlock the mixer.");
    } else if (state.isBusyWithOtherSong) {
        state.emptyCaption = QStringLiteral("Wait for the other song\u2019s split to finish, then choose a model for this track.");
    } else if (anyUsable) {
        state.emptyCaption = QStringLiteral("Choose a model to split this track and unlock the mixer.");
    } else if (anyChecking) {
        state.emptyCaption = QStringLiteral("Wait while the models found are checked, then choose one to split this track.");
    } else {
        state.emptyCaption = QStringLiteral("No model can split this track yet: see below for what each one needs.");
    }

    // Model change card, once a split is shown.
    if (state.body == StemMixerState::Body::Strips && state.activeModel) {
        StemModelChangeCardState card;
        card.action = *state.activeModel == DemucsStemSeparationModel::htdemucs
                          ? StemMixerModelAction::splitWithSixStemModel
                          : StemMixerModelAction::splitWithBaseModel;
        card.target = otherModel(*state.activeModel);
        // The card is busy during any split, while the file loads, and while saved stems load.
        card.isBusy = state.isBusy || state.isBusyWithOtherSong || !state.canSplitStems || state.isLoadingSavedStems;
        card.hasSavedTargetModelSplit = context.savedModels.count(card.target) != 0;
        if (!card.hasSavedTargetModelSplit) {
            card.savedTargetSplitMissingFile = context.savedSplitMissingFiles[indexOf(card.target)].value_or(QString());
        }
        card.isTargetModelAvailable = engine.installedModels.count(card.target) != 0;
        // This mirrors the choice's Checking case, but a saved target split takes precedence.
        // Checking and unavailable never hold together.
        card.isCheckingTarget = !card.hasSavedTargetModelSplit && !card.isTargetModelAvailable &&
                                context.downloadableModels.count(card.target) == 0 &&
                                context.checkingModels.count(card.target) != 0;
        card.isUnavailableInBuild = !card.hasSavedTargetModelSplit && !card.isTargetModelAvailable &&
                                    context.downloadableModels.count(card.target) == 0 && !card.isCheckingTarget;
        // The help reuses the target choice's detail, which by now is the problem text or the
        // placement text.
        if (card.isUnavailableInBuild) card.unavailableHelp = state.modelChoices[indexOf(card.target)].detail;
        state.changeCard = card;
    }
    return state;
}

QString stemModelPlacementText(DemucsStemSeparationModel model, const QString& folder) {
    // Builds "Put <files> in <folder>." from modelFileNames and folderForPeople.
    return QStringLiteral("Put ") + modelFileNames(model) + QStringLiteral(" in ") + folderForPeople(folder) +
           QStringLiteral(".");
}

}  // namespace ostinel::ui
