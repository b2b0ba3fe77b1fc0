#pragma once
// The separation models the runtime knows by name: what each produces (sources in output
// order, rate, channels, default segment length). A fixed table, built once on first use and
// read-only afterwards, so any thread may read it. Finds no files and loads nothing.

#include "separation/common/StemSeparationModel.h"

#include <string>
#include <vector>

namespace ostinel {

class DemucsModelRegistry {
public:
    /// The row for `name` (matched exactly, case included); throws DemucsError::unknownModel.
    static const DemucsModelDescriptor& descriptor(const std::string& name);
    /// Every known name, sorted ascending by plain byte comparison.
    static std::vector<std::string> modelNames();
    /// Same list as modelNames().
    static std::vector<std::string> allModelNames() { return modelNames(); }
};

}  // namespace ostinel
