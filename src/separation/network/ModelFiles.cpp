/*
 * Locates a model's directory and reads its two files, the JSON configuration and the safetensors
 * weights. ModelSearchRoots::fromEnvironment captures environment variables and the working
 * directory once. modelDirectoryCandidates turns these roots into an ordered list, and
 * resolveModelDirectory picks the first entry holding both files. loadModelConfig parses through a
 * SAX reader that rebuilds the document itself and tracks the key being read, so a numeric
 * overflow is reported with its location. A failed lookup, an unreadable file or a non-object
 * configuration raises DemucsError::unsupportedModelBackend.
 */
#include "separation/network/ModelFiles.h"

#include "array/Safetensors.h"
#include "separation/common/DemucsError.h"
#include "separation/network/ConfigValues.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

namespace ostinel {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable gives nullopt, unlike a set but empty one; callers treat both as absent.
    if (!value) return std::nullopt;
    return std::string(value);
}

bool itemExists(const fs::path& path) {
    std::error_code error;
    // With the error_code overload, permission or I/O errors count as absence instead of throwing.
    return fs::exists(path, error);
}

// A configuration file is a few kilobytes; anything near this size is not one.
constexpr std::uintmax_t maxConfigBytes = 16u * 1024u * 1024u;

// Builds the document like json::parse, and keeps track of where it is, so that a number too
// large for a double (1e400) is refused as a configuration error naming its key instead of
// escaping as the JSON library's out_of_range. Every other parse error is thrown as the library
// throws it.
class ConfigReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Filled by put as events arrive; read once sax_parse returns.
    nlohmann::json document;

    bool null() override { return place(nullptr); }
    bool boolean(bool value) override { return place(value); }
    bool number_integer(number_integer_t value) override { return place(value); }
    bool number_unsigned(number_unsigned_t value) override { return place(value); }
    bool number_float(number_float_t value, const string_t&) override { return place(value); }
    bool string(string_t& value) override { return place(std::move(value)); }
    bool binary(binary_t& value) override { return place(nlohmann::json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(nlohmann::json::object(), false); }
    bool key(string_t& value) override {
        Frame& frame = frames_.back();
        frame.key = value;
        // operator[] creates a null member and returns its address, and the value event that
        // follows fills it in. A repeated key reuses the same member, so the later value wins.
        frame.slot = &(*frame.container)[value];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(nlohmann::json::array(), true); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& error) override {
        // Id 406 is the library's number-overflow error. It goes to refuseConfiguration with the
        // path of the value being read.
        if (error.id == 406) refuseConfiguration(path() + " is out of range: " + token);
        // Other errors are rethrown as their concrete library class, chosen by the hundreds digit
        // of the id, so callers catching json::parse_error and the like still match.
        switch (error.id / 100) {
        case 1: throw static_cast<const nlohmann::json::parse_error&>(error);
        case 2: throw static_cast<const nlohmann::json::invalid_iterator&>(error);
        case 3: throw static_cast<const nlohmann::json::type_error&>(error);
        case 4: throw static_cast<const nlohmann::json::out_of_range&>(error);
        default: throw static_cast<const nlohmann::json::other_error&>(error);
        }
    }

private:
    // One open object or array; frames_ mirrors the current nesting.
    struct Frame {
        nlohmann::json* container;
        bool isArray;
        std::string key;                  // objects: the key being read
        nlohmann::json* slot = nullptr;   // objects: where its value goes
    };

    // Stores a finished value where the innermost open container expects it and returns its
    // address, which open uses as the new container. A pointer to an array element stays valid
    // because the nested frame is popped before its parent array grows again.
    nlohmann::json* put(nlohmann::json value) {
        if (frames_.empty()) {
            document = std::move(value);
            return &document;
        }
        Frame& frame = frames_.back();
        if (frame.isArray) {
            frame.container->push_back(std::move(value));
            return &frame.container->back();
        }
        *frame.slot = std::move(value);
        return frame.slot;
    }
    template <typename Value>
    bool place(Value&& value) {
        put(nlohmann::json(std::forward<Value>(value)));
        return true;
    }
    bool open(nlohmann::json empty, bool isArray) {
        nlohmann::json* container = put(std::move(empty));
        frames_.push_back(Frame{container, isArray, {}, nullptr});
        return true;
    }
    bool close() {
        // The closed container already sits in its parent, so only the frame goes.
        frames_.pop_back();
        return true;
    }
    // "kwargs.segment", "multi_freqs[1]": the key of the value being read.
    std::string path() const {
        // An array frame prints its current size, which is the index of the element now being
        // read: the third element gives [2].
        std::string text;
        for (const Frame& frame : frames_) {
            if (frame.isArray) {
                text.push_back('[');
                text.append(std::to_string(frame.container->size()));
                text.push_back(']');
            } else {
                if (!text.empty()) text += ".";
                text += frame.key;
            }
        }
        // A top-level scalar is read with no frame open.
        return text.empty() ? "the configuration" : text;
    }

    std::vector<Frame> frames_;
};

}  // namespace

ModelSearchRoots ModelSearchRoots::fromEnvironment() {
    ModelSearchRoots roots;
    const auto home = environmentValue("HOME");
    // An unset or empty HOME falls back to the root directory.
    roots.homeDirectory = home && !home->empty() ? fs::path(*home) : fs::path("/");
    const auto cache = environmentValue("XDG_CACHE_HOME");
    const fs::path caches = cache && !cache->empty() ? fs::path(*cache) : roots.homeDirectory / ".cache";
    // The cache root is recorded only when it exists; the home-based cache is still among the
    // candidates.
    if (itemExists(caches)) roots.cachesDirectory = caches;
    std::error_code error;
    // On failure current_path yields an empty path, so the working-directory candidates become
    // relative.
    roots.workingDirectory = fs::current_path(error);
    // Kept even when empty; modelDirectoryCandidates skips an empty value.
    roots.modelDirectoryVariable = environmentValue("VESKIT_MODEL_DIR");
    return roots;
}

std::vector<fs::path> modelDirectoryCandidates(const std::string& name, const std::optional<fs::path>& explicitDirectory,
                                               const ModelSearchRoots& roots) {
    std::vector<fs::path> candidates;
    // Each explicit or variable directory is tried both as a parent holding name/ and as the model
    // directory itself.
    if (explicitDirectory) {
        candidates.push_back(*explicitDirectory / name);
        candidates.push_back(*explicitDirectory);
    }
    if (roots.modelDirectoryVariable && !roots.modelDirectoryVariable->empty()) {
        const fs::path variable(*roots.modelDirectoryVariable);
        candidates.push_back(variable / name);
        candidates.push_back(variable);
    }
    // When XDG_CACHE_HOME is unset this equals the next entry, which is then simply checked twice.
    if (roots.cachesDirectory) candidates.push_back(*roots.cachesDirectory / "veskit-models" / name);
    candidates.push_back(roots.homeDirectory / ".cache" / "veskit-models" / name);
    candidates.push_back(roots.workingDirectory / ".scratch" / "models" / name);
    candidates.push_back(roots.workingDirectory / "Models" / name);
    candidates.push_back(roots.workingDirectory / name);
    return candidates;
}

fs::path resolveModelDirectory(const std::string& name, const std::optional<fs::path>& explicitDirectory,
                               const ModelSearchRoots& roots) {
    const auto candidates = modelDirectoryCandidates(name, explicitDirectory, roots);
    for (const auto& candidate : candidates) {
        // A directory qualifies only with both files: for name m, m.safetensors and m_config.json.
        if (itemExists(candidate) && itemExists(candidate / (name + ".safetensors")) &&
            itemExists(candidate / (name + "_config.json"))) {
            return candidate;
        }
    }
    // Lists every candidate in search order for the error message.
    std::string searched;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) searched += ", ";
        searched += candidates[i].string();
    }
    throw DemucsError::unsupportedModelBackend("Could not find model directory for " + name +
                                               ". Searched local paths: [" + searched + "]. " +
                                               "The host app must download weights and pass the directory via " +
                                               "DemucsSeparator(modelDirectory:).");
}

nlohmann::json loadModelConfig(const fs::path& directory, const std::string& name) {
    const fs::path file = directory / (name + "_config.json");
    std::error_code error;
    // The size is checked before reading, so an oversized file is refused without loading it.
    const auto size = fs::file_size(file, error);
    if (error) throw DemucsError::unsupportedModelBackend("Cannot read " + file.string() + ": " + error.message());
    if (size > maxConfigBytes) throw DemucsError::unsupportedModelBackend("Model config is too large: " + file.string());
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw DemucsError::unsupportedModelBackend("Cannot read " + file.string());
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // Only bad() is tested, because reading to the end always sets eof.
    if (stream.bad()) throw DemucsError::unsupportedModelBackend("Cannot read " + file.string());
    ConfigReader reader;
    // Parse errors other than overflow leave as library exceptions, not as DemucsError.
    nlohmann::json::sax_parse(text, &reader);
    nlohmann::json config = std::move(reader.document);
    // Well-formed JSON whose top level is an array or a scalar is refused here.
    if (!config.is_object()) throw DemucsError::unsupportedModelBackend("Invalid model config JSON");
    return config;
}

}  // namespace ostinel

namespace ostinel {

std::map<std::string, Array> loadModelWeights(const std::filesystem::path& directory, const std::string& name) {
    // Returns only the arrays of the loaded file.
    return array::loadSafetensors((directory / (name + ".safetensors")).string()).arrays;
}

}  // namespace ostinel
