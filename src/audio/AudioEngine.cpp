#include "audio/AudioEngine.h"

#include "audio/ConsoleFormat.h"
#include "audio/TransportArithmetic.h"
#include "platform/CheckedConversion.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace ostinel {

AudioEngine::AudioEngine(InstalledModelsQuery installedModels, std::unique_ptr<AudioOutputDevice> device,
                         QObject* parent)
    : QObject(parent),
      engine_(std::make_shared<AudioGraph>(std::move(device))),
      filePlayer_(std::make_unique<FilePlayer>()),
      metronome_(new Metronome(this)),
      tempo_(new TempoDetector(this)) {
    positionTimer_.setInterval(positionTimerIntervalMilliseconds);
    positionTimer_.setTimerType(Qt::PreciseTimer);
    // The timer is a member: it dies with the engine, so a tick never reaches a dead object.
    connect(&positionTimer_, &QTimer::timeout, this, &AudioEngine::updatePosition);
    releaseTimer_.setInterval(releaseRetryMilliseconds);
    connect(&releaseTimer_, &QTimer::timeout, this, [this] {
        if (engine_->collectGarbage()) releaseTimer_.stop();
    });
    catchUpTimer_.setInterval(catchUpIntervalMilliseconds);
    connect(&catchUpTimer_, &QTimer::timeout, this, [this] {
        if (!isPlaying_) {
            catchUpTimer_.stop();
            mixCatchUp_ = false;
        } else if (mixCatchUp_ ? !engine_->isRenderingChange() : !engine_->isRewriting()) {
            catchUpTimer_.stop();
            restartHeard(nullptr, std::nullopt, false, std::exchange(mixCatchUp_, false));
        }
    });

    std::set<DemucsStemSeparationModel> installed;
    if (installedModels) {
        const std::vector<DemucsStemSeparationModel> all(allDemucsStemSeparationModels().begin(),
                                                         allDemucsStemSeparationModels().end());
        for (DemucsStemSeparationModel model : installedModels(all)) installed.insert(model);
    }
    setAvailableStemSeparationModels(std::move(installed));
    // The device's thread reports; the engine acts on the main thread (dropped with the engine).
    engine_->device().setStatusListener(
        [this] { QMetaObject::invokeMethod(this, [this] { handleOutputStatus(); }, Qt::QueuedConnection); });
    setUpEngine();
}

AudioEngine::~AudioEngine() {
    stop();
    positionTimer_.stop();
    engine_->stop();
    engine_->device().setStatusListener({});
}

void AudioEngine::handleOutputStatus() {
    const std::optional<std::string> reason = engine_->device().lostReason();
    if (reason) {
        if (outputLostReason_) return;
        resumeWhenOutputBack_ = isPlaying_;
        if (isPlaying_) pause();  // keeps the place
        outputLostReason_ = QString::fromStdString(*reason);
        printLine("⚠️ Audio output lost: " + *reason);
        emit outputLostReasonChanged();
    } else if (outputLostReason_) {
        outputLostReason_.reset();
        printLine("🎵 Audio output is back");
        // Back at another rate: render at it, so a song is converted once, by us.
        try {
            if (engine_->followDeviceFormat())
                printLine("🎵 Audio output now at " +
                          std::to_string(std::lround(engine_->device().format().sampleRate)) + " Hz");
        } catch (const std::exception& error) {
            printLine(std::string("Failed to restart audio engine: ") + error.what());
        }
        emit outputLostReasonChanged();
        if (std::exchange(resumeWhenOutputBack_, false) && filePlayer_->isLoaded && !isPlaying_) {
            if (currentPosition_ == 0.0 || isAtEnd())
                play();
            else
                resume(false);
        }
    }
}

bool AudioEngine::deferWhileOutputLost() {
    if (!outputLostReason_) return false;
    resumeWhenOutputBack_ = true;
    printLine("⚠️ No audio output: playback starts when it is back");
    return true;
}

// --- Set-up, loading, restart, stop ----------------------------------------------------------

void AudioEngine::setUpEngine() {
    const auto& mixer = engine_->mainMixerNode();
    filePlayer_->setEngine(engine_);
    engine_->attach(filePlayer_->playerNode);
    engine_->attach(filePlayer_->speedControl);
    engine_->attach(metronome_->sourceNode());
    engine_->connect(*metronome_->sourceNode(), *mixer, mixer->outputFormat(0));
    try {
        engine_->prepare();
        engine_->start();
        engine_->setIdleAllowed(!isPlaying_);
        printLine("🎵 AudioEngine started");
    } catch (const std::exception& error) {
        outputStartError_ = QString::fromUtf8(error.what());
        printLine(std::string("Failed to start audio engine: ") + error.what());
    }
}

void AudioEngine::loadFile(const std::filesystem::path& url) {
    stopHeard();
    if (engine_->isRunning()) engine_->stop();
    filePlayer_->load(url);
    finishLoad(url);
}

void AudioEngine::loadDecoded(const std::filesystem::path& url, SharedPcmBuffer buffer) {
    if (!buffer) throw FilePlayerError(FilePlayerError::Kind::bufferCreationFailed);
    stopHeard();
    if (engine_->isRunning()) engine_->stop();
    filePlayer_->loadDecoded(url, std::move(buffer));
    finishLoad(url);
}

void AudioEngine::finishLoad(const std::filesystem::path& url) {
    releaseTimer_.stop();  // stopping the graph for the load handed back everything
    setAudioFileURL(url);
    incrementLoadedTrackRevision();
    setDuration(filePlayer_->duration);
    setCurrentPosition(0.0);
    setStemMixerChannels({});
    setStemSeparationError(std::nullopt);
    setStemSeparationStatus(std::nullopt);
    setStemSeparationProgress(std::nullopt);
    setLastStemSeparationResult(std::nullopt);
    setStemModelDownloadError(std::nullopt);
    setStemModelDownloadStatus(std::nullopt);
    setStemModelDownloadProgress(std::nullopt);
    restartEngine();
}

std::optional<double> AudioEngine::loadedFileDuration() const {
    if (!audioFileURL_) return std::nullopt;
    return filePlayer_->fileDuration();
}

void AudioEngine::restartEngine() {
    engine_->prepare();
    engine_->start();
    printLine("🎵 Engine restarted after graph change");
}

void AudioEngine::stop() {
    const bool wasPlaying = isPlaying_;
    filePlayer_->stop();
    setIsPlaying(false);
    if (wasPlaying) engine_->dropQueued();  // heard at once, as a pause
    setCurrentPosition(0.0);
    setCountInRemaining(std::nullopt);
    setPreRollTargetTime(std::nullopt);
    setTransportAnchor(std::nullopt);
    handAnchorToMetronome(std::nullopt);
    positionTimer_.stop();
}

void AudioEngine::stopHeard() {
    const bool sounding = std::exchange(fallQueuedByUnload_, false) || isPlaying_;
    stop();
    // Stopping the output drops what it holds, the stop's fall with it: heard as a cut mid-wave.
    // (The stop drops the queue with a fall of its own, so this is a few tens of milliseconds.)
    if (sounding) engine_->waitUntilHeard();
}

void AudioEngine::unload() {
    // The window unloads at the click and loads once the next song is decoded, which may be
    // sooner than the output's queue plays the fall out.
    fallQueuedByUnload_ = fallQueuedByUnload_ || isPlaying_;
    stop();
    filePlayer_->removeStems();
    // The buffers go with the file; the main chain stays connected and silent.
    filePlayer_->isLoaded = false;
    filePlayer_->duration = 0.0;
    filePlayer_->audioFileURL.reset();
    filePlayer_->audioBuffer.reset();
    filePlayer_->loopRegion.reset();
    filePlayer_->currentLoopInfo.reset();
    filePlayer_->cachedLoopRegion.reset();
    filePlayer_->cachedLoopBuffer.reset();
    loopRegion_.reset();
    emit loopRegionChanged();
    setAudioFileURL(std::nullopt);
    incrementLoadedTrackRevision();
    setDuration(0.0);
    setCurrentPosition(0.0);
    setStemMixerChannels({});
    setLastStemSeparationResult(std::nullopt);
    releaseUnloadedAudio();
}

void AudioEngine::releaseUnloadedAudio() {
    // A stopped player keeps what it had scheduled (the song, or slices of it) until the render
    // thread has taken the stop; without this a long song would stay in memory until the next
    // graph change, such as another song's load.
    if (engine_->collectGarbageAfterRender()) {
        releaseTimer_.stop();
        return;
    }
    // The render thread is late (a busy machine): hand the rest back as soon as it has caught up.
    releaseTimer_.start();
}

// --- Transport -------------------------------------------------------------------------------

bool AudioEngine::isAtEnd() const {
    return duration_ > 0 && currentPosition_ >= duration_ - endTolerance;
}

double AudioEngine::renderSampleRate() const {
    return engine_->outputNode()->outputFormat(0).sampleRate;
}

std::int64_t AudioEngine::startLead() const {
    return std::max<std::int64_t>(schedulingLead, 2 * std::int64_t(engine_->device().maximumBlockFrames()));
}

std::uint32_t AudioEngine::countInFrames(double sampleRate) const {
    return countInFrameCount(isCountInEnabled_, countInBeats_, tempo_->bpm(), sampleRate);
}

std::int64_t AudioEngine::stretchStartLead() const {
    // Started afresh, a stretcher works through its own delay before its first frame (some
    // 4000 frames of output at once: 10 ms of a core, twice that on a busy one). A start from a
    // pause finds the queue shallow: a sleeping output's holds only the start's lead, and one
    // still awake after the pause keeps no more than a few blocks of silence. It ran dry there.
    // The lead grows by one and a half times what such blocks took lately (each unit's: the
    // stems of another rate have their own), one block at least, six at most. The silence in
    // front of the start is rendered at once, so the queue is that much deeper when it comes.
    // A change while playing splices into a full queue and is not planned here. Rendered
    // offline, nothing waits for a block: no lead (it would follow the wall clock's costs).
    if (playbackSpeed_ == 1.0 || engine_->device().rendersOnCallerThread()) return 0;
    const double cost = stretchStartCostSeconds();
    const auto block = std::int64_t(engine_->device().maximumBlockFrames());
    // Before the first start there is nothing to go by: two blocks, which a start on two cores
    // beside two busy loops took.
    if (cost <= 0.0) return 2 * block;
    const auto blocks = std::llround(1.5 * cost * renderSampleRate() / double(block));
    return std::clamp<std::int64_t>(blocks, 1, 6) * block;
}

double AudioEngine::stretchStartCostSeconds() const {
    // The stems play instead of the song when there are any.
    double cost = filePlayer_->stemPlaybacks.empty() ? filePlayer_->speedControl->startCostSeconds() : 0.0;
    std::vector<const AudioTimePitchNode*> counted;
    for (const auto& stem : filePlayer_->stemPlaybacks) {
        if (std::find(counted.begin(), counted.end(), stem->speedControl.get()) != counted.end()) continue;
        counted.push_back(stem->speedControl.get());
        cost += stem->speedControl->startCostSeconds();
    }
    return cost;
}

std::int64_t AudioEngine::rewriteLead() const { return std::int64_t(engine_->device().maximumBlockFrames()); }

std::int64_t AudioEngine::mixChangeLead() const {
    // Away from 1.0x the players' restart starts the stretcher afresh, whose first block takes
    // 10-25 ms to render. Where a mute came in a block on, the output had to render the music
    // the server played meanwhile before it could cross, at a stretcher's full cost, and it was
    // heard 40-60 ms late on a busy machine (a burst of them ran the queue dry). It comes in
    // where the stretcher's first block will be ready: that block's recent cost on, and a little
    // for the plan and the questions to the server around it.
    const std::int64_t lead = rewriteLead();
    if (playbackSpeed_ == 1.0 || engine_->device().rendersOnCallerThread()) return lead;
    const double cost = stretchStartCostSeconds();
    if (!(cost > 0.0)) return lead;
    return std::max(lead, std::int64_t(std::llround((cost + changeSlackSeconds) * renderSampleRate())));
}

AudioEngine::StartPlan AudioEngine::planStart(const AudioTime& lastRender, std::uint32_t preRollFrames,
                                              double fileRate, double renderRate,
                                              std::optional<std::int64_t> lead) const {
    StartPlan plan;
    // The silence goes through the time-pitch unit at the file's rate: on the output clock it
    // lasts preRollFrames / fileRate / speed seconds. The file player reckons it the same way.
    const std::optional<std::int64_t> preRollOutput =
        preRollOutputFrames(preRollFrames, fileRate, filePlayer_->rate, renderRate);
    plan.preRollFrames = preRollOutput ? preRollFrames : 0;
    plan.startSample =
        lastRender.sampleTime + lead.value_or(startLead() + stretchStartLead()) + preRollOutput.value_or(0);
    if (lastRender.isSampleTimeValid && lastRender.isHostTimeValid) {
        plan.startHostTime = lastRender.hostTime + static_cast<std::uint64_t>(HostClock::ticksForFrames(
                                                       plan.startSample - lastRender.sampleTime, renderRate));
    } else {
        plan.startHostTime = engine_->currentHostTime();
    }
    return plan;
}

TransportAnchor AudioEngine::makeAnchor(std::uint64_t hostTime, double position, double fileRate,
                                        const std::optional<LoopInfo>& loopInfo) const {
    TransportAnchor anchor;
    anchor.engineStartHostTime = hostTime;
    // A position from a seek is stored unchecked; a non-finite or far-out one saturates.
    anchor.trackStartFrame = saturatingInteger<std::int64_t>(position * fileRate);
    anchor.rate = playbackSpeed_;
    if (loopInfo) {
        anchor.loopStartFrame = loopInfo->startFrame;
        const std::uint64_t pass = std::uint64_t(loopInfo->lengthFrames) + loopInfo->paddingFrames;
        if (pass > 0 && pass <= 0xFFFFFFFFu) anchor.loopLengthFrames = static_cast<std::uint32_t>(pass);
    }
    anchor.fileSampleRate = fileRate;
    anchor.renderSampleRate = metronome_->sourceNode()->outputFormat(0).sampleRate;
    return anchor;
}

void AudioEngine::handAnchorToMetronome(const std::optional<TransportAnchor>& anchor) {
    if (!anchor) heldAnchor_.reset();
    metronome_->withStateLock([&](Metronome::State& state) {
        state.anchor = anchor;
        state.heldAnchor = heldAnchor_;
    });
}

double AudioEngine::heardTrackTime(std::uint64_t hostTime) const {
    if (heldAnchor_ && hostTime < transportAnchor_->engineStartHostTime) return heldAnchor_->trackTime(hostTime);
    return transportAnchor_->trackTime(hostTime);
}

void AudioEngine::pushTempoToMetronome() {
    const double bpm = tempo_->bpm();
    const double offset = tempo_->offset();
    const std::int64_t numerator = tempo_->timeSignatureNumerator();
    metronome_->withStateLock(
        [&](Metronome::State& state) { Metronome::applyTempo(state, bpm, offset, numerator); });
}

double AudioEngine::heardStartPosition(double position, const std::optional<LoopInfo>& loopInfo) {
    // The players start a loop from its start when the position lies outside it, or so close
    // to its start that no remainder is cut (FilePlayer::scheduleLoop); the anchor must say the
    // same, or every click of the take keeps the phase of a place that is not heard.
    if (!loopInfo) return position;
    const double offset = position - loopInfo->exactStart;
    if (!(offset > FilePlayer::minimumLoopOffset) || !(position < loopInfo->exactEnd)) return loopInfo->exactStart;
    return position;
}

void AudioEngine::startPlayback(const StartPlan& plan, const std::optional<LoopInfo>& loopInfo,
                                double startPosition, double fileRate, double renderRate,
                                const std::optional<AudioTime>& rewound) {
    // The metronome has its anchor before the players' commands go out: those wake a sleeping
    // output, whose first blocks must click on the same plan as they play.
    setPreRollTargetTime(plan.preRollFrames > 0 ? std::optional<double>(startPosition) : std::nullopt);
    heldAnchor_.reset();
    const TransportAnchor anchor = makeAnchor(plan.startHostTime, startPosition, fileRate, loopInfo);
    setTransportAnchor(anchor);
    handAnchorToMetronome(anchor);
    pushTempoToMetronome();
    // Scheduling and play reach the render thread at one block. After a count-in's silence the
    // music comes in quickly, keeping its beat's attack; under the output's crossfade of a
    // rewrite it starts sharp; elsewhere it rises, so that a start mid-wave does not click.
    AudioGraph::CommandBatch batch(*engine_);
    // The output stops counting as quiet with these commands, not a moment later when the
    // transport says it plays: a render thread they woke while it still counted so let its queue
    // run down to two blocks before rendering the stretcher's first block (15 ms on two busy
    // cores), and the start ran dry there, its rise cut into a step.
    engine_->setIdleAllowed(false);
    filePlayer_->schedule(plan.startSample, loopInfo, plan.preRollFrames, startPosition, renderRate, rewound);
    filePlayer_->play(plan.preRollFrames > 0 ? AudioPlayerNode::Start::quick
                      : rewound             ? AudioPlayerNode::Start::sharp
                                            : AudioPlayerNode::Start::rises);
}

bool AudioEngine::restartHeard(const std::function<void()>& change, std::optional<SeekTarget> seekTo, bool retried,
                               bool overRest) {
    if (!isPlaying_ || !transportAnchor_) return false;
    if (change && !seekTo && (overRest ? engine_->isRenderingChange() : engine_->isRewriting())) {
        // The output is still making the last change heard: this one goes to what it renders
        // (the caller's own way), and the take starts again from what is heard once it is free.
        mixCatchUp_ = mixCatchUp_ || overRest;
        catchUpTimer_.start();
        return false;
    }
    const std::optional<AudioTime> rewound = engine_->beginRewrite(overRest);
    if (!rewound) return false;
    const std::int64_t lead = overRest ? mixChangeLead() : rewriteLead();
    const double renderRate = renderSampleRate();
    const double fileRate = filePlayer_->sampleRate().value_or(renderRate);
    StartPlan plan;
    plan.startSample = rewound->sampleTime + lead;
    plan.startHostTime = rewound->hostTime + std::uint64_t(HostClock::ticksForFrames(lead, renderRate));
    // What the plan so far has there, read before the change replaces it.
    const double heard = heardTrackTime(plan.startHostTime);
    {
        AudioGraph::CommandBatch batch(*engine_);
        if (change) change();
        const std::optional<LoopInfo> loopInfo = filePlayer_->setLoopRegion(loopRegion_, countInFrames(fileRate));
        const std::optional<std::uint32_t> countInLeft =
            preRollTargetTime_ && heard < *preRollTargetTime_
                ? checkedInteger<std::uint32_t>(std::round((*preRollTargetTime_ - heard) * fileRate))
                : std::nullopt;
        if (countInLeft && *countInLeft > 0) {
            // Still counting in: the count-in goes on from where it is heard (its clicks keep
            // their beats), and the music waits for the rest of it, changed.
            plan = planStart(*rewound, *countInLeft, fileRate, renderRate, lead);
            startPlayback(plan, loopInfo, heardStartPosition(seekTo ? seekTo->afterCountIn : *preRollTargetTime_, loopInfo),
                          fileRate, renderRate, rewound);
        } else {
            startPlayback(plan, loopInfo, heardStartPosition(seekTo ? seekTo->now : std::max(heard, 0.0), loopInfo),
                          fileRate, renderRate, rewound);
        }
    }
    if (!engine_->endRewrite(rewound->sampleTime + lead, !seekTo.has_value()) && !retried) {
        // Too late for the output (a busy machine): it went on rendering from where it went
        // back before these commands came, so what it plays is not what they planned. Once
        // more, from what the plan now has there, so that the two agree again.
        restartHeard(nullptr, std::nullopt, true, overRest);
    }
    return true;
}

void AudioEngine::play() {
    if (!filePlayer_->isLoaded) {
        printLine("⚠️ No audio file loaded");
        return;
    }
    if (deferWhileOutputLost()) return;
    if (isAtEnd()) setCurrentPosition(0.0);

    const double renderRate = renderSampleRate();
    const double fileRate = filePlayer_->sampleRate().value_or(renderRate);
    const std::uint32_t preRollFrames = countInFrames(fileRate);
    const std::uint32_t paddingFrames = preRollFrames;
    const std::optional<LoopInfo> loopInfo = filePlayer_->setLoopRegion(loopRegion_, paddingFrames);
    const double startPosition =
        loopInfo ? loopInfo->exactStart : (loopRegion_ ? loopRegion_->lowerBound : currentPosition_);

    // A sleeping output is not woken here: the start is planned from the time stamp of its
    // first block after the wake, which the start's own commands then give. Playing, the start
    // is heard at once: planned from where the output went back to rewrite its queue.
    const std::optional<AudioTime> rewound = isPlaying_ ? engine_->beginRewrite() : std::nullopt;
    const std::optional<AudioTime> lastRender = rewound ? rewound : engine_->currentRenderTime();
    if (!lastRender) {
        printLine("⚠️ No render time available");
        return;
    }
    if (!engine_->isRunning()) {
        try {
            engine_->start();
            printLine("🎵 Engine started");
        } catch (const std::exception& error) {
            printLine(std::string("Failed to start engine: ") + error.what());
        }
    }
    std::optional<std::int64_t> lead;
    if (rewound) lead = preRollFrames > 0 ? countInLead(*rewound, renderRate) : rewriteLead();
    const StartPlan plan = planStart(*lastRender, preRollFrames, fileRate, renderRate, lead);
    startPlayback(plan, loopInfo, startPosition, fileRate, renderRate, rewound);
    if (rewound) engine_->endRewrite(rewound->sampleTime + rewriteLead());
    setIsPlaying(true);
    setCurrentPosition(startPosition);
    startPositionTimer();
}

std::int64_t AudioEngine::countInLead(const AudioTime& rewound, double renderRate) const {
    // A count-in begun again while clicks sound starts on the click under way (or one about to
    // sound), which both the queue and the new rendering then hold: a beat of its own a few
    // tens of milliseconds off would be a flam, or a click cut into where the two are crossed.
    const std::int64_t lead = rewriteLead();
    if (!transportAnchor_ || !metronome_->isEnabled() || !(tempo_->bpm() > 0)) return lead;
    const double rate = std::abs(transportAnchor_->rate);
    if (!(rate > 0)) return lead;
    const double beat = 60.0 / tempo_->bpm();
    const double since = std::fmod(heardTrackTime(rewound.hostTime) - tempo_->offset(), beat);
    const auto sinceBeat = std::llround((since < 0 ? since + beat : since) / rate * renderRate);
    const auto untilBeat = std::llround(beat / rate * renderRate) - sinceBeat;
    // The metronome carries on a click begun up to two click lengths before where it went back.
    if (sinceBeat + 2 < 2 * std::int64_t(Metronome::clickLength)) return -sinceBeat;
    if (untilBeat < lead + Metronome::clickLength / 2) return untilBeat;
    return lead;
}

void AudioEngine::resume(bool withCountIn) {
    resumeFrom(withCountIn, isPlaying_ && filePlayer_->isLoaded ? engine_->beginRewrite() : std::nullopt);
}

void AudioEngine::resumeFrom(bool withCountIn, const std::optional<AudioTime>& rewound) {
    // A rewrite begun is always ended: the output waits for it.
    struct EndRewrite {
        AudioGraph& graph;
        bool begun;
        std::int64_t cross;
        ~EndRewrite() {
            if (begun) graph.endRewrite(cross);
        }
    } endRewrite{*engine_, rewound.has_value(), rewound ? rewound->sampleTime + rewriteLead() : 0};
    if (!filePlayer_->isLoaded) return;
    if (deferWhileOutputLost()) return;
    const double renderRate = renderSampleRate();
    const double fileRate = filePlayer_->sampleRate().value_or(renderRate);

    if (withCountIn && isCountInEnabled_ && countInBeats_ >= 1 && tempo_->bpm() > 0) {
        setCurrentPosition(snapToBeatAtOrBefore(currentPosition_, tempo_->bpm(), tempo_->offset()));
    }
    const std::optional<AudioTime> lastRender = rewound ? rewound : engine_->currentRenderTime();
    if (!lastRender) {
        printLine("⚠️ No render time available");
        return;
    }
    const std::uint32_t preRollFrames = withCountIn ? countInFrames(fileRate) : 0;
    const std::uint32_t paddingFrames = countInFrames(fileRate);
    const StartPlan plan = planStart(*lastRender, preRollFrames, fileRate, renderRate,
                                     rewound ? std::optional<std::int64_t>(rewriteLead()) : std::nullopt);
    const std::optional<LoopInfo> loopInfo = filePlayer_->setLoopRegion(loopRegion_, paddingFrames);
    // Outside the loop the players start at its start: so does the plan, and the playhead.
    const double startPosition = heardStartPosition(currentPosition_, loopInfo);
    startPlayback(plan, loopInfo, startPosition, fileRate, renderRate, rewound);
    setIsPlaying(true);
    if (startPosition != currentPosition_) setCurrentPosition(startPosition);
    startPositionTimer();
}

void AudioEngine::pause() {
    const bool wasPlaying = isPlaying_;
    // Play goes on from what is heard at the key, not from the last tick of the position
    // timer (up to a tick earlier, which would be heard twice).
    if (wasPlaying) setCurrentPosition(heardPosition());
    filePlayer_->pause();
    setIsPlaying(false);
    // Heard at once: the output's queue falls out where the music is heard now instead of
    // playing on for its depth.
    if (wasPlaying) engine_->dropQueued();
    handAnchorToMetronome(std::nullopt);
    positionTimer_.stop();
}

void AudioEngine::seek(double time) {
    const bool wasPlaying = isPlaying_;
    if (wasPlaying && filePlayer_->isLoaded && preRollTargetTime_) {
        // Counting in: the count-in goes on whole and the music then starts from the new place,
        // on a beat as after any count-in (so the clicks to come keep their phase).
        const double bpm = tempo_->bpm();
        const double target = bpm > 0 ? snapToBeatAtOrBefore(time, bpm, tempo_->offset()) : time;
        if (restartHeard(nullptr, SeekTarget{target, time})) {
            setCurrentPosition(preRollTargetTime_.value_or(time));
            return;
        }
    }
    // Heard at once: the output goes back to rewrite its queue, and the take starts from there.
    const std::optional<AudioTime> rewound =
        wasPlaying && filePlayer_->isLoaded ? engine_->beginRewrite() : std::nullopt;
    filePlayer_->stop();
    setIsPlaying(false);
    setCurrentPosition(time);
    if (wasPlaying) resumeFrom(false, rewound);
}

void AudioEngine::togglePlayPause() {
    if (outputLostReason_ && resumeWhenOutputBack_) {
        resumeWhenOutputBack_ = false;  // a second press takes the waiting start back
        return;
    }
    if (isPlaying_) {
        pause();
    } else if (currentPosition_ == 0.0 || isAtEnd()) {
        play();
    } else {
        resume(true);
    }
}

void AudioEngine::startPositionTimer() {
    positionTimer_.stop();
    positionTimer_.start();
}

void AudioEngine::updatePosition() {
    if (!transportAnchor_) return;
    const std::optional<AudioTime> lastRender = engine_->outputNode()->lastRenderTime();
    if (!lastRender) return;

    // What is heard now: the last rendered block is still in the device's buffer, heard only
    // its latency later. Before the planned start (no count-in) the start position holds.
    std::uint64_t heard = engine_->currentHostTime();
    if (!preRollTargetTime_ && !heldAnchor_) heard = std::max(heard, transportAnchor_->engineStartHostTime);
    const double t = heardTrackTime(heard);
    const double beat = tempo_->bpm() > 0 ? 60.0 / tempo_->bpm() : beatWithoutTempo;
    double position = t;
    std::optional<int> countdown;

    bool inPreRoll = false;
    if (preRollTargetTime_) {
        if (t < *preRollTargetTime_) {
            countdown = countdownBeats(*preRollTargetTime_ - t, beat);
            position = *preRollTargetTime_;
            inPreRoll = true;
        } else {
            setPreRollTargetTime(std::nullopt);
        }
    }
    if (!inPreRoll) {
        const std::optional<LoopInfo>& loop = filePlayer_->currentLoopInfo;
        if (loop && loop->paddingFrames > 0 && t > loop->exactEnd - endTolerance) {
            const double fileRate = filePlayer_->sampleRate().value_or(fallbackFileSampleRate);
            const double remaining = static_cast<double>(loop->paddingFrames) / fileRate - (t - loop->exactEnd);
            position = loop->exactStart;
            if (remaining > 0) countdown = countdownBeats(remaining, beat);
        }
    }
    if (!filePlayer_->currentLoopInfo && duration_ > 0 && t >= duration_) {
        finishPlayback();
        return;
    }
    setCurrentPosition(position);
    setCountInRemaining(countdown);
}

double AudioEngine::heardPosition() const {
    if (!isPlaying_ || !transportAnchor_) return currentPosition_;
    std::uint64_t heard = engine_->currentHostTime();
    if (!preRollTargetTime_ && !heldAnchor_) heard = std::max(heard, transportAnchor_->engineStartHostTime);
    const double t = heardTrackTime(heard);
    if (preRollTargetTime_ && t < *preRollTargetTime_) return *preRollTargetTime_;
    const std::optional<LoopInfo>& loop = filePlayer_->currentLoopInfo;
    if (loop && loop->paddingFrames > 0 && t > loop->exactEnd - endTolerance) return loop->exactStart;
    return duration_ > 0 ? std::min(t, duration_) : t;
}

void AudioEngine::finishPlayback() {
    filePlayer_->stop();
    setIsPlaying(false);
    setCurrentPosition(duration_);
    setCountInRemaining(std::nullopt);
    setPreRollTargetTime(std::nullopt);
    setTransportAnchor(std::nullopt);
    handAnchorToMetronome(std::nullopt);
    positionTimer_.stop();
}

void AudioEngine::reanchorTransport(std::optional<LoopInfo> loopInfo) {
    if (!transportAnchor_) return;
    // The change takes effect at the next block: what was rendered before plays at the old rate.
    const std::optional<AudioTime> next = engine_->outputNode()->nextRenderTime();
    if (!next) return;
    reanchorAt(*next, 0, std::move(loopInfo));
}

void AudioEngine::reanchorAt(const AudioTime& takesEffect, std::uint32_t heardAfterFrames,
                             std::optional<LoopInfo> loopInfo) {
    if (!transportAnchor_) return;
    const double renderRate = renderSampleRate();
    const std::uint64_t h =
        takesEffect.hostTime + std::uint64_t(HostClock::ticksForFrames(heardAfterFrames, renderRate));
    const double position = heardTrackTime(h);
    // Until the change is heard, what was planned before goes on.
    heldAnchor_.reset();
    if (heardAfterFrames > 0) heldAnchor_ = transportAnchor_;
    if (!loopInfo) {
        const std::uint32_t padding = countInFrames(filePlayer_->sampleRate().value_or(fallbackFileSampleRate));
        loopInfo = filePlayer_->setLoopRegion(loopRegion_, padding);
    }
    const double fileRate = filePlayer_->sampleRate().value_or(renderRate);
    const TransportAnchor anchor = makeAnchor(h, position, fileRate, loopInfo);
    setTransportAnchor(anchor);
    handAnchorToMetronome(anchor);
    pushTempoToMetronome();

    // Still counting in: the players are only waiting for the music's planned start, so plan it
    // again from the new anchor; otherwise a speed change during the count-in would start the
    // music off the beat that the clicks and the countdown now follow.
    if (isPlaying_ && preRollTargetTime_ && position < *preRollTargetTime_ && playbackSpeed_ > 0) {
        const double remaining = *preRollTargetTime_ - position;
        const auto untilMusic = checkedInteger<std::int64_t>(std::round(remaining / playbackSpeed_ * renderRate));
        const auto countInLeft = checkedInteger<std::uint32_t>(remaining * fileRate);
        if (untilMusic && countInLeft) {
            filePlayer_->schedule(takesEffect.sampleTime + heardAfterFrames + *untilMusic, loopInfo, *countInLeft,
                                  *preRollTargetTime_, renderRate);
            filePlayer_->play(AudioPlayerNode::Start::quick);
        }
    }
}

bool AudioEngine::isCountingIn() const {
    if (!isPlaying_ || !transportAnchor_ || !preRollTargetTime_ || !(playbackSpeed_ > 0)) return false;
    const std::optional<AudioTime> next = engine_->outputNode()->nextRenderTime();
    if (!next) return false;
    const double lead = double(startLead()) / renderSampleRate() * playbackSpeed_;
    return heardTrackTime(next->hostTime) + lead < *preRollTargetTime_;
}

void AudioEngine::continueOnNewPlayers() {
    if (!isPlaying_ || !transportAnchor_) return;
    if (isCountingIn()) {
        // The clicks keep their plan (the output never stopped); the players are planned again
        // from it, the music on the beat after the count-in.
        reanchorTransport(std::nullopt);
        return;
    }
    // The count-in may have ended since the caller looked: the new players go on from what is
    // heard where the output's queue is rewritten.
    if (restartHeard(nullptr)) return;
    const double at = heardPosition();
    filePlayer_->stop();
    setIsPlaying(false);
    setCurrentPosition(at);
    resume(false);
}

// --- Loop, speed, count-in -------------------------------------------------------------------

void AudioEngine::setLoopRegion(std::optional<LoopRegion> region) {
    loopRegion_ = region;
    emit loopRegionChanged();
    applyLoopRegion();
}

void AudioEngine::applyLoopRegion() {
    const std::uint32_t padding = countInFrames(filePlayer_->sampleRate().value_or(fallbackFileSampleRate));
    const std::optional<LoopInfo> loopInfo = filePlayer_->setLoopRegion(loopRegion_, padding);
    if (isPlaying_) reanchorTransport(loopInfo);
}

void AudioEngine::setPlaybackSpeed(double speed) {
    playbackSpeed_ = speed;
    tempo_->setPlaybackSpeed(speed);  // a tap series spanning this change counts each part at its speed
    emit playbackSpeedChanged();
    const auto setRates = [this, speed] {
        filePlayer_->rate = speed;
        // Every unit takes the new rate at the same render block, so stems never drift apart.
        AudioGraph::CommandBatch batch(*engine_);
        filePlayer_->speedControl->setRate(static_cast<float>(speed));
        for (const auto& stem : filePlayer_->stemPlaybacks) stem->speedControl->setRate(static_cast<float>(speed));
    };
    // Playing past a count-in: heard at once, the players going on from what is heard at the
    // new speed (the anchor is the one read before the change).
    if (restartHeard(setRates)) return;
    // The block the new rate takes effect at, read before the rate goes out so that the render
    // thread cannot have passed it; the stretchers then hold their output delay of the old rate,
    // so the new one is heard that much later (the players wait through a count-in before the
    // music: nothing is held then).
    const std::optional<AudioTime> takesEffect = engine_->outputNode()->nextRenderTime();
    const bool waitingForTheMusic = preRollTargetTime_.has_value();
    setRates();
    std::uint32_t heardAfter = filePlayer_->speedControl->rateChangeDelayFrames();
    for (const auto& stem : filePlayer_->stemPlaybacks) heardAfter = stem->speedControl->rateChangeDelayFrames();
    if (isPlaying_ && takesEffect) reanchorAt(*takesEffect, waitingForTheMusic ? 0 : heardAfter, std::nullopt);
}

void AudioEngine::setIsCountInEnabled(bool enabled) {
    isCountInEnabled_ = enabled;
    emit isCountInEnabledChanged();
    if (loopRegion_) setLoopRegion(loopRegion_);
}

void AudioEngine::setCountInBeats(std::int64_t beats) {
    countInBeats_ = beats;
    emit countInBeatsChanged();
    if (loopRegion_) setLoopRegion(loopRegion_);
}

void AudioEngine::shiftLoop(double delta) {
    if (!loopRegion_) return;
    const double a = loopRegion_->lowerBound;
    const double b = loopRegion_->upperBound;
    const double length = b - a;
    LoopRegion shifted;
    if (delta < 0) {
        shifted.lowerBound = std::max(0.0, a + delta);
        shifted.upperBound = a + delta < 0 ? length : b + delta;
    } else {
        shifted.lowerBound = a + delta;
        shifted.upperBound = b + delta;
        if (b + delta > duration_) {
            shifted.upperBound = duration_;
            shifted.lowerBound = std::max(duration_ - length, 0.0);
        }
    }
    setLoopRegion(shifted);
    if (isPlaying_) play();
}

void AudioEngine::syncMetronomeTempo() {
    pushTempoToMetronome();
}

// --- Stem mixer ------------------------------------------------------------------------------

void AudioEngine::setStemVolume(const QString& name, float volume) {
    const float clamped = clampStemVolume(volume);
    for (auto& channel : stemMixerChannels_) {
        if (channel.name == name) {
            channel.volume = clamped;
            emit stemMixerChannelsChanged();
            applyStemMixHeard();
            return;
        }
    }
    for (const auto& stem : filePlayer_->stemPlaybacks) {
        if (stem->name == name) {
            stem->playerNode->setVolume(clamped);
            return;
        }
    }
}

void AudioEngine::toggleStemMute(const QString& name) {
    for (auto& channel : stemMixerChannels_) {
        if (channel.name == name) {
            channel.isMuted = !channel.isMuted;
            emit stemMixerChannelsChanged();
            applyStemMixHeard(true);
            return;
        }
    }
}

void AudioEngine::toggleStemSolo(const QString& name) {
    for (auto& channel : stemMixerChannels_) {
        if (channel.name == name) {
            channel.isSoloed = !channel.isSoloed;
            emit stemMixerChannelsChanged();
            applyStemMixHeard(true);
            return;
        }
    }
}

void AudioEngine::applyStemMixHeard(bool overRest) {
    // Playing, heard at once rather than after the output's queue: the players go on from what
    // is heard, with the new mix, from where the queue is rewritten.
    if (!restartHeard([this] { applyStemMix(); }, std::nullopt, false, overRest)) applyStemMix();
}

void AudioEngine::applyStemMix() {
    const std::vector<float> gains = stemMixGains(stemMixerChannels_);
    for (std::size_t i = 0; i < stemMixerChannels_.size(); ++i) {
        for (const auto& stem : filePlayer_->stemPlaybacks) {
            if (stem->name == stemMixerChannels_[i].name) {
                stem->playerNode->setVolume(gains[i]);
                break;
            }
        }
    }
}

// --- Plain setters ---------------------------------------------------------------------------

#define OSTINEL_SETTER(Type, Name, field, signal) \
    void AudioEngine::Name(Type value) {          \
        field = std::move(value);                 \
        emit signal();                            \
    }

OSTINEL_SETTER(double, setCurrentPosition, currentPosition_, currentPositionChanged)
OSTINEL_SETTER(double, setDuration, duration_, durationChanged)
OSTINEL_SETTER(std::optional<std::filesystem::path>, setAudioFileURL, audioFileURL_, audioFileURLChanged)
OSTINEL_SETTER(std::optional<int>, setCountInRemaining, countInRemaining_, countInRemainingChanged)
OSTINEL_SETTER(bool, setIsSeparatingStems, isSeparatingStems_, isSeparatingStemsChanged)
OSTINEL_SETTER(std::optional<QString>, setStemSeparationError, stemSeparationError_, stemSeparationErrorChanged)
OSTINEL_SETTER(std::optional<QString>, setStemSeparationStatus, stemSeparationStatus_, stemSeparationStatusChanged)
OSTINEL_SETTER(std::optional<double>, setStemSeparationProgress, stemSeparationProgress_,
               stemSeparationProgressChanged)
OSTINEL_SETTER(std::optional<StemSeparationResult>, setLastStemSeparationResult, lastStemSeparationResult_,
               lastStemSeparationResultChanged)
OSTINEL_SETTER(std::vector<StemMixerChannel>, setStemMixerChannels, stemMixerChannels_, stemMixerChannelsChanged)
OSTINEL_SETTER(bool, setIsDownloadingStemModel, isDownloadingStemModel_, isDownloadingStemModelChanged)
OSTINEL_SETTER(std::optional<QString>, setStemModelDownloadStatus, stemModelDownloadStatus_,
               stemModelDownloadStatusChanged)
OSTINEL_SETTER(std::optional<double>, setStemModelDownloadProgress, stemModelDownloadProgress_,
               stemModelDownloadProgressChanged)
OSTINEL_SETTER(std::optional<QString>, setStemModelDownloadError, stemModelDownloadError_,
               stemModelDownloadErrorChanged)
OSTINEL_SETTER(std::set<DemucsStemSeparationModel>, setAvailableStemSeparationModels,
               availableStemSeparationModels_, availableStemSeparationModelsChanged)
OSTINEL_SETTER(std::optional<TransportAnchor>, setTransportAnchor, transportAnchor_, transportAnchorChanged)
OSTINEL_SETTER(std::optional<double>, setPreRollTargetTime, preRollTargetTime_, preRollTargetTimeChanged)

#undef OSTINEL_SETTER

void AudioEngine::setIsPlaying(bool value) {
    isPlaying_ = value;
    // Nothing sounds while not playing (no count-in, no clicks without an anchor): the output
    // may sleep until the next start instead of rendering silence.
    engine_->setIdleAllowed(!value);
    emit isPlayingChanged();
}

void AudioEngine::incrementLoadedTrackRevision() {
    ++loadedTrackRevision_;  // unsigned: wraps around
    emit loadedTrackRevisionChanged();
}

}  // namespace ostinel
