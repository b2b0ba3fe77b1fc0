#pragma once
// Gives the whole test process a private data, cache and home folder, so tests that create a
// Library, a PatternStore or model folders never touch the user's own files.

#include "platform/AppPaths.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace ostinel::testing {

inline std::unique_ptr<QTemporaryDir> installPrivateAppRoot() {
    auto dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid()) {
        std::abort();
    }
    AppPaths::setRootForTesting(dir->path());
    return dir;
}

}  // namespace ostinel::testing
