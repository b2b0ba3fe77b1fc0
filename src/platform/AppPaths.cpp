/*
 * Derives every application folder from one data home, taken from the XDG variables or the home
 * folder. A test root set through setRootForTesting redirects data, cache and home below it
 * instead. That root is one function-local static shared by every caller.
 */
#include "platform/AppPaths.h"

#include <QDir>

namespace ostinel {

namespace {

// Empty until a test sets it; empty means the real folders are used.
QString& testRoot() {
    static QString root;
    return root;
}

QString fromEnvironmentOr(const char* variable, const QString& fallbackBelowHome) {
    const QString value = qEnvironmentVariable(variable);
    // XDG: a relative path in these variables is invalid and must be ignored.
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return QDir::cleanPath(value);
    }
    return QDir::cleanPath(QDir::homePath() + "/" + fallbackBelowHome);
}

}  // namespace

QString AppPaths::dataHome() {
    if (!testRoot().isEmpty()) return testRoot() + "/data";
    return fromEnvironmentOr("XDG_DATA_HOME", ".local/share");
}

QString AppPaths::cacheHome() {
    if (!testRoot().isEmpty()) return testRoot() + "/cache";
    return fromEnvironmentOr("XDG_CACHE_HOME", ".cache");
}

QString AppPaths::homeDirectory() {
    if (!testRoot().isEmpty()) return testRoot() + "/home";
    return QDir::homePath();
}

QString AppPaths::appDirectory() { return dataHome() + "/Ostinel"; }
QString AppPaths::libraryFile() { return appDirectory() + "/library.json"; }
QString AppPaths::stemsRootDirectory() { return appDirectory() + "/Stems"; }
QString AppPaths::patternsDirectory() { return appDirectory() + "/patterns"; }
QString AppPaths::modelsDirectory() { return appDirectory() + "/Models"; }

void AppPaths::setRootForTesting(const QString& root) {
    // An empty root clears the redirect; any other root is cleaned, so "/tmp/t//" is stored as
    // "/tmp/t".
    testRoot() = root.isEmpty() ? QString() : QDir::cleanPath(root);
}

}  // namespace ostinel
