#pragma once
// Lets the user hear the pattern being transcribed: renders one loop of the engine's grid into
// a single stereo buffer with the built-in drum synthesiser and plays it in an endless loop on
// an audio graph of its own, separate from the song's.
//
// Main thread only: the main window owns one player; the transcription view starts and stops
// it and sets its tempo. `isPlaying` and `bpm` are observable. A change of the pattern or the
// tempo is heard from the next `play`. Nothing is scheduled note by note: after `play` the
// render thread only repeats the buffer. The buffer is immutable once scheduled and shared with
// the graph, which releases it on the main thread only after the render thread is done with
// it, so stopping never frees samples that are still being read.
//
// Failures are printed on standard output, reported through `playbackFailed` (so the view can
// say why nothing plays: on bare ALSA a second output stream can fail to open) and leave the
// player stopped: an engine that does not start, a loop shorter than one frame or longer than
// `maximumLoopSeconds`, no memory for the buffer.

#include "platform/audio/AudioGraph.h"
#include "transcription/DrumSynthesizer.h"
#include "transcription/TranscriptionTypes.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace ostinel {

class TranscriptionEngine;

class PatternPlayer : public QObject {
    Q_OBJECT

public:
    /// Longest loop the player renders: ten minutes is far beyond any drum pattern and keeps the
    /// buffer near 230 MB; a longer one comes only from a damaged file or an absurd tempo.
    static constexpr double maximumLoopSeconds = 600.0;

    /// A player on the default output device.
    explicit PatternPlayer(QObject* parent = nullptr);
    /// A player on `device` (an offline device in tests).
    explicit PatternPlayer(std::unique_ptr<AudioOutputDevice> device, QObject* parent = nullptr);
    ~PatternPlayer() override;

    bool isPlaying() const { return isPlaying_; }
    double bpm() const { return bpm_; }
    /// 0 or less hands the tempo to the engine's derived tempo (120 without one).
    void setBpm(double bpm);

    /// Renders the engine's current loop and starts repeating it from its start. Does nothing
    /// when the engine has nothing to play; emits `playbackFailed` when the loop cannot be
    /// rendered or the output cannot start.
    void play(const TranscriptionEngine& engine);
    /// Stops playback and drops the buffer. Stopping a stopped player changes nothing.
    void stop();

    double sampleRate() const { return drumSampleRate; }
    /// 48000 Hz, 2 channels, 32-bit float, non-interleaved.
    AudioFormat outputFormat() const { return AudioFormat(drumSampleRate, 2); }
    AudioGraph& audioEngine() { return *audioEngine_; }
    const std::shared_ptr<AudioPlayerNode>& playerNode() const { return playerNode_; }
    /// The buffer rendered by the last start, until the next stop.
    const SharedPcmBuffer& currentBuffer() const { return currentBuffer_; }

    /// One loop of `loopSeconds` with the events mixed in; nothing (and a printed line) when the
    /// loop has no frames, is too long, or the memory cannot be had.
    std::shared_ptr<PcmBuffer> renderBuffer(const std::vector<PlaybackEvent>& events, double loopSeconds);
    /// The nine sounds, made on first use and kept for the player's life.
    const DrumVoiceSamples& voiceSamples();

signals:
    void isPlayingChanged();
    void bpmChanged();
    /// `play` found something to play but could not start it; `message` says why, for the user.
    void playbackFailed(const QString& message);

private:
    void setPlaying(bool playing);
    /// Prints `line` and keeps `message` as the reason the last render gave nothing.
    void renderFailed(const std::string& line, const QString& message);

    bool isPlaying_ = false;
    double bpm_ = 120.0;
    std::unique_ptr<AudioGraph> audioEngine_;
    std::shared_ptr<AudioPlayerNode> playerNode_;
    SharedPcmBuffer currentBuffer_;
    std::optional<DrumVoiceSamples> voiceSamples_;
    QString lastRenderFailure_;
};

}  // namespace ostinel
