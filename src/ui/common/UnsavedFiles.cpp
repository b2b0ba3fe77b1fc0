#include "ui/common/UnsavedFiles.h"

namespace ostinel::ui {

QStringList unsavedFileLines(const AppServices& services) {
    QStringList lines;
    const auto add = [&lines](const QString& path, const std::optional<QString>& failure) {
        if (failure) lines << QStringLiteral("Could not save %1: %2.").arg(path, *failure);
    };
    add(services.library.savePath(), services.library.saveFailure());
    add(services.patternStore.fileName(), services.patternStore.saveFailure());
    return lines;
}

}  // namespace ostinel::ui
