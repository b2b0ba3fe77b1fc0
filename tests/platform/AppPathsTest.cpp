/*
 * Checks where the application's folders are placed: under the root that the test main injects,
 * every folder hangs off dataHome with fixed names. With no root, an absolute XDG_DATA_HOME is
 * used as is, and a relative XDG_CACHE_HOME falls back to a .cache folder.
 */
#include "platform/AppPaths.h"

#include <gtest/gtest.h>

using ostinel::AppPaths;

TEST(AppPaths, EveryFolderLivesBelowTheInjectedRoot) {
    // The test main injects a private root; nothing may point at the real home.
    const QString data = AppPaths::dataHome();
    ASSERT_TRUE(data.endsWith("/data"));
    EXPECT_EQ(AppPaths::appDirectory(), data + "/Ostinel");
    EXPECT_EQ(AppPaths::libraryFile(), data + "/Ostinel/library.json");
    EXPECT_EQ(AppPaths::stemsRootDirectory(), data + "/Ostinel/Stems");
    EXPECT_EQ(AppPaths::patternsDirectory(), data + "/Ostinel/patterns");
    EXPECT_EQ(AppPaths::modelsDirectory(), data + "/Ostinel/Models");
    EXPECT_TRUE(AppPaths::cacheHome().endsWith("/cache"));
}

TEST(AppPaths, FollowsXdgVariablesWithoutARoot) {
    // chopped(5) strips the trailing "/data" to recover the injected root, which is restored at
    // the end so later tests keep it.
    const QString saved = AppPaths::dataHome().chopped(5);
    AppPaths::setRootForTesting({});
    qputenv("XDG_DATA_HOME", "/tmp/xdg-data");
    qputenv("XDG_CACHE_HOME", "relative/ignored");
    EXPECT_EQ(AppPaths::appDirectory(), "/tmp/xdg-data/Ostinel");
    EXPECT_TRUE(AppPaths::cacheHome().endsWith("/.cache"));
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CACHE_HOME");
    AppPaths::setRootForTesting(saved);
}
