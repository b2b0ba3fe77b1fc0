#include "TestEnvironment.h"

#include <QApplication>

int main(int argc, char** argv) {
    // Always offscreen; a test may give the offscreen platform options (a screen of a set size).
    if (!qEnvironmentVariable("QT_QPA_PLATFORM").startsWith(QStringLiteral("offscreen"))) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    auto root = ostinel::testing::installPrivateAppRoot();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
