#pragma once
// Every folder the application keeps its files in, from one place.
//
// On Linux the "application support" folder is $XDG_DATA_HOME (default ~/.local/share) and the
// caches folder $XDG_CACHE_HOME (default ~/.cache). Tests inject a root folder so that nothing they
// do reaches the user's own data. Main thread or any thread: the functions only read settings
// that are fixed before the first call (setRootForTesting is called once, at test start-up).

#include <QString>

namespace ostinel {

class AppPaths {
public:
    /// The user's data folder ($XDG_DATA_HOME, or ~/.local/share).
    static QString dataHome();
    /// The user's caches folder ($XDG_CACHE_HOME, or ~/.cache).
    static QString cacheHome();
    /// The user's home folder.
    static QString homeDirectory();

    /// "<data home>/Ostinel": the application's own folder. Not created here.
    static QString appDirectory();
    /// "<app folder>/library.json".
    static QString libraryFile();
    /// "<app folder>/Stems": the root of every stem split.
    static QString stemsRootDirectory();
    /// "<app folder>/patterns".
    static QString patternsDirectory();
    /// "<app folder>/Models".
    static QString modelsDirectory();

    /// Redirects data, cache and home folders below `root` (root/data, root/cache, root/home).
    /// An empty root restores the real folders.
    static void setRootForTesting(const QString& root);
};

}  // namespace ostinel
