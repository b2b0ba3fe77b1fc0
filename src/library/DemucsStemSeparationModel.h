#pragma once
// The two stem models a user can choose, and the catalog of the files each is made of.
//
// `DemucsStemSeparationModel` is a plain enumeration: equality and hashing by value (the raw
// value is a 1:1 function of it), all cases in the order base model, six-stem model. Its raw
// value is the model's folder name, catalog key and the model name stored in results and saved
// stem references.
//
// The remote catalog is built once, on first use, from the fixed file names and byte counts and
// from the build settings in AppInfo (download digests). An entry whose digest is empty has no
// verified source: the download code must refuse it. Reading is safe from any thread once built;
// `setRemoteCatalogForTesting` must only be called while no other thread reads the catalog.
//
//     for (auto model : allDemucsStemSeparationModels()) {
//         for (const VeskitRemoteFile& file : remoteCatalog().at(std::string(rawValue(model)))) ...
//     }

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostinel {

enum class DemucsStemSeparationModel {
    htdemucs,    // "htdemucs", the base model: drums, bass, other, vocals
    htdemucs6s,  // "htdemucs_6s", the six-stem model: adds guitar and piano
};

/// The weights version of both offered models: a component of the install folder and of the
/// download path, and the `modelWeightsVersion` of every split the system makes.
inline constexpr std::string_view stemModelWeightsVersion = "v1";

/// "htdemucs" or "htdemucs_6s".
std::string_view rawValue(DemucsStemSeparationModel model) noexcept;
/// "Base model" or "6-stem model".
std::string_view displayName(DemucsStemSeparationModel model) noexcept;
/// Both cases, base model first.
const std::array<DemucsStemSeparationModel, 2>& allDemucsStemSeparationModels() noexcept;
/// The case with that exact raw value, or nothing (no case folding, no trimming).
std::optional<DemucsStemSeparationModel> demucsStemSeparationModelFromRawValue(std::string_view raw) noexcept;

/// The expected digest of the model's "<raw value>.safetensors" catalog file: 64 lower-case hex
/// characters, or "" when the catalog has no such entry or no digest is configured for it.
std::string weightsSHA256(DemucsStemSeparationModel model);

/// One downloadable model file.
struct VeskitRemoteFile {
    std::string name;           ///< file name in the download path and in the model folder
    std::string sha256;         ///< expected digest, lower-case hex; "" when none is configured
    std::int64_t byteCount = 0; ///< size in bytes; weights the download progress only

    bool operator==(const VeskitRemoteFile&) const = default;
};

/// Raw value -> that model's files, in catalog order (weights file first, then config).
using RemoteCatalog = std::map<std::string, std::vector<VeskitRemoteFile>, std::less<>>;

/// The catalog: built-in entries with the digests of the build settings, unless a test replaced it.
const RemoteCatalog& remoteCatalog();

/// Replaces the catalog (tests that serve their own model files); nullopt restores the built-in
/// one. References obtained earlier stay valid but stale.
void setRemoteCatalogForTesting(std::optional<RemoteCatalog> catalog);

/// JSON form: the raw value string. Decoding any other value throws nlohmann::json::exception
/// (type_error or out_of_range).
void to_json(nlohmann::json& json, DemucsStemSeparationModel model);
void from_json(const nlohmann::json& json, DemucsStemSeparationModel& model);
void to_json(nlohmann::ordered_json& json, DemucsStemSeparationModel model);
void from_json(const nlohmann::ordered_json& json, DemucsStemSeparationModel& model);

}  // namespace ostinel
