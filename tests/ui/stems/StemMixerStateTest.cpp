// What the stem mixer column shows, worked out from the engine's stem fields and what the view
// knows: one table of situations, and the per-model badges and enabled states.

#include "separation/stems/ModelStore.h"
#include "ui/stems/StemMixerState.h"

#include <QDir>

#include <gtest/gtest.h>

#include <map>

namespace ostinel::ui {
namespace {

// The single-character horizontal ellipsis (U+2026) that status texts end with; expectations
// append it so each comparison matches the derived text character for character.
const QChar ellipsis(0x2026);
// Fresh ids each run: only their inequality matters. A running split of songA counts as another
// song's split while songB is shown.
const QUuid songA = QUuid::createUuid();
const QUuid songB = QUuid::createUuid();

// Builds a four-stem htdemucs result whose stems are bass, drums, other and vocals, with each file
// at /data/Stems/<folder>/<name>.wav. The expected stemFolder is that parent folder:
// "B-1-bbbbbbbb" gives "/data/Stems/B-1-bbbbbbbb".
StemSeparationResult baseResult(const std::string& folder) {
    StemSeparationResult result;
    result.modelName = "htdemucs";
    result.modelWeightsVersion = "v1";
    result.sampleRate = 44100;
    result.channelCount = 2;
    result.frameCount = 100;
    for (const char* name : {"bass", "drums", "other", "vocals"}) {
        result.stems.push_back({name, std::filesystem::path("/data/Stems") / folder / (std::string(name) + ".wav")});
    }
    return result;
}

// Gives one mixer channel per stem, in the stem order. The stem name fills both leading fields,
// with 1.0f and both flags false, so strips exist exactly when a result's stems are in the engine.
std::vector<StemMixerChannel> channelsOf(const StemSeparationResult& result) {
    std::vector<StemMixerChannel> channels;
    for (const auto& stem : result.stems) {
        const QString name = QString::fromStdString(stem.name);
        channels.push_back({name, name, 1.0f, false, false});
    }
    return channels;
}

// One row of what deriveStemMixerState must report. buttonsEnabled is checked against both model
// choices at once. percent is the rounded whole percentage, not the raw fraction.
struct Expected {
    StemMixerState::Body body;
    QString subtitle;
    int stemCount;
    std::optional<QString> folder;
    bool buttonsEnabled;
    bool busy;
    bool busyWithOtherSong;
    std::optional<QString> message;
    bool messageIsError;
    std::optional<int> percent;
    bool hasCard;
};

// A situation to derive: the engine snapshot and the view's context, plus the expectation. The
// label is both the failure trace and the key into expectedCaption, so renaming a case means
// renaming its caption entry.
struct Case {
    const char* label;
    StemEngineSnapshot engine;
    StemViewContext context;
    Expected expected;
};

// Each case starts from a default snapshot and context and sets only what differs. installedModels
// is filled in by the test loop, so every situation here has both models installed.
std::vector<Case> situations() {
    const StemSeparationResult resultA = baseResult("A-1-aaaaaaaa");
    const StemSeparationResult resultB = baseResult("B-1-bbbbbbbb");
    std::vector<Case> cases;

    {
        // No file and no shown song: the model buttons stay disabled.
        Case c{"nothing loaded", {}, {}, {}};
        c.expected = {StemMixerState::Body::Empty, "Split a track to shape the parts", 0, std::nullopt, false, false,
                      false, std::nullopt, false, std::nullopt, false};
        cases.push_back(c);
    }
    {
        // A loaded, shown song with nothing running enables the model buttons, but there are no
        // stems yet.
        Case c{"a song without stems", {}, {}, {}};
        c.engine.hasLoadedFile = true;
        c.context.songId = songB;
        c.expected = {StemMixerState::Body::Empty, "Split a track to shape the parts", 0, std::nullopt, true, false,
                      false, std::nullopt, false, std::nullopt, false};
        cases.push_back(c);
    }
    {
        // The engine's own split of the shown song: busy, buttons disabled, and the engine status
        // is shown. Progress 0.425 is 42.5%, which rounds up to 43.
        Case c{"splitting this song", {}, {}, {}};
        c.engine.hasLoadedFile = true;
        c.engine.isSeparating = true;
        c.engine.separationStatus = QStringLiteral("Drumming") + ellipsis;
        c.engine.separationProgress = 0.425;
        c.context.songId = songB;
        c.context.runningSplit = StemViewContext::RunningSplit{songB, "B", 0.425};
        c.expected = {StemMixerState::Body::Empty, "Split a track to shape the parts", 0, std::nullopt, false, true,
                      false, QStringLiteral("Drumming") + ellipsis, false, 43, false};
        cases.push_back(c);
    }
    {
        // From the click on, before the engine reports anything: the model's download comes first.
        Case c{"downloading the model for this song", {}, {}, {}};
        // Downloading with no progress reported yet: busy with the download status as the message.
        // downloadProgress and the running split's progress are both unset, so there is no
        // percent.
        c.engine.hasLoadedFile = true;
        c.engine.isDownloading = true;
        c.engine.downloadStatus = QStringLiteral("Preparing base model") + ellipsis;
        c.context.songId = songB;
        c.context.runningSplit = StemViewContext::RunningSplit{songB, "B", std::nullopt};
        c.expected = {StemMixerState::Body::Empty, "Split a track to shape the parts", 0, std::nullopt, false, true,
                      false, QStringLiteral("Preparing base model") + ellipsis, false, std::nullopt, false};
        cases.push_back(c);
    }
    {
        // The song is shown from the click on; its file is read before the engine has it.
        Case c{"a song being loaded", {}, {}, {}};
        // songId set while hasLoadedFile is still false: buttons stay disabled and the caption
        // asks to wait for the load.
        c.context.songId = songB;
        c.expected = {StemMixerState::Body::Empty, "Split a track to shape the parts", 0, std::nullopt, false, false,
                      false, std::nullopt, false, std::nullopt, false};
        cases.push_back(c);
    }
    {
        // The split belongs to songA while songB is shown. The message names the running split's
        // title in curly quotes instead of the engine status. isBusy stays false, but
        // isBusyWithOtherSong is set and the buttons are disabled.
        Case c{"splitting another song", {}, {}, {}};
        c.engine.hasLoadedFile = true;
        c.engine.isSeparating = true;
        c.engine.separationStatus = QStringLiteral("Thinking") + ellipsis;
        // The shown song's saved stems, loaded meanwhile, left the engine's field full: the
        // percentage is the split's own all the same.
        c.engine.separationProgress = 1.0;
        c.context.songId = songB;
        // The expected 31% comes from this 0.31, not from the engine's 1.0.
        c.context.runningSplit = StemViewContext::RunningSplit{songA, "A", 0.31};
        c.expected = {StemMixerState::Body::Empty, "Split a track to shape the parts", 0, std::nullopt, false, false,
                      true, QStringLiteral("Splitting \u201C") + "A" + QStringLiteral("\u201D") + ellipsis, false, 31,
                      false};
        cases.push_back(c);
    }
    {
        // Stems of the shown song: strips of four channels, their folder, and a change card. The
        // card is offered because the result is from the base model and the six-stem model is
        // installed.
        Case c{"stems of this song", {}, {}, {}};
        c.engine.hasLoadedFile = true;
        c.engine.lastResult = resultB;
        c.engine.channels = channelsOf(resultB);
        c.engine.separationProgress = 1.0;
        c.context.songId = songB;
        c.expected = {StemMixerState::Body::Strips, "Shape the separated tracks", 4,
                      QStringLiteral("/data/Stems/B-1-bbbbbbbb"), true, false, false, std::nullopt, false,
                      std::nullopt, true};
        cases.push_back(c);
    }
    {
        // A finished after B was loaded: the engine holds A's result (and its "complete" fields)
        // while playing B's saved stems.
        Case c{"a stale result of another song", {}, {}, {}};
        // The engine's fields belong to song A (engineFieldsForeign). The expectation is identical
        // to the previous case, so A's "complete" status and stale error are never shown. The
        // folder comes from loadedSongResult (B), not from the engine's lastResult (A).
        c.engine.hasLoadedFile = true;
        c.engine.lastResult = resultA;
        c.engine.channels = channelsOf(resultB);
        c.engine.separationStatus = QStringLiteral("Stem separation complete");
        c.engine.separationError = QStringLiteral("stale failure of A");
        c.context.songId = songB;
        c.context.engineFieldsForeign = true;
        c.context.foreignResult = resultA;
        c.context.loadedSongResult = resultB;
        c.expected = {StemMixerState::Body::Strips, "Shape the separated tracks", 4,
                      QStringLiteral("/data/Stems/B-1-bbbbbbbb"), true, false, false, std::nullopt, false,
                      std::nullopt, true};
        cases.push_back(c);
    }
    {
        // With no loadedSongResult and no channels, A's stale result in lastResult does not
        // produce strips. The shown song falls back to the empty state with buttons enabled.
        Case c{"a stale result of another song, the shown song without stems", {}, {}, {}};
        c.engine.hasLoadedFile = true;
        c.engine.lastResult = resultA;
        c.context.songId = songB;
        c.context.engineFieldsForeign = true;
        c.context.foreignResult = resultA;
        c.expected = {StemMixerState::Body::Empty, "Split a track to shape the parts", 0, std::nullopt, true, false,
                      false, std::nullopt, false, std::nullopt, false};
        cases.push_back(c);
    }
    return cases;
}

// What the empty state's caption asks of the musician in each situation: what can be done now.
QString expectedCaption(const std::string& situation) {
    // Captions only for situations where the musician must wait or load first. Downloading shares
    // the splitting caption, because the download is part of the split.
    const std::map<std::string, QString> captions{
        {"nothing loaded", "Load a song, then split it into stems to unlock the mixer."},
        {"a song being loaded", "Wait for the song to load, then choose a model to split it."},
        {"splitting this song", "Wait for the split to finish: its stems unlock the mixer."},
        {"downloading the model for this song", "Wait for the split to finish: its stems unlock the mixer."},
        {"splitting another song",
         QStringLiteral("Wait for the other song\u2019s split to finish, then choose a model for this track.")},
    };
    const auto found = captions.find(situation);
    // Every other label, such as a song without stems, shown stems or the stale cases, expects the
    // generic prompt to choose a model.
    return found != captions.end() ? found->second : "Choose a model to split this track and unlock the mixer.";
}

TEST(StemMixerState, FollowsTheEngineOnlyForTheShownSong) {
    // Taken by value so each case can get installedModels without touching the table.
    for (Case c : situations()) {
        SCOPED_TRACE(c.label);
        // Both models installed, so whether a model button is enabled depends only on the
        // situation, not on the model.
        c.engine.installedModels = {DemucsStemSeparationModel::htdemucs, DemucsStemSeparationModel::htdemucs6s};
        const StemMixerState state = deriveStemMixerState(c.engine, c.context);
        const Expected& e = c.expected;
        EXPECT_EQ(state.body, e.body);
        EXPECT_EQ(state.subtitle, e.subtitle);
        EXPECT_EQ(state.separatedStemCount, e.stemCount);
        EXPECT_EQ(state.stemFolder, e.folder);
        // Index 0 is the base model and index 1 the six-stem model, as the title checked in the
        // next test shows.
        EXPECT_EQ(state.modelChoices[0].isEnabled, e.buttonsEnabled);
        EXPECT_EQ(state.modelChoices[1].isEnabled, e.buttonsEnabled);
        EXPECT_EQ(state.isBusy, e.busy);
        EXPECT_EQ(state.isBusyWithOtherSong, e.busyWithOtherSong);
        EXPECT_EQ(state.statusLine.message, e.message);
        EXPECT_EQ(state.statusLine.isError, e.messageIsError);
        EXPECT_EQ(state.statusLine.percent, e.percent);
        EXPECT_EQ(state.changeCard.has_value(), e.hasCard);
        EXPECT_EQ(state.emptyCaption, expectedCaption(c.label));
        // Whenever a card appears here it offers the six-stem split, since every stems case holds
        // a base-model result.
        if (state.changeCard) {
            EXPECT_EQ(state.changeCard->action, StemMixerModelAction::splitWithSixStemModel);
            EXPECT_EQ(state.changeCard->target, DemucsStemSeparationModel::htdemucs6s);
        }
    }
}

// Checks each badge against the six-stem model's availability. The base model is installed in
// every row, so choice 0 stays "Ready" and enabled throughout.
TEST(StemMixerState, ModelBadgesAndEnabledStates) {
    struct ModelCase {
        const char* label;
        bool installed;
        bool downloadable;
        bool saved;
        bool checking;  // its files were found and are being checked
        QString badge;
        bool accent;
        bool enabled;
        std::optional<QString> cardBadge;
        bool cardEnabled;
    };
    const QString checking = QStringLiteral("Checking") + ellipsis;
    // The rows show precedence. Installed wins over checking ("Ready"), and saved wins over
    // checking ("Saved"). Checking alone disables the button, and a model that is neither
    // installed, downloadable nor saved is disabled as "Not available in this build".
    const ModelCase cases[] = {
        {"installed", true, false, false, false, "Ready", true, true, std::nullopt, true},
        {"downloadable", false, true, false, false, "Downloads ~55 MB", false, true, "Downloads model", true},
        {"not available in this build", false, false, false, false, "Not available in this build", false, false,
         "Not available in this build", false},
        {"saved, though not installable", false, false, true, false, "Saved", false, true, "Saved", true},
        {"being checked", false, false, false, true, checking, false, false, checking, false},
        {"installed, and checked again", true, false, false, true, "Ready", true, true, std::nullopt, true},
        {"saved, and being checked", false, false, true, true, "Saved", false, true, "Saved", true},
    };
    for (const ModelCase& m : cases) {
        SCOPED_TRACE(m.label);
        const auto six = DemucsStemSeparationModel::htdemucs6s;
        StemEngineSnapshot engine;
        engine.hasLoadedFile = true;
        engine.installedModels = {DemucsStemSeparationModel::htdemucs};
        if (m.installed) engine.installedModels.insert(six);
        StemViewContext context;
        context.songId = songA;
        if (m.downloadable) context.downloadableModels.insert(six);
        if (m.saved) context.savedModels.insert(six);
        if (m.checking) context.checkingModels.insert(six);
        // Sizes per model, in model order. The six-stem total of 54,898,306 bytes is shown as
        // "Downloads ~55 MB", so the badge rounds to the nearest million bytes.
        context.downloadBytes = {84036122 + 1914, 54896338 + 1968};

        StemMixerState state = deriveStemMixerState(engine, context);
        EXPECT_EQ(state.modelChoices[0].badge, "Ready");
        EXPECT_TRUE(state.modelChoices[0].isEnabled);
        const StemModelChoiceState& choice = state.modelChoices[1];
        EXPECT_EQ(choice.title, "Piano + Guitar 6-stem");
        EXPECT_EQ(choice.symbol, "pianokeys");
        EXPECT_EQ(choice.badge, m.badge);
        EXPECT_EQ(choice.badgeAccent, m.accent);
        EXPECT_EQ(choice.isEnabled, m.enabled);

        // The change card offers the same model once the base model's stems are shown.
        StemSeparationResult result = baseResult("A-1-aaaaaaaa");
        // Showing the base model's stems is what brings up the change card, so its fields can be
        // checked for the same availability row.
        engine.lastResult = result;
        engine.channels = channelsOf(result);
        state = deriveStemMixerState(engine, context);
        ASSERT_TRUE(state.changeCard);
        const StemModelChangeCardState& card = *state.changeCard;
        EXPECT_EQ(card.hasSavedTargetModelSplit, m.saved);
        EXPECT_EQ(card.isTargetModelAvailable, m.installed);
        // Only the "not available in this build" row gives an unclickable card that is not
        // checking. The "being checked" row is disabled, but it sets isCheckingTarget instead.
        EXPECT_EQ(card.isUnavailableInBuild, !m.cardEnabled && m.badge != checking);
        EXPECT_EQ(card.isCheckingTarget, m.badge == checking);
        // No split or download is running in this snapshot, so the card is never busy.
        EXPECT_FALSE(card.isBusy);
    }
}

TEST(StemMixerState, AModelNotOfferedSaysWhereItsFilesGoOrWhyTheyCannotBeUsed) {
    const auto six = DemucsStemSeparationModel::htdemucs6s;
    StemEngineSnapshot engine;
    engine.hasLoadedFile = true;
    engine.installedModels = {DemucsStemSeparationModel::htdemucs};
    StemViewContext context;
    context.songId = songA;
    // Folders indexed by model. The six-stem choice's placement text names the folder at index 1.
    context.modelFolders = {"/data/Ostinel/Models/veskit/v1/htdemucs", "/data/Ostinel/Models/veskit/v1/htdemucs_6s"};

    StemMixerState state = deriveStemMixerState(engine, context);
    // Without installing, saving or downloading, the choice tells where the two named files must
    // go.
    EXPECT_EQ(state.modelChoices[1].badge, "Not available in this build");
    EXPECT_EQ(state.modelChoices[1].detail, "Put htdemucs_6s_config.json and htdemucs_6s.safetensors in "
                                            "/data/Ostinel/Models/veskit/v1/htdemucs_6s.");
    EXPECT_EQ(state.modelChoices[0].detail, "Drums, bass, vocals, and other. Best default quality.") << "offered";

    // Under the home folder the path is written with "~".
    EXPECT_EQ(stemModelPlacementText(six, QDir::homePath() + "/.local/share/Ostinel/Models/veskit/v1/htdemucs_6s/"),
              "Put htdemucs_6s_config.json and htdemucs_6s.safetensors in "
              "~/.local/share/Ostinel/Models/veskit/v1/htdemucs_6s.");

    // Files that cannot be used: named with the reason, never "Ready", not clickable.
    context.modelProblems[1] = "The 6-stem model in /m cannot be used: Invalid model config JSON";
    // A recorded problem overrides placement. The badge becomes "Cannot be used", the detail is
    // the problem text verbatim, and the choice is neither enabled nor available.
    state = deriveStemMixerState(engine, context);
    EXPECT_EQ(state.modelChoices[1].badge, "Cannot be used");
    EXPECT_EQ(state.modelChoices[1].detail, *context.modelProblems[1]);
    EXPECT_FALSE(state.modelChoices[1].isEnabled);
    EXPECT_FALSE(state.modelChoices[1].isAvailable);

    // The change card's button says the same once the base model's stems are shown.
    const StemSeparationResult result = baseResult("A-1-aaaaaaaa");
    // Base stems shown again, so the card appears and carries the same problem text as
    // unavailableHelp.
    engine.lastResult = result;
    engine.channels = channelsOf(result);
    state = deriveStemMixerState(engine, context);
    ASSERT_TRUE(state.changeCard);
    EXPECT_TRUE(state.changeCard->isUnavailableInBuild);
    EXPECT_EQ(state.changeCard->unavailableHelp, *context.modelProblems[1]);

    // No model to choose: the caption says so, and what to wait for while files found are checked.
    engine.installedModels.clear();
    engine.lastResult.reset();
    engine.channels.clear();
    state = deriveStemMixerState(engine, context);
    EXPECT_EQ(state.modelChoices[0].badge, "Not available in this build");
    EXPECT_EQ(state.emptyCaption, "No model can split this track yet: see below for what each one needs.");
    // Checking the base model's found files changes its badge and the caption. Its detail keeps
    // the model description rather than placement text.
    context.checkingModels.insert(DemucsStemSeparationModel::htdemucs);
    state = deriveStemMixerState(engine, context);
    EXPECT_EQ(state.modelChoices[0].badge, QStringLiteral("Checking") + ellipsis);
    EXPECT_EQ(state.modelChoices[0].detail, "Drums, bass, vocals, and other. Best default quality.")
        << "its files are there: no word of where to put them";
    EXPECT_FALSE(state.modelChoices[0].isEnabled);
    EXPECT_EQ(state.emptyCaption, "Wait while the models found are checked, then choose one to split this track.");
    context.checkingModels.clear();
    engine.installedModels = {DemucsStemSeparationModel::htdemucs};

    // A downloadable model keeps its own words.
    context.modelProblems[1].reset();
    // With its problem cleared and a download offered, the six-stem choice shows its own
    // description. The engine is reset to a fresh snapshot holding only a loaded file.
    context.downloadableModels.insert(six);
    engine = StemEngineSnapshot{};
    engine.hasLoadedFile = true;
    state = deriveStemMixerState(engine, context);
    EXPECT_EQ(state.modelChoices[1].detail, "Adds piano and guitar. Experimental separation quality.");
}

TEST(StemMixerState, DownloadableOnlyWithAVerifiedHttpsSource) {
    // The same 64-character digest is used for every file of the base model. The six-stem entry's
    // empty digest is what makes its source unverified.
    const std::string digest(64, 'a');
    ModelDownloadSource source;
    source.catalog = {{"htdemucs", {{"htdemucs.safetensors", digest, 10}, {"htdemucs_config.json", digest, 2}}},
                      {"htdemucs_6s", {{"htdemucs_6s.safetensors", "", 10}}}};
    source.baseURL = QUrl("https://models.example/build-assets/veskit");
    // Verified needs an https base URL and a digest for each file of the model's catalog entry.
    // The three failures below drop one of these at a time.
    EXPECT_TRUE(hasVerifiedSource(source, DemucsStemSeparationModel::htdemucs));
    EXPECT_FALSE(hasVerifiedSource(source, DemucsStemSeparationModel::htdemucs6s)) << "no digest";
    source.baseURL = QUrl("http://models.example/build-assets/veskit");
    EXPECT_FALSE(hasVerifiedSource(source, DemucsStemSeparationModel::htdemucs)) << "not https";
    source.baseURL = QUrl();
    EXPECT_FALSE(hasVerifiedSource(source, DemucsStemSeparationModel::htdemucs)) << "no address";
    // The download size is the sum of the catalog's file sizes: 10 + 2 = 12.
    EXPECT_EQ(stemModelDownloadBytes(DemucsStemSeparationModel::htdemucs, source.catalog), 12);
    // 84,038,036 bytes is 84.04 million, shown as "~84 MB".
    EXPECT_EQ(stemModelDownloadBadge(84036122 + 1914), "Downloads ~84 MB");
}

TEST(StemMixerState, StatusLineRules) {
    struct LineCase {
        const char* label;
        bool separating;
        bool downloading;
        std::optional<QString> status;
        std::optional<QString> error;
        std::optional<double> progress;
        std::optional<QString> downloadStatus;
        std::optional<QString> downloadError;
        std::optional<double> downloadProgress;
        std::optional<QString> message;
        bool isError;
        std::optional<int> percent;
        std::optional<double> bar;
    };
    // Percent and bar are separate. 0.004 shows 0% with the raw bar, and 1.2 shows 100% with the
    // bar clamped to 1.0. 0.125 is 12.5%, shown as 13. An empty status hides the message but keeps
    // the bar. An empty error counts as none, and while idle neither percent nor bar is shown.
    // While downloading, the download texts and progress replace the split's (0.5 gives 50). A
    // download error is the message, with isError set and no percent; the bar still follows the
    // split.
    const LineCase cases[] = {
        {"tiny progress shows 0%", true, false, "Listening", {}, 0.004, {}, {}, {}, "Listening", false, 0, 0.004},
        {"progress above 1 shows 100%", true, false, "Polishing", {}, 1.2, {}, {}, {}, "Polishing", false, 100, 1.0},
        {"half rounds away from zero", true, false, "Learning", {}, 0.125, {}, {}, {}, "Learning", false, 13, 0.125},
        {"no progress: no percent, no bar", true, false, "Listening", {}, {}, {}, {}, {}, "Listening", false, {}, {}},
        {"empty status: no row, bar stays", true, false, "", {}, 0.5, {}, {}, {}, {}, false, {}, 0.5},
        {"empty error gives way to the status", true, false, "Thinking", "", 0.35, {}, {}, {}, "Thinking", false, 35,
         0.35},
        {"idle with a status: no percent, no bar", false, false, "Stem separation complete", {}, 1.0, {}, {}, {},
         "Stem separation complete", false, {}, {}},
        {"download texts while downloading", true, true, "Listening", {}, 0.2, "Downloading htdemucs.safetensors",
         {}, 0.5, "Downloading htdemucs.safetensors", false, 50, 0.5},
        {"a download error wins over the split", true, false, "Listening", "split failed", 0.2, {}, "download failed",
         {}, "download failed", true, {}, 0.2},
    };
    for (const LineCase& l : cases) {
        SCOPED_TRACE(l.label);
        StemEngineSnapshot engine;
        engine.hasLoadedFile = true;
        engine.isSeparating = l.separating;
        engine.isDownloading = l.downloading;
        engine.separationStatus = l.status;
        engine.separationError = l.error;
        engine.separationProgress = l.progress;
        engine.downloadStatus = l.downloadStatus;
        engine.downloadError = l.downloadError;
        engine.downloadProgress = l.downloadProgress;
        // A default context is enough here: the status line is derived from the engine fields
        // alone.
        const StemMixerState state = deriveStemMixerState(engine, {});
        EXPECT_EQ(state.statusLine.message, l.message);
        EXPECT_EQ(state.statusLine.isError, l.isError);
        EXPECT_EQ(state.statusLine.percent, l.percent);
        EXPECT_EQ(state.statusLine.progress, l.bar);
    }
}

TEST(StemMixerState, ChannelOrderNamesAndPercents) {
    const std::vector<StemMixerChannel> channels{
        {"drums", "drums", 1, false, false}, {"Other", "Other", 1, false, false},
        {"bass", "bass", 1, false, false}, {"vocals", "vocals", 1, false, false}};
    QStringList order;
    for (const auto& channel : orderedStemChannels(channels)) order << channel.name;
    // Drums, bass and vocals come first in that order, whatever their input order. Other names
    // follow, kept as given ("Other" stays capitalized).
    EXPECT_EQ(order, (QStringList{"drums", "bass", "vocals", "Other"}));
    EXPECT_EQ(stemDisplayName("drums"), "Drums");
    // Each word is capitalized and the rest lowered ("VOCALS" gives "Vocals"). The tab between
    // words is kept as is.
    EXPECT_EQ(stemDisplayName("lead VOCALS\tleft"), "Lead Vocals\tLeft");
    // Volume fractions become whole percentages, with halves going up: 0.005 gives 1 and 0.015
    // gives 2.
    EXPECT_EQ(stemVolumePercent(0.005), 1);
    EXPECT_EQ(stemVolumePercent(0.015), 2);
    EXPECT_EQ(stemVolumePercent(0.8), 80);
    // Progress rounds to the nearest percent: 0.994 gives 99 and 0.995 gives 100. NaN gives 0
    // rather than an undefined value.
    EXPECT_EQ(stemProgressPercent(0.994), 99);
    EXPECT_EQ(stemProgressPercent(0.995), 100);
    EXPECT_EQ(stemProgressPercent(std::nan("")), 0);
}

}  // namespace
}  // namespace ostinel::ui
