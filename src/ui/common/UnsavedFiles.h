#pragma once
// The state files whose changes are only in memory now, told the same way in the window's
// notice strip and in the question at quit.

#include "ui/common/AppServices.h"

#include <QStringList>

namespace ostinel::ui {

/// "Could not save <path>: <reason>." for the library and for the patterns file, each while its
/// last save failed; empty when everything is saved.
QStringList unsavedFileLines(const AppServices& services);

}  // namespace ostinel::ui
