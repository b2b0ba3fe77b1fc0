/*
 * Runs every GoogleTest test inside a QCoreApplication with a private app root.
 */
#include "TestEnvironment.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto root = ostinel::testing::installPrivateAppRoot();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
