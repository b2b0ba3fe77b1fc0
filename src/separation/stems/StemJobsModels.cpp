// The stem jobs' models: installing and downloading them through the model store, and looking at
// both install folders again on a pool worker to tell the engine which models can be used.

#include "separation/stems/StemJobsInternal.h"

#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelLookup.h"
#include "separation/stems/StemPlatformError.h"

#include <QPointer>

namespace ostinel {

using namespace stemjobs;

void StemJobs::ensureModelInstalled(DemucsStemSeparationModel model, ModelStore::InstallCompletion completion) {
    modelStore_->ensureModelInstalled(model, std::move(completion));
}

void StemJobs::downloadModel(DemucsStemSeparationModel model, const QString& installFolder,
                             ModelStore::InstallCompletion completion) {
    modelStore_->downloadModel(model, installFolder, std::move(completion));
}

void StemJobs::refreshModelAvailability(DemucsStemSeparationModel model) {
    modelStore_->refreshModelAvailability(model);
}

void StemJobs::noteModelsToCheck() {
    std::set<DemucsStemSeparationModel> checking = checkingModels_;
    for (const DemucsStemSeparationModel model : allDemucsStemSeparationModels()) {
        try {
            // A few stat calls: files found whose judgement is not remembered are to be checked.
            if (!rememberedModelVerdict(model, modelInstallDirectory(model), modelStore_->source().catalog)) {
                checking.insert(model);
            }
        } catch (const StemPlatformError&) {
            // No data folder: nothing to check.
        }
    }
    if (checking == checkingModels_) return;
    checkingModels_ = std::move(checking);
    emit modelsCheckingChanged();
}

void StemJobs::recheckModels() {
    noteModelsToCheck();
    if (isRecheckingModels_) {
        recheckAgain_ = true;
        return;
    }
    isRecheckingModels_ = true;
    recheckAgain_ = false;
    QPointer<StemJobs> self(this);
    // The worker holds its own copy of the catalog: it may outlive this object at exit.
    const std::uint64_t writesBefore = availabilityWrites_;
    runOnWorker([self, writesBefore, catalog = modelStore_->source().catalog] {
        std::map<DemucsStemSeparationModel, ModelFolderVerdict> verdicts;
        for (const DemucsStemSeparationModel model : allDemucsStemSeparationModels()) {
            try {
                verdicts[model] = judgeModelFolder(model, modelInstallDirectory(model), catalog);
            } catch (const StemPlatformError&) {
                verdicts[model] = ModelFolderVerdict{};  // no data folder: nothing to offer
            }
        }
        runOnMainThread([self, writesBefore, verdicts] {
            if (self) self->modelsJudged(verdicts, writesBefore);
        });
    });
}

void StemJobs::modelsJudged(const std::map<DemucsStemSeparationModel, ModelFolderVerdict>& verdicts,
                            std::uint64_t availabilityWritesBefore) {
    isRecheckingModels_ = false;
    if (availabilityWrites_ != availabilityWritesBefore) {
        // A download or refresh changed the set while the look ran: its answer may be older.
        recheckModels();
        return;
    }
    modelVerdicts_ = verdicts;
    const bool wasChecking = !checkingModels_.empty();
    checkingModels_.clear();
    std::set<DemucsStemSeparationModel> available = engine_.availableStemSeparationModels();
    for (const auto& [model, verdict] : verdicts) {
        // A model being downloaded is the download's to announce.
        if (modelStore_->isDownloading(model)) continue;
        if (verdict.state == ModelFolderVerdict::State::usable) {
            available.insert(model);
        } else {
            available.erase(model);
        }
    }
    if (available != engine_.availableStemSeparationModels()) engine_.setAvailableStemSeparationModels(available);
    emit modelsRechecked();
    if (wasChecking) emit modelsCheckingChanged();
    if (recheckAgain_) recheckModels();
}

std::optional<ModelFolderVerdict> StemJobs::modelVerdict(DemucsStemSeparationModel model) const {
    const auto found = modelVerdicts_.find(model);
    if (found == modelVerdicts_.end()) return std::nullopt;
    return found->second;
}

}  // namespace ostinel
