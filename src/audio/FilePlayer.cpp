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
SharedPcmBuffer decodeWhole(const std::filesystem::path& url, const AudioIO::Progress& progress = {}) {
    std::shared_ptr<PcmBuffer> buffer = AudioIO::readBuffer(url, progress);
    if (!buffer) throw FilePlayerError(FilePlayerError::Kind::bufferCreationFailed);
    return buffer;
}

// `source` from frame `from` to its end, sharing its samples; nullptr when nothing is left.
// Played from a position, a two-hour song would otherwise be held twice.
SharedPcmBuffer tailOf(const SharedPcmBuffer& source, std::uint32_t from) {
    if (!source || from >= source->frameLength()) return nullptr;
    return PcmBuffer::slice(source, from, source->frameLength() - from);
}

void scheduleSafely(AudioPlayerNode& node, SharedPcmBuffer buffer, SharedPcmBuffer seam, std::optional<AudioTime> time,
                    bool loops, bool continues = false) {
    try {
        node.scheduleBuffer(std::move(buffer), std::move(seam), time, loops, continues);
    } catch (const AudioGraphError&) {
        // The player's queue is full; a stop always precedes scheduling, so this cannot build
        // up. Nothing more is queued.
    }
}

void scheduleSafely(AudioPlayerNode& node, SharedPcmBuffer buffer, std::optional<AudioTime> time, bool loops,
                    bool continues = false) {
    scheduleSafely(node, std::move(buffer), nullptr, time, loops, continues);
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

bool FilePlayer::isSounding() const {
    if (playerNode->isPlaying()) return true;
    return std::any_of(stemPlaybacks.begin(), stemPlaybacks.end(),
                       [](const auto& stem) { return stem->playerNode->isPlaying(); });
}

void FilePlayer::awaitFade() {
    // A stop is heard as a short fall rendered in the block that takes it. The graph change that
    // follows must not come before that block, or the sound breaks off mid-wave: the stopped
    // chain would already be gone (or rebuilt in another format, its stretcher new).
    if (const auto engine = engine_.lock(); engine && engine->isRunning()) engine->collectGarbageAfterRender();
}

void FilePlayer::load(const std::filesystem::path& url) {
    stop();
    removeStems();
    audioFileURL = url;
    loadDecoded(url, decodeWhole(url));
}

SharedPcmBuffer FilePlayer::decodeFile(const std::filesystem::path& url, const AudioIO::Progress& progress) {
    return decodeWhole(url, progress);
}

void FilePlayer::loadDecoded(const std::filesystem::path& url, SharedPcmBuffer buffer) {
    if (!buffer) throw FilePlayerError(FilePlayerError::Kind::bufferCreationFailed);
    const bool sounding = isSounding();
    stop();
    // Same chain in the same format: it is kept, and the stop falls by itself.
    if (sounding && (!stemPlaybacks.empty() || !audioFileFormat || !(*audioFileFormat == buffer->format()))) awaitFade();
    removeStems();
    audioFileURL = url;
    audioFileFormat = buffer->format();
    audioBuffer = buffer;
    duration = static_cast<double>(buffer->frameLength()) / audioFileFormat->sampleRate;
    isLoaded = true;
    currentLoopInfo.reset();
    cachedLoopRegion.reset();
    cachedLoopBuffer.reset();
    cachedLoopSeam.reset();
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
    playback->fileFormat = stem.buffer->format();
    playback->audioBuffer = std::move(stem.buffer);
    return playback;
}

void FilePlayer::connectStem(AudioGraph& engine, AudioMixerNode& mixer, StemPlayback& stem,
                             const std::vector<std::shared_ptr<StemPlayback>>& group, double rate) {
    // The stems of one rate feed one time-pitch unit, which mixes them and stretches the mix
    // once: six stretchers cost six times one, and one render thread cannot afford that.
    std::shared_ptr<AudioTimePitchNode> unit;
    std::uint32_t bus = 0;
    for (const auto& other : group) {
        if (!other->speedControl || other->fileFormat.sampleRate != stem.fileFormat.sampleRate) continue;
        if (unit && unit != other->speedControl) continue;
        unit = other->speedControl;
        ++bus;
    }
    const bool made = !unit || bus >= AudioTimePitchNode::maximumInputs;
    if (made) {
        unit = std::make_shared<AudioTimePitchNode>();
        unit->setRate(static_cast<float>(rate));
        bus = 0;
    }
    engine.attach(stem.playerNode);
    try {
        if (made) {
            engine.attach(unit);
            // Stereo at least: a mono first stem must not fold the stereo ones after it.
            const AudioFormat mixFormat(stem.fileFormat.sampleRate, std::max<std::uint32_t>(stem.fileFormat.channelCount, 2));
            engine.connect(*unit, mixer, mixFormat);
        }
        engine.connect(*stem.playerNode, *unit, bus, stem.fileFormat);
    } catch (...) {
        engine.detach(*stem.playerNode);
        if (made) engine.detach(*unit);
        throw;
    }
    stem.speedControl = unit;
}

void FilePlayer::detachStems(AudioGraph& engine, const std::vector<std::shared_ptr<StemPlayback>>& stems) {
    std::vector<AudioTimePitchNode*> units;
    for (const auto& stem : stems) {
        stem->playerNode->stop();
        engine.disconnectNodeOutput(*stem->playerNode);
        engine.detach(*stem->playerNode);
        if (stem->speedControl && std::find(units.begin(), units.end(), stem->speedControl.get()) == units.end())
            units.push_back(stem->speedControl.get());
    }
    for (AudioTimePitchNode* unit : units) {
        engine.disconnectNodeOutput(*unit);
        engine.detach(*unit);
    }
}

void FilePlayer::loadStems(const std::vector<StemSeparatedFile>& stems) {
    const auto engine = engine_.lock();
    const auto mixer = mixer_.lock();
    if (!engine || !mixer) throw FilePlayerError(FilePlayerError::Kind::engineNotAttached);
    if (stems.empty()) throw FilePlayerError(FilePlayerError::Kind::fileLoadFailed);

    const bool sounding = isSounding();
    stop();
    if (sounding) awaitFade();
    removeStems();

    std::vector<std::shared_ptr<StemPlayback>> loaded;
    std::vector<std::shared_ptr<StemPlayback>> connected;
    try {
        for (const auto& stem : stems) loaded.push_back(makePlayback(decodeStem(stem)));
        for (const auto& playback : loaded) {
            connectStem(*engine, *mixer, *playback, connected, rate);
            connected.push_back(playback);
        }
    } catch (...) {
        // The previous stems are gone; without this the song would stay silent until the next
        // song load. Put the song's own chain back so it keeps playing.
        detachStems(*engine, connected);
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
    connectStem(*engine, *mixer, *playback, staged_, rate);
    staged_.push_back(playback);
    try {
        engine->prepare();  // a running graph has built them already; a stopped one builds them now
    } catch (...) {
        staged_.pop_back();
        const bool shared = std::any_of(staged_.begin(), staged_.end(),
                                        [&](const auto& other) { return other->speedControl == playback->speedControl; });
        engine->disconnectNodeOutput(*playback->playerNode);
        engine->detach(*playback->playerNode);
        if (!shared) engine->detach(*playback->speedControl);
        throw;
    }
}

void FilePlayer::attachStagedStems() {
    const auto engine = engine_.lock();
    if (!engine || !mixer_.lock()) throw FilePlayerError(FilePlayerError::Kind::engineNotAttached);
    if (staged_.empty()) throw FilePlayerError(FilePlayerError::Kind::fileLoadFailed);

    std::vector<std::shared_ptr<StemPlayback>> loaded = std::move(staged_);
    staged_.clear();
    const bool sounding = isSounding();
    stop();
    if (sounding) awaitFade();
    removeStems();
    // The speed may have changed while they waited.
    for (const auto& playback : loaded) playback->speedControl->setRate(static_cast<float>(rate));
    activateStems(std::move(loaded), *engine);
}

void FilePlayer::discardStagedStems() {
    if (staged_.empty()) return;
    if (const auto engine = engine_.lock()) detachStems(*engine, staged_);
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
        if (isSounding()) {
            {
                AudioGraph::CommandBatch batch(*engine);
                for (const auto& stem : stemPlaybacks) stem->playerNode->stop();
            }
            awaitFade();
        }
        detachStems(*engine, stemPlaybacks);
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
                               std::optional<AudioTime> time, bool continues) {
    if (!buffer) return;
    const std::int64_t position = std::clamp<std::int64_t>(startFrame, 0, buffer->frameLength());
    if (position >= buffer->frameLength()) return;
    if (position == 0) {
        scheduleSafely(node, buffer, time, false);
        return;
    }
    if (SharedPcmBuffer tail = tailOf(buffer, static_cast<std::uint32_t>(position))) {
        scheduleSafely(node, std::move(tail), time, false, continues);
    }
}

namespace {

// Frames over which a loop's end is blended into the music just before its start.
std::uint32_t seamFrames(double sampleRate, std::uint32_t loopFrames) {
    return std::min(AudioPlayerNode::fadeFrames(sampleRate), loopFrames / 2);
}

// Linear gains summing to one: a steady tone that runs on across the seam keeps its level.
float seamRise(std::uint32_t i, std::uint32_t frames) { return float((double(i) + 0.5) / double(frames)); }

// How alike the loop's last frames and those just before its start are (their normalized
// correlation, 0 when unlike or opposed): linear gains keep the level of alike sound, but two
// unlike passages crossed linearly sink by up to 3 dB halfway, so the gains are scaled for
// what the two have in common (equal power where they have nothing).
double seamLikeness(const PcmBuffer& song, std::uint32_t start, const float* const* ending, std::uint32_t frames) {
    if (start < frames) return 1.0;
    double both = 0.0, ends = 0.0, befores = 0.0;
    for (std::uint32_t c = 0; c < song.format().channelCount; ++c) {
        const float* before = song.channelData(c) + (start - frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            both += double(ending[c][i]) * double(before[i]);
            ends += double(ending[c][i]) * double(ending[c][i]);
            befores += double(before[i]) * double(before[i]);
        }
    }
    if (ends <= 0.0 || befores <= 0.0) return 1.0;
    return std::clamp(both / std::sqrt(ends * befores), 0.0, 1.0);
}

// The frames the loop's last `frames` turn into so that its wrap does not click: `ending`
// (the loop's own last frames, or none for silence) falling while the song's frames just
// before `start` rise into it; where the loop starts too near the song's start, silence rises
// instead, and the seam is a fade. Null when no memory can be had (the join is then hard).
SharedPcmBuffer makeSeam(const PcmBuffer& song, std::uint32_t start, const float* const* ending, std::uint32_t frames) {
    auto seam = PcmBuffer::make(song.format(), frames);
    if (!seam) return nullptr;
    const double likeness = ending ? seamLikeness(song, start, ending, frames) : 1.0;
    for (std::uint32_t c = 0; c < song.format().channelCount; ++c) {
        float* out = seam->channelData(c);
        const float* before = song.channelData(c);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::int64_t j = std::int64_t(start) - frames + i;
            const bool hasBefore = j >= 0 && j < std::int64_t(song.frameLength());
            float rise = seamRise(i, frames);
            float fall = seamRise(frames - 1 - i, frames);
            if (ending && hasBefore) {
                const double power = double(fall) * fall + double(rise) * rise + 2.0 * likeness * fall * rise;
                const auto scale = float(1.0 / std::sqrt(power));
                rise *= scale;
                fall *= scale;
            }
            out[i] = (ending ? ending[c][i] * fall : 0.0f) + (hasBefore ? before[j] * rise : 0.0f);
        }
    }
    seam->setFrameLength(frames);
    return seam;
}

}  // namespace

void FilePlayer::scheduleLoop(LoopTarget target, const LoopInfo& loopInfo, std::optional<AudioTime> time,
                              double offset, bool continues) {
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
        SharedPcmBuffer seam;
        if (loopInfo.paddingFrames == 0 && copied == loopInfo.lengthFrames) {
            // Without a count-in the loop is the song's own frames: a loop over most of a long
            // song would otherwise hold it twice. Only the seam is its own.
            loop = PcmBuffer::slice(target.buffer, start, copied);
            if (const std::uint32_t n = seamFrames(sr, copied); loop && n > 0) {
                const float* ending[AudioFormat::maximumChannelCount];
                for (std::uint32_t c = 0; c < source.format().channelCount; ++c)
                    ending[c] = source.channelData(c) + start + copied - n;
                seam = makeSeam(source, start, ending, n);
            }
        } else {
            auto padded = PcmBuffer::make(source.format(), static_cast<std::uint32_t>(total));
            if (!padded) return;
            // The music falls to the silence after it (a count-in's, or past the song's end),
            // and the frames before its start rise out of it, so that neither end clicks.
            const std::uint32_t silent = static_cast<std::uint32_t>(total - copied);
            const std::uint32_t fall = silent > 0 ? seamFrames(sr, copied) : 0;
            const std::uint32_t rise = std::min(seamFrames(sr, copied), silent);
            const SharedPcmBuffer risen = rise > 0 ? makeSeam(source, start, nullptr, rise) : nullptr;
            for (std::uint32_t c = 0; c < source.format().channelCount; ++c) {
                float* out = padded->channelData(c);
                std::memcpy(out, source.channelData(c) + start, sizeof(float) * copied);
                // make() zeroes the buffer, so the padding is silence already.
                for (std::uint32_t i = 0; i < fall; ++i) out[copied - fall + i] *= seamRise(fall - 1 - i, fall);
                if (risen) std::memcpy(out + total - rise, risen->channelData(c), sizeof(float) * rise);
            }
            padded->setFrameLength(static_cast<std::uint32_t>(total));
            loop = padded;
        }
        if (!loop) return;
        target.cachedBuffer = loop;
        target.cachedSeam = seam;
        target.cachedRegion = LoopRegion{loopInfo.exactStart, loopInfo.exactEnd};
        if (target.isMain) {
            printLine("🆕 FilePlayer created new loop buffer (Frames: " + std::to_string(loopInfo.lengthFrames) +
                      " + " + std::to_string(loopInfo.paddingFrames) + ")");
        }
    }
    const SharedPcmBuffer loopBuffer = target.cachedBuffer;
    const SharedPcmBuffer& seam = target.cachedSeam;

    if (offset > minimumLoopOffset) {
        const auto index = checkedInteger<std::uint32_t>(offset * sr);
        if (index && *index < loopBuffer->frameLength()) {
            if (SharedPcmBuffer remainder = tailOf(loopBuffer, *index)) {
                scheduleSafely(target.node, std::move(remainder), seam, time, false, continues);
                scheduleSafely(target.node, loopBuffer, seam, std::nullopt, true);
                if (target.isMain) printLine("🔁 FilePlayer scheduled remainder + loop");
                return;
            }
        }
    }
    scheduleSafely(target.node, loopBuffer, seam, time, true, continues);
    if (target.isMain) printLine("🔁 FilePlayer scheduled loop (full)");
}

void FilePlayer::schedule(std::int64_t startSample, const std::optional<LoopInfo>& loopInfo,
                          std::uint32_t preRollFrames, double startTime, double renderSampleRate,
                          const std::optional<AudioTime>& reckonedFrom) {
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
    if (const auto last = reckonedFrom ? reckonedFrom : engine->outputNode()->lastRenderTime();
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
    // Without a count-in the music goes on from what lies before its start in the song: a
    // stretcher starting there is primed with that, not silence, and comes in at full level.
    // After a count-in's silence it starts from silence, sharp on its beat.
    const bool continues = preRollFrames == 0;

    if (hasStems) {
        for (const auto& stem : stemPlaybacks) {
            if (silenceFirst) schedulePreRoll(*stem->playerNode, stem->fileFormat, preRollFrames, std::nullopt);
            if (loopInfo) {
                scheduleLoop({*stem->playerNode, stem->fileFormat, stem->audioBuffer, stem->cachedLoopRegion,
                              stem->cachedLoopBuffer, stem->cachedLoopSeam, false},
                             *loopInfo, musicTime, safeLoopOffset, continues);
            } else {
                scheduleSlice(*stem->playerNode, stem->audioBuffer,
                              std::max<std::int64_t>(saturatingInteger<std::int64_t>(startTime * stem->fileFormat.sampleRate), 0),
                              musicTime, continues);
            }
        }
    } else {
        if (!audioBuffer || !audioFileFormat) return;
        if (silenceFirst) schedulePreRoll(*playerNode, *audioFileFormat, preRollFrames, std::nullopt);
        if (loopInfo) {
            scheduleLoop({*playerNode, *audioFileFormat, audioBuffer, cachedLoopRegion, cachedLoopBuffer, cachedLoopSeam, true},
                         *loopInfo, musicTime, safeLoopOffset, continues);
        } else {
            scheduleSlice(*playerNode, audioBuffer,
                          std::max<std::int64_t>(saturatingInteger<std::int64_t>(startTime * audioFileFormat->sampleRate), 0),
                          musicTime, continues);
        }
    }
    printLine("📅 FilePlayer scheduled (PreRoll: " + std::to_string(preRollFrames) + ")");
}

void FilePlayer::play(AudioPlayerNode::Start start) {
    const auto engine = engine_.lock();
    std::optional<AudioGraph::CommandBatch> batch;
    if (engine) batch.emplace(*engine);
    if (!stemPlaybacks.empty()) {
        for (const auto& stem : stemPlaybacks) stem->playerNode->play(start);
    } else {
        playerNode->play(start);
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
