/*
 * Renders the engine's loop into one stereo buffer and repeats it on a private audio graph. The
 * constructor builds the graph and wires a single player node into its main mixer. `play` picks a
 * tempo, stops whatever was playing, renders, starts the graph, then schedules the buffer as a
 * loop and starts the node. `stop` undoes this in reverse and drops the buffer. A failure on the
 * way is printed, emitted as `playbackFailed` and ends `play` early.
 */
#include "transcription/PatternPlayer.h"

#include "transcription/TranscriptionEngine.h"

#include <iostream>
#include <new>
#include <span>
#include <sstream>

namespace ostinel {

namespace {

void printLine(const std::string& line) { std::cout << line << std::endl; }

// Default stream formatting with six significant digits: 600.0 prints as "600" and 0.00001 as
// "1e-05".
std::string seconds(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

PatternPlayer::PatternPlayer(QObject* parent) : PatternPlayer(nullptr, parent) {}

PatternPlayer::PatternPlayer(std::unique_ptr<AudioOutputDevice> device, QObject* parent)
    : QObject(parent),
      audioEngine_(std::make_unique<AudioGraph>(std::move(device))),
      playerNode_(std::make_shared<AudioPlayerNode>()) {
    audioEngine_->attach(playerNode_);
    // The connection uses the same format that `renderBuffer` renders in.
    audioEngine_->connect(*playerNode_, *audioEngine_->mainMixerNode(), outputFormat());
}

PatternPlayer::~PatternPlayer() {
    // The node stops before the graph goes, so the render thread is done with the buffer first.
    playerNode_->stop();
    audioEngine_->stop();
}

// Emits even when the value is unchanged; the new tempo is heard only from the next `play`.
void PatternPlayer::setBpm(double bpm) {
    bpm_ = bpm;
    emit bpmChanged();
}

void PatternPlayer::setPlaying(bool playing) {
    isPlaying_ = playing;
    emit isPlayingChanged();
}

// Built on the first render rather than in the constructor, then reused by every later render.
const DrumVoiceSamples& PatternPlayer::voiceSamples() {
    if (!voiceSamples_) voiceSamples_ = makeVoiceSamples();
    return *voiceSamples_;
}

void PatternPlayer::renderFailed(const std::string& line, const QString& message) {
    printLine(line);
    lastRenderFailure_ = message;
}

std::shared_ptr<PcmBuffer> PatternPlayer::renderBuffer(const std::vector<PlaybackEvent>& events,
                                                       double loopSeconds) {
    // Cleared first so a failure message never outlives the render that produced it.
    lastRenderFailure_.clear();
    const auto frames = loopFrameCount(loopSeconds);
    // The negated comparison also refuses a NaN length, for which every comparison is false; a
    // frame count the helper could not give is refused with the same message.
    if (!frames || !(loopSeconds <= maximumLoopSeconds)) {
        renderFailed("PatternPlayer: a loop of " + seconds(loopSeconds) + " s is longer than " +
                         seconds(maximumLoopSeconds) + " s; not playing",
                     QStringLiteral("The pattern's loop is too long to play."));
        return nullptr;
    }
    if (*frames == 0) {
        renderFailed("PatternPlayer: a loop of " + seconds(loopSeconds) + " s is shorter than one frame; not playing",
                     QStringLiteral("The pattern's loop is too short to play."));
        return nullptr;
    }
    const DrumVoiceSamples& voices = voiceSamples();
    auto buffer = PcmBuffer::make(outputFormat(), *frames);
    if (!buffer) {
        renderFailed("PatternPlayer: no memory for a loop of " + std::to_string(*frames) + " frames; not playing",
                     QStringLiteral("Not enough memory to play the pattern."));
        return nullptr;
    }
    // Marks every frame as holding audio before the events are mixed into channels 0 and 1.
    buffer->setFrameLength(*frames);
    renderEvents(events, voices, std::span<float>(buffer->channelData(0), *frames),
                 std::span<float>(buffer->channelData(1), *frames));
    return buffer;
}

void PatternPlayer::play(const TranscriptionEngine& engine) {
    // Tempo order: a positive `bpm_` wins, then the engine's derived tempo, then 120. With `bpm_`
    // 0 and a derived 96, the loop is built at 96; a NaN `bpm_` fails the `>` test and falls
    // through as well.
    double tempo = 120.0;
    if (bpm_ > 0.0) {
        tempo = bpm_;
    } else if (engine.derivedTempoBPM()) {
        tempo = *engine.derivedTempoBPM();
    }
    const PlaybackLoop loop = engine.playbackEvents(tempo);
    // Nothing to play leaves any current playback running and emits nothing; the negated test also
    // rejects a NaN duration.
    if (!(loop.loopDuration > 0.0) || loop.events.empty()) return;

    // Stopped before rendering so the old buffer is released and a failed render leaves the player
    // stopped.
    stop();
    currentBuffer_ = renderBuffer(loop.events, loop.loopDuration);
    if (!currentBuffer_) {
        emit playbackFailed(lastRenderFailure_);
        return;
    }

    try {
        audioEngine_->start();
    } catch (const std::exception& error) {
        printLine(std::string("PatternPlayer: failed to start engine: ") + error.what());
        emit playbackFailed(QStringLiteral("Could not start the audio output: ") + QString::fromUtf8(error.what()));
        return;
    }
    try {
        playerNode_->scheduleBuffer(currentBuffer_, std::nullopt, /*loops*/ true);
    } catch (const std::exception& error) {
        printLine(std::string("PatternPlayer: failed to schedule the loop: ") + error.what());
        // The graph has already started, so it is stopped again and the player is left stopped.
        stop();
        emit playbackFailed(QStringLiteral("Could not play the pattern: ") + QString::fromUtf8(error.what()));
        return;
    }
    // `setPlaying(true)` runs only once the loop is scheduled and the node has started.
    playerNode_->play();
    setPlaying(true);
}

void PatternPlayer::stop() {
    // Stopping the node drops what it had scheduled; the graph keeps its own reference to the
    // buffer until the render thread has let go of it.
    playerNode_->stop();
    // The guard lets `stop` run on a player that never started. `isPlayingChanged` is emitted only
    // when the state flips, so stopping twice emits once.
    if (audioEngine_->isRunning()) audioEngine_->stop();
    currentBuffer_.reset();
    audioEngine_->collectGarbage();
    if (isPlaying_) setPlaying(false);
}

}  // namespace ostinel
