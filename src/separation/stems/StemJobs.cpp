// The stem jobs object itself: the separators it makes, its creation (clearing what killed splits
// left behind) and its end (quitting cancels a running split), the cancel request, who owns the
// player's staging area, and what it knows of the loaded song and its recording.

#include "separation/stems/StemJobsInternal.h"

#include "library/RecordingIdentity.h"
#include "platform/CheckedConversion.h"
#include "separation/network/CheckpointLoader.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/StemFiles.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>

namespace ostinel {

using namespace stemjobs;

StemJobs::SeparatorFactory StemJobs::networkSeparators() {
    return [](const std::string& modelName, const DemucsSeparationParameters& parameters,
              const std::filesystem::path& modelDirectory) {
        const DemucsSeparator::ModelLoader loader = [](const DemucsModelDescriptor& descriptor,
                                                       const DemucsSeparator::ModelDirectory& directory) {
            return std::shared_ptr<StemSeparationModel>(loadDemucsModel(descriptor, directory));
        };
        return DemucsSeparator::make(modelName, parameters, modelDirectory, loader);
    };
}

std::vector<DemucsStemSeparationModel> StemJobs::installedModels(const std::vector<DemucsStemSeparationModel>& models) {
    return ostinel::installedModels(models);
}

StemJobs::StemJobs(AudioEngine& engine, ModelDownloadSource source, SeparatorFactory separators, QObject* parent)
    : QObject(parent),
      engine_(engine),
      separators_(std::move(separators)),
      modelFields_(std::make_unique<EngineModelFields>(engine, availabilityWrites_)),
      modelStore_(std::make_unique<ModelStore>(*modelFields_, std::move(source))) {
    // Only a staging folder tells of a split that was under way; its name holds the song's.
    static const QRegularExpression staging(QStringLiteral("^\\.(.+)-\\d+-[0-9a-f]{8}\\.partial$"));
    for (const QString& removed : removeInterruptedStemWrites()) {
        const QRegularExpressionMatch match = staging.match(QFileInfo(removed).fileName());
        if (match.hasMatch() && !interruptedSplits_.contains(match.captured(1))) interruptedSplits_ << match.captured(1);
    }
    connect(&engine_, &AudioEngine::loadedTrackRevisionChanged, this, [this] { loadedRecording(); });
    // Start-up only read the install folders' markers; a model placed by hand is judged now.
    recheckModels();
}

StemJobs::~StemJobs() {
    // Quitting during a split: stop the worker at its next check instead of waiting for the end.
    // A stem writer that is running removes what it wrote itself.
    if (runningToken_) runningToken_->cancel();
    if (isStagingStems_) {
        // Written but not handed out: no reference will ever name them.
        engine_.filePlayer().discardStagedStems();
        discardCancelledStemFolder(runningOutputDirectory_);
    } else if (!runningOutputDirectory_.empty() && !isWritingStems_) {
        discardUnfinishedStemFolder(runningOutputDirectory_);
    }
    // A saved split half attached: the song plays on without it.
    if (stagingOwner_ != 0) engine_.filePlayer().discardStagedStems();
}

std::uint64_t StemJobs::takeStaging() {
    engine_.filePlayer().discardStagedStems();
    stagingOwner_ = ++lastStagingTicket_;
    if (stagingOwner_ == 0) stagingOwner_ = ++lastStagingTicket_;  // 0 means "nobody"
    return stagingOwner_;
}

void StemJobs::cancelSplit() {
    if (!isSplitting_ || cancelRequested_) return;
    cancelRequested_ = true;
    if (installingModel_) modelStore_->cancel(*installingModel_);
    if (runningToken_) runningToken_->cancel();
}

SongAudioShape StemJobs::loadedSongShape() const {
    const FilePlayer& player = engine_.filePlayer();
    if (player.audioBuffer && player.audioFileURL == engine_.audioFileURL()) {
        const AudioFormat& format = player.audioBuffer->format();
        return SongAudioShape{player.audioBuffer->frameLength(), format.sampleRate, format.channelCount};
    }
    // Not decoded by the player (never the case after a load): its length as a stereo 44.1 kHz song.
    return SongAudioShape{checkedIntegerOr<std::int64_t>(std::ceil(engine_.duration() * 44100.0), 0), 44100.0, 2};
}

RecordingIdentity StemJobs::loadedRecording() const {
    const std::uint64_t revision = engine_.loadedTrackRevision();
    if (loadedRecordingRevision_ != revision) {
        const FilePlayer& player = engine_.filePlayer();
        const auto& url = engine_.audioFileURL();
        loadedRecording_ = url ? identifyRecording(*url, player.audioFileURL == url ? player.audioBuffer.get() : nullptr)
                               : RecordingIdentity{};
        loadedRecordingRevision_ = revision;
    }
    return loadedRecording_;
}

bool StemJobs::fitsLoadedRecording(const SongStemReference& reference) const {
    const std::optional<double> fileLength = engine_.loadedFileDuration();
    return !fileLength || reference.fitsRecording(*fileLength, loadedRecording());
}

bool StemJobs::isSameTrack(const std::filesystem::path& standardizedPath, std::uint64_t revision) const {
    if (engine_.loadedTrackRevision() != revision) return false;
    const auto& url = engine_.audioFileURL();
    return url.has_value() && standardized(*url) == standardizedPath;
}

}  // namespace ostinel
