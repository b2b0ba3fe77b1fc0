// The random checkpoint tool run as a user runs it: options are answered before anything is
// written, so a help request or a typo never leaves a 100 MB file in a folder named after it.

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// One table row: the arguments passed to the tool, the exit code it must return, and a fragment
// each output stream must contain. An empty fragment always matches, because every QString
// contains the empty string.
struct ToolCase {
    const char* name;
    QStringList arguments;
    int exitCode;
    const char* stdoutHas;  // empty: nothing required
    const char* stderrHas;
};

class CheckpointToolOptions : public testing::TestWithParam<ToolCase> {};

TEST_P(CheckpointToolOptions, AnswersAndWritesNothing) {
    const ToolCase& c = GetParam();
    // Each case gets a fresh temporary folder as the working directory, so the final check sees
    // only what this run left. The folder is removed when the test ends.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess tool;
    tool.setWorkingDirectory(folder.path());
    tool.start(QStringLiteral(OSTINEL_CHECKPOINT_TOOL), c.arguments);
    // Waits at most 60 seconds, so a tool that hangs fails here with the process error text
    // instead of blocking the suite.
    ASSERT_TRUE(tool.waitForFinished(60000)) << tool.errorString().toStdString();
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    const QString err = QString::fromUtf8(tool.readAllStandardError());
    // NormalExit rules out a crash whose exit code could still happen to match.
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), c.exitCode) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String(c.stdoutHas))) << out.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String(c.stderrHas))) << err.toStdString();
    // Hidden entries are counted, so a dot-file left by the tool also fails. The failure message
    // lists only the non-hidden names.
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
        << QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(' ').toStdString();
}

// Usage errors exit with 2 and help exits with 0. The cases that start with "out" prove that
// options are judged even after a folder name has been given. The last argument names each
// instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Tool, CheckpointToolOptions,
    testing::Values(ToolCase{"LongHelp", {"--help"}, 0, "usage:", ""},
                    ToolCase{"ShortHelp", {"-h"}, 0, "usage:", ""},
                    ToolCase{"HelpAfterFolder", {"out", "--help"}, 0, "usage:", ""},
                    ToolCase{"UnknownOption", {"--bogus"}, 2, "", "unknown option --bogus"},
                    ToolCase{"UnknownOptionAfterFolder", {"out", "htdemucs", "-x"}, 2, "", "unknown option -x"},
                    ToolCase{"NoFolder", {}, 2, "", "usage:"},
                    ToolCase{"UnknownVariant", {"out", "nonesuch"}, 2, "", "unknown variant"},
                    ToolCase{"BadSeed", {"out", "htdemucs", "12x"}, 2, "", "seed must be"}),
    [](const testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

}  // namespace
