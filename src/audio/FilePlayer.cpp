#include "audio/FilePlayer.h"

#include "audio/ConsoleFormat.h"
#include "audio/TransportArithmetic.h"
#include "platform/CheckedConversion.h"
#include "platform/audio/AudioIO.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ostinel {

namespace {

const char* filePlayerErrorText(FilePlayerError::Kind kind) {
    switch (kind) {
        case FilePlayerError::Kind::bufferCreationFailed: return "FilePlayerError.bufferCreationFailed";
        case FilePlayerError::Kind::fileLoadFailed: return "FilePlayerError.fileLoadFailed";
        case FilePlayerError::Kind::engineNotAttached: return "FilePlayerError.engineNotAttached";
    }
    return "FilePlayerError";
}

// Reads the whole file into one buffer in the file's own format (rate and channel count). A
// reading error passes through (AudioFileError); a buffer that cannot be made is
// bufferCreationFailed.
SharedPcmBuffer decodeWhole(const std::filesystem::path& url) {
    std::shared_ptr<PcmBuffer> buffer = AudioIO::readBuffer(url);
    if (!buffer) throw FilePlayerError(FilePlayerError::Kind::bufferCreationFailed);
    return buffer;
}

// `source` from frame `from` to its end, sharing its samples; nullptr when nothing is left.
// Played from a position, a two-hour song would otherwise be held twice.
SharedPcmBuffer tailOf(const SharedPcmBuffer& source, std::uint32_t from) {
    if (!source || from >= source->frameLength()) return nullptr;
    return PcmBuffer::slice(source, from, source->frameLength() - from);
}

void scheduleSafely(AudioPlayerNode& node, SharedPcmBuffer buffer, std::optional<AudioTime> time, bool loops) {
    try {
        node.scheduleBuffer(std::move(buffer), time, loops);
    } catch (const AudioGraphError&) {
        // The player's queue is full; a stop always precedes scheduling, so this cannot build
        // up. Nothing more is queued.
    }
}

}  // namespace

FilePlayerError::FilePlayerError(Kind kind) : std::runtime_error(filePlayerErrorText(kind)), kind_(kind) {}

FilePlayer::FilePlayer()
    : playerNode(std::make_shared<AudioPlayerNode>()), speedControl(std::make_shared<AudioTimePitchNode>()) {
    playerNode->setVolume(1.0f);
    playerNode->setFades(true);
    speedControl->setRate(1.0f);
}

FilePlayer::~FilePlayer() = default;

void FilePlayer::setEngine(const std::shared_ptr<AudioGraph>& engine) {
    engine_ = engine;
    mixer_ = engine ? std::weak_ptr<AudioMixerNode>(engine->mainMixerNode()) : std::weak_ptr<AudioMixerNode>();
}

void FilePlayer::connectMainChain() {
    const auto engine = engine_.lock();
    const auto mixer = mixer_.lock();
    if (!engine || !mixer || !audioFileFormat) return;
    engine->disconnectNodeOutput(*playerNode);
    engine->disconnectNodeOutput(*speedControl);
    engine->connect(*playerNode, *speedControl, *audioFileFormat);
    engine->connect(*speedControl, *mixer, *audioFileFormat);
    printLine("🔌 Reconnected with format: " + audioFileFormat->description());
}

void FilePlayer::load(const std::filesystem::path& url) {
    stop();
    removeStems();
    audioFileURL = url;
    loadDecoded(url, decodeWhole(url));
}

SharedPcmBuffer FilePlayer::decodeFile(const std::filesystem::path& url) { return decodeWhole(url); }

void FilePlayer::loadDecoded(const std::filesystem::path& url, SharedPcmBuffer buffer) {
    if (!buffer) throw FilePlayerError(FilePlayerError::Kind::bufferCreationFailed);
    stop();
    removeStems();
    audioFileURL = url;
    audioFileFormat = buffer->format();
    audioBuffer = buffer;
    duration = static_cast<double>(buffer->frameLength()) / audioFileFormat->sampleRate;
    isLoaded = true;
    currentLoopInfo.reset();
    cachedLoopRegion.reset();
    cachedLoopBuffer.reset();
    printLine("📁 FilePlayer loaded: " + std::to_string(buffer->frameLength()) + " frames @ " +
              decimalText(buffer->format().sampleRate) + "Hz");
    connectMainChain();
}

FilePlayer::DecodedStem FilePlayer::decodeStem(const StemSeparatedFile& stem) {
    return DecodedStem{stem.name, stem.fileURL, decodeWhole(stem.fileURL)};
}

std::shared_ptr<FilePlayer::StemPlayback> FilePlayer::makePlayback(DecodedStem stem) const {
    if (!stem.buffer) throw FilePlayerError(FilePlayerError::Kind::bufferCreationFailed);
    auto playback = std::make_shared<StemPlayback>();
    playback->name = QString::fromStdString(stem.name);
    playback->fileURL = std::move(stem.fileURL);
    playback->playerNode = std::make_shared<AudioPlayerNode>();
    playback->playerNode->setVolume(1.0f);
    playback->playerNode->setFades(true);
    playback->speedControl = std::make_shared<AudioTimePitchNode>();
    playback->speedControl->setRate(static_cast<float>(rate));
    playback->fileFormat = stem.buffer->format();
    playback->audioBuffer = std::move(stem.buffer);
    return playback;
}

void FilePlayer::connectStem(AudioGraph& engine, AudioMixerNode& mixer, const StemPlayback& stem) {
    engine.attach(stem.playerNode);
    engine.attach(stem.speedControl);
    engine.connect(*stem.playerNode, *stem.speedControl, stem.fileFormat);
    engine.connect(*stem.speedControl, mixer, stem.fileFormat);
}

void FilePlayer::detachStem(AudioGraph& engine, const StemPlayback& stem) {
    stem.playerNode->stop();
    engine.disconnectNodeOutput(*stem.playerNode);
    engine.disconnectNodeOutput(*stem.speedControl);
    engine.detach(*stem.playerNode);
    engine.detach(*stem.speedControl);
}

void FilePlayer::loadStems(const std::vector<StemSeparatedFile>& stems) {
    const auto engine = engine_.lock();
    const auto mixer = mixer_.lock();
    if (!engine || !mixer) throw FilePlayerError(FilePlayerError::Kind::engineNotAttached);
    if (stems.empty()) throw FilePlayerError(FilePlayerError::Kind::fileLoadFailed);

    stop();
    removeStems();

    std::vector<std::shared_ptr<StemPlayback>> loaded;
    try {
        for (const auto& stem : stems) loaded.push_back(makePlayback(decodeStem(stem)));
        for (const auto& playback : loaded) connectStem(*engine, *mixer, *playback);
    } catch (...) {
        // The previous stems are gone; without this the song would stay silent until the next
        // song load. Put the song's own chain back so it keeps playing.
        for (const auto& playback : loaded) detachStem(*engine, *playback);
        if (audioBuffer) connectMainChain();
        throw;
    }
    activateStems(std::move(loaded), *engine);
}

void FilePlayer::stageStem(DecodedStem stem) {
    const auto engine = engine_.lock();
    const auto mixer = mixer_.lock();
    if (!engine || !mixer) throw FilePlayerError(FilePlayerError::Kind::engineNotAttached);
    const std::shared_ptr<StemPlayback> playback = makePlayback(std::move(stem));
    try {
        connectStem(*engine, *mixer, *playback);
        engine->prepare();  // a running graph has built them already; a stopped one builds them now
    } catch (...) {
        detachStem(*engine, *playback);
        throw;
    }
    staged_.push_back(playback);
}

void FilePlayer::attachStagedStems() {
    const auto engine = engine_.lock();
    if (!engine || !mixer_.lock()) throw FilePlayerError(FilePlayerError::Kind::engineNotAttached);
    if (staged_.empty()) throw FilePlayerError(FilePlayerError::Kind::fileLoadFailed);

    std::vector<std::shared_ptr<StemPlayback>> loaded = std::move(staged_);
    staged_.clear();
    stop();
    removeStems();
    // The speed may have changed while they waited.
    for (const auto& playback : loaded) playback->speedControl->setRate(static_cast<float>(rate));
    activateStems(std::move(loaded), *engine);
}

void FilePlayer::discardStagedStems() {
    if (staged_.empty()) return;
    if (const auto engine = engine_.lock()) {
        for (const auto& playback : staged_) detachStem(*engine, *playback);
    }
    staged_.clear();
}

void FilePlayer::activateStems(std::vector<std::shared_ptr<StemPlayback>> stems, AudioGraph& engine) {
    stemPlaybacks = std::move(stems);
    const auto& first = *stemPlaybacks.front();
    duration = static_cast<double>(first.audioBuffer->frameLength()) / first.fileFormat.sampleRate;
    isLoaded = true;
    currentLoopInfo.reset();
    engine.disconnectNodeOutput(*playerNode);
    engine.disconnectNodeOutput(*speedControl);
    printLine("🎚️ FilePlayer loaded " + std::to_string(stemPlaybacks.size()) + " stem tracks");
}

void FilePlayer::removeStems() {
    discardStagedStems();
    if (stemPlaybacks.empty()) return;
    if (const auto engine = engine_.lock()) {
        for (const auto& stem : stemPlaybacks) detachStem(*engine, *stem);
    }
    stemPlaybacks.clear();
}

std::optional<double> FilePlayer::sampleRate() const {
    if (!stemPlaybacks.empty()) return stemPlaybacks.front()->fileFormat.sampleRate;
    if (audioFileFormat) return audioFileFormat->sampleRate;
    return std::nullopt;
}

std::optional<double> FilePlayer::fileDuration() const {
    if (!audioBuffer || !audioFileFormat || !(audioFileFormat->sampleRate > 0)) return std::nullopt;
    return static_cast<double>(audioBuffer->frameLength()) / audioFileFormat->sampleRate;
}

std::vector<std::shared_ptr<AudioPlayerNode>> FilePlayer::stemPlayerNodes() const {
    std::vector<std::shared_ptr<AudioPlayerNode>> nodes;
    for (const auto& stem : stemPlaybacks) nodes.push_back(stem->playerNode);
    return nodes;
}

std::optional<LoopInfo> FilePlayer::setLoopRegion(std::optional<LoopRegion> region, std::uint32_t paddingFrames) {
    loopRegion = region;
    const bool hasStems = !stemPlaybacks.empty();
    if (!region || (!hasStems && !audioFileFormat)) {
        currentLoopInfo.reset();
        return std::nullopt;
    }
    const double sr = hasStems ? stemPlaybacks.front()->fileFormat.sampleRate : audioFileFormat->sampleRate;
    const SharedPcmBuffer& buffer = hasStems ? stemPlaybacks.front()->audioBuffer : audioBuffer;

    // Non-finite or far-out bounds saturate; the clamps below bring them into the file.
    std::int64_t start = std::max<std::int64_t>(saturatingInteger<std::int64_t>(region->lowerBound * sr), 0);
    std::int64_t end = saturatingInteger<std::int64_t>(region->upperBound * sr);
    if (buffer) end = std::min<std::int64_t>(end, buffer->frameLength());
    const std::int64_t length = std::max<std::int64_t>(end - start, 0);

    LoopInfo info;
    info.startFrame = start;
    info.lengthFrames = static_cast<std::uint32_t>(std::min<std::int64_t>(length, 0xFFFFFFFF));
    info.exactStart = static_cast<double>(start) / sr;
    info.exactEnd = static_cast<double>(end) / sr;
    info.paddingFrames = paddingFrames;
    currentLoopInfo = info;
    return info;
}

void FilePlayer::schedulePreRoll(AudioPlayerNode& node, const AudioFormat& format, std::uint32_t frames,
                                 std::optional<AudioTime> time) {
    auto silence = PcmBuffer::make(format, frames);
    if (!silence) return;  // skipped: the music then starts without its count-in
    silence->setFrameLength(frames);
    scheduleSafely(node, std::move(silence), time, false);
}

void FilePlayer::scheduleSlice(AudioPlayerNode& node, const SharedPcmBuffer& buffer, std::int64_t startFrame,
                               std::optional<AudioTime> time) {
    if (!buffer) return;
    const std::int64_t position = std::clamp<std::int64_t>(startFrame, 0, buffer->frameLength());
    if (position >= buffer->frameLength()) return;
    if (position == 0) {
        scheduleSafely(node, buffer, time, false);
        return;
    }
    if (SharedPcmBuffer tail = tailOf(buffer, static_cast<std::uint32_t>(position))) {
        scheduleSafely(node, std::move(tail), time, false);
    }
}

void FilePlayer::scheduleLoop(LoopTarget target, const LoopInfo& loopInfo, std::optional<AudioTime> time,
                              double offset) {
    if (!target.buffer) return;
    const double sr = target.format.sampleRate;
    const std::uint64_t total = std::uint64_t(loopInfo.lengthFrames) + loopInfo.paddingFrames;

    const bool hit = target.cachedBuffer && target.cachedRegion &&
                     target.cachedRegion->lowerBound == loopInfo.exactStart &&
                     target.cachedRegion->upperBound == loopInfo.exactEnd &&
                     target.cachedBuffer->frameLength() == total;
    if (!hit) {
        const PcmBuffer& source = *target.buffer;
        if (total == 0 || total > 0xFFFFFFFFu || loopInfo.startFrame >= std::int64_t(source.frameLength())) return;
        const auto start = static_cast<std::uint32_t>(loopInfo.startFrame);
        const std::uint32_t copied = std::min(loopInfo.lengthFrames, source.frameLength() - start);
        SharedPcmBuffer loop;
        if (loopInfo.paddingFrames == 0 && copied == loopInfo.lengthFrames) {
            // Without a count-in the loop is the song's own frames: a loop over most of a long
            // song would otherwise hold it twice.
            loop = PcmBuffer::slice(target.buffer, start, copied);
        } else {
            auto padded = PcmBuffer::make(source.format(), static_cast<std::uint32_t>(total));
            if (!padded) return;
            for (std::uint32_t c = 0; c < source.format().channelCount; ++c) {
                std::memcpy(padded->channelData(c), source.channelData(c) + start, sizeof(float) * copied);
                // make() zeroes the buffer, so the padding is silence already.
            }
            padded->setFrameLength(static_cast<std::uint32_t>(total));
            loop = padded;
        }
        if (!loop) return;
        target.cachedBuffer = loop;
        target.cachedRegion = LoopRegion{loopInfo.exactStart, loopInfo.exactEnd};
        if (target.isMain) {
            printLine("🆕 FilePlayer created new loop buffer (Frames: " + std::to_string(loopInfo.lengthFrames) +
                      " + " + std::to_string(loopInfo.paddingFrames) + ")");
        }
    }
    const SharedPcmBuffer loopBuffer = target.cachedBuffer;

    if (offset > minimumLoopOffset) {
        const auto index = checkedInteger<std::uint32_t>(offset * sr);
        if (index && *index < loopBuffer->frameLength()) {
            if (SharedPcmBuffer remainder = tailOf(loopBuffer, *index)) {
                scheduleSafely(target.node, std::move(remainder), time, false);
                scheduleSafely(target.node, loopBuffer, std::nullopt, true);
                if (target.isMain) printLine("🔁 FilePlayer scheduled remainder + loop");
                return;
            }
        }
    }
    scheduleSafely(target.node, loopBuffer, time, true);
    if (target.isMain) printLine("🔁 FilePlayer scheduled loop (full)");
}

void FilePlayer::schedule(std::int64_t startSample, const std::optional<LoopInfo>& loopInfo,
                          std::uint32_t preRollFrames, double startTime, double renderSampleRate) {
    const auto engine = engine_.lock();
    if (!engine) return;
    AudioGraph::CommandBatch batch(*engine);

    const bool hasStems = !stemPlaybacks.empty();
    if (hasStems) {
        for (const auto& stem : stemPlaybacks) stem->playerNode->stop();
    } else {
        playerNode->stop();
    }

    // The music starts at output sample `startSample`; a count-in before it is the time the
    // players wait for that start. The time-pitch unit starts a timed buffer from rest exactly
    // on time, whereas silence run through the stretcher first would shift the music's onset
    // (by several milliseconds at half speed). Only when no start time can be had (the start
    // sample has already passed) does the count-in play as a silence buffer, at once.
    std::optional<AudioTime> musicTime;
    if (const auto last = engine->outputNode()->lastRenderTime();
        last && last->isSampleTimeValid && last->isHostTimeValid) {
        const std::int64_t delta = startSample - last->sampleTime;
        if (delta >= 1) {
            musicTime = AudioTime::withHostTime(
                last->hostTime + static_cast<std::uint64_t>(HostClock::ticksForFrames(delta, renderSampleRate)));
        }
    }
    const bool silenceFirst = preRollFrames > 0 && !musicTime;
    const double loopOffset = loopInfo ? std::max(startTime - loopInfo->exactStart, 0.0) : 0.0;
    const double safeLoopOffset = std::isnan(loopOffset) ? 0.0 : loopOffset;

    if (hasStems) {
        for (const auto& stem : stemPlaybacks) {
            if (silenceFirst) schedulePreRoll(*stem->playerNode, stem->fileFormat, preRollFrames, std::nullopt);
            if (loopInfo) {
                scheduleLoop({*stem->playerNode, stem->fileFormat, stem->audioBuffer, stem->cachedLoopRegion,
                              stem->cachedLoopBuffer, false},
                             *loopInfo, musicTime, safeLoopOffset);
            } else {
                scheduleSlice(*stem->playerNode, stem->audioBuffer,
                              std::max<std::int64_t>(saturatingInteger<std::int64_t>(startTime * stem->fileFormat.sampleRate), 0),
                              musicTime);
            }
        }
    } else {
        if (!audioBuffer || !audioFileFormat) return;
        if (silenceFirst) schedulePreRoll(*playerNode, *audioFileFormat, preRollFrames, std::nullopt);
        if (loopInfo) {
            scheduleLoop({*playerNode, *audioFileFormat, audioBuffer, cachedLoopRegion, cachedLoopBuffer, true},
                         *loopInfo, musicTime, safeLoopOffset);
        } else {
            scheduleSlice(*playerNode, audioBuffer,
                          std::max<std::int64_t>(saturatingInteger<std::int64_t>(startTime * audioFileFormat->sampleRate), 0),
                          musicTime);
        }
    }
    printLine("📅 FilePlayer scheduled (PreRoll: " + std::to_string(preRollFrames) + ")");
}

void FilePlayer::play() {
    const auto engine = engine_.lock();
    std::optional<AudioGraph::CommandBatch> batch;
    if (engine) batch.emplace(*engine);
    if (!stemPlaybacks.empty()) {
        for (const auto& stem : stemPlaybacks) stem->playerNode->play();
    } else {
        playerNode->play();
    }
    printLine("▶️ FilePlayer playing");
}

void FilePlayer::pause() {
    const auto engine = engine_.lock();
    std::optional<AudioGraph::CommandBatch> batch;
    if (engine) batch.emplace(*engine);
    if (!stemPlaybacks.empty()) {
        for (const auto& stem : stemPlaybacks) stem->playerNode->pause();
    } else {
        playerNode->pause();
    }
}

void FilePlayer::stop() {
    const auto engine = engine_.lock();
    std::optional<AudioGraph::CommandBatch> batch;
    if (engine) batch.emplace(*engine);
    playerNode->stop();
    for (const auto& stem : stemPlaybacks) stem->playerNode->stop();
}

}  // namespace ostinel
