#pragma once
// The state files whose changes are only in memory now, told the same way in the window's
// notice strip and in the question at quit, and written again when they can be.

#include "ui/common/AppServices.h"

#include <QStringList>

namespace ostinel::ui {

/// "Could not save <path>: <reason>." for the library, for each split description (split.json)
/// and for the patterns file, each while its last save failed; empty when everything is saved.
QStringList unsavedFileLines(const AppServices& services);

/// Every state file that holds unsaved changes is written again at the next chance: when the other
/// file changes (a save that works means the disk takes files again) and every `retryMs` while one
/// is unsaved, so the notice goes when the disk has room again even if nothing else changes.
/// The connections and the timer live as long as `owner`.
void retryUnsavedFiles(AppServices& services, QObject* owner, int retryMs = 15000);

}  // namespace ostinel::ui
