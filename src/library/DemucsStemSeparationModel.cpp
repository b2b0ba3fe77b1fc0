/*
 * Maps the model enumeration to its raw value, display name and JSON string, and serves the file
 * catalog. The catalog lives in a process-wide store behind a mutex. remoteCatalog builds the
 * built-in catalog on first call, and setRemoteCatalogForTesting installs a replacement. Every
 * catalog ever installed stays owned by the store, so references handed out earlier never dangle.
 * weightsSHA256 looks a model up in the current catalog by its raw value.
 */
#include "library/DemucsStemSeparationModel.h"

#include "platform/AppInfo.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace ostinel {

namespace {

RemoteCatalog builtInCatalog() {
    // Each entry lists the weights file first, then its config. The digests come from the AppInfo
    // build settings.
    return RemoteCatalog{
        {"htdemucs",
         {
             {"htdemucs.safetensors", std::string(AppInfo::htdemucsSafetensorsSHA256), 84036122},
             {"htdemucs_config.json", std::string(AppInfo::htdemucsConfigSHA256), 1914},
         }},
        {"htdemucs_6s",
         {
             {"htdemucs_6s.safetensors", std::string(AppInfo::htdemucs6sSafetensorsSHA256), 54896338},
             {"htdemucs_6s_config.json", std::string(AppInfo::htdemucs6sConfigSHA256), 1968},
         }},
    };
}

// The built-in catalog lives for the whole process; a test override is kept alive too, so that
// a reference handed out earlier never dangles.
struct CatalogStore {
    std::mutex lock;
    const RemoteCatalog* current = nullptr;
    // Only ever grows. Once current is set, it points at the last element.
    std::vector<std::unique_ptr<RemoteCatalog>> kept;
};

CatalogStore& store() {
    // A function-local static is initialized once, thread-safely, on first call.
    static CatalogStore instance;
    return instance;
}

template <typename Json>
void writeModel(Json& json, DemucsStemSeparationModel model) {
    json = std::string(rawValue(model));
}

template <typename Json>
void readModel(const Json& json, DemucsStemSeparationModel& model) {
    // get_ref throws type_error when the JSON value is not a string, before any lookup is tried.
    const auto& text = json.template get_ref<const typename Json::string_t&>();
    const auto decoded = demucsStemSeparationModelFromRawValue(text);
    if (!decoded) {
        // Reuses the library's out_of_range type, so callers catch an unknown name like any other
        // nlohmann::json::exception.
        throw nlohmann::json::out_of_range::create(
            403, "unknown stem separation model \"" + text + "\"", nullptr);
    }
    model = *decoded;
}

}  // namespace

std::string_view rawValue(DemucsStemSeparationModel model) noexcept {
    switch (model) {
        case DemucsStemSeparationModel::htdemucs: return "htdemucs";
        case DemucsStemSeparationModel::htdemucs6s: return "htdemucs_6s";
    }
    // Reached only for a value outside the two enumerators. It falls back to the base model's raw
    // value.
    return "htdemucs";
}

std::string_view displayName(DemucsStemSeparationModel model) noexcept {
    switch (model) {
        case DemucsStemSeparationModel::htdemucs: return "Base model";
        case DemucsStemSeparationModel::htdemucs6s: return "6-stem model";
    }
    return "Base model";
}

const std::array<DemucsStemSeparationModel, 2>& allDemucsStemSeparationModels() noexcept {
    // This order is the order of every iteration over the models, including the raw-value lookup
    // below.
    static constexpr std::array<DemucsStemSeparationModel, 2> all{DemucsStemSeparationModel::htdemucs,
                                                                 DemucsStemSeparationModel::htdemucs6s};
    return all;
}

std::optional<DemucsStemSeparationModel> demucsStemSeparationModelFromRawValue(std::string_view raw) noexcept {
    // A linear scan over both cases with exact byte comparison of the strings.
    for (const auto model : allDemucsStemSeparationModels()) {
        if (rawValue(model) == raw) return model;
    }
    return std::nullopt;
}

const RemoteCatalog& remoteCatalog() {
    auto& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    // Built lazily under the lock, so concurrent first readers build it only once.
    if (s.current == nullptr) {
        s.kept.push_back(std::make_unique<RemoteCatalog>(builtInCatalog()));
        s.current = s.kept.back().get();
    }
    // The reference stays valid after the lock is released because the store never frees a
    // catalog.
    return *s.current;
}

void setRemoteCatalogForTesting(std::optional<RemoteCatalog> catalog) {
    auto& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    // nullopt builds a fresh copy of the built-in catalog. Older copies stay in kept.
    s.kept.push_back(std::make_unique<RemoteCatalog>(catalog ? std::move(*catalog) : builtInCatalog()));
    s.current = s.kept.back().get();
}

std::string weightsSHA256(DemucsStemSeparationModel model) {
    const RemoteCatalog& catalog = remoteCatalog();
    // Lookup with a string_view works because the map's std::less<> comparator is transparent.
    const auto entry = catalog.find(rawValue(model));
    if (entry == catalog.end()) return {};
    // Example: the six-stem model looks for "htdemucs_6s.safetensors" in the "htdemucs_6s" entry.
    const std::string weightsName = std::string(rawValue(model)) + ".safetensors";
    for (const VeskitRemoteFile& file : entry->second) {
        if (file.name == weightsName) return file.sha256;
    }
    return {};
}

// Both JSON flavours share one template pair, so ordered and unordered documents hold the same
// string.
void to_json(nlohmann::json& json, DemucsStemSeparationModel model) { writeModel(json, model); }
void from_json(const nlohmann::json& json, DemucsStemSeparationModel& model) { readModel(json, model); }
void to_json(nlohmann::ordered_json& json, DemucsStemSeparationModel model) { writeModel(json, model); }
void from_json(const nlohmann::ordered_json& json, DemucsStemSeparationModel& model) { readModel(json, model); }

}  // namespace ostinel
