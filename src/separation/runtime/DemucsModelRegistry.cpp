/*
 * Holds the fixed model table. A lambda builds it once into a map keyed by name; descriptor looks
 * names up and throws on a miss, and modelNames lists the keys in map order.
 */
#include "separation/runtime/DemucsModelRegistry.h"

#include "separation/common/DemucsError.h"

#include <map>

namespace ostinel {

namespace {

const std::map<std::string, DemucsModelDescriptor>& registryTable() {
    // A function-local static: built once, thread-safely, on first use.
    static const std::map<std::string, DemucsModelDescriptor> table = [] {
        const std::vector<std::string> four = {"drums", "bass", "other", "vocals"};
        const std::vector<std::string> six = {"drums", "bass", "other", "vocals", "guitar", "piano"};
        // Every row uses 44100 Hz and two channels; the six-source row differs only in its two
        // extra sources, and the last column is 8 for the transformer models and 40 for the rest.
        const std::vector<DemucsModelDescriptor> rows = {
            {"htdemucs", four, 44100, 2, 8.0},     {"htdemucs_ft", four, 44100, 2, 8.0},
            {"htdemucs_6s", six, 44100, 2, 8.0},   {"hdemucs_mmi", four, 44100, 2, 40.0},
            {"mdx", four, 44100, 2, 40.0},         {"mdx_extra", four, 44100, 2, 40.0},
            {"mdx_q", four, 44100, 2, 40.0},       {"mdx_extra_q", four, 44100, 2, 40.0},
        };
        std::map<std::string, DemucsModelDescriptor> map;
        // emplace keeps the first row if a name repeats; the names in this table are distinct.
        for (const auto& row : rows) map.emplace(row.name, row);
        return map;
    }();
    return table;
}

}  // namespace

const DemucsModelDescriptor& DemucsModelRegistry::descriptor(const std::string& name) {
    const auto& table = registryTable();
    const auto found = table.find(name);
    if (found == table.end()) throw DemucsError::unknownModel(name);
    // The reference points into the static table, so it stays valid for the rest of the program.
    return found->second;
}

std::vector<std::string> DemucsModelRegistry::modelNames() {
    std::vector<std::string> names;
    for (const auto& [name, row] : registryTable()) names.push_back(name);  // std::map is sorted
    return names;
}

}  // namespace ostinel
