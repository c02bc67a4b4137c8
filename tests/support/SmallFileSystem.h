#pragma once

// A test that needs a file system with little room: the test program runs the
// test again in a mount namespace of its own, under unshare(1), with a tmpfs of
// that size mounted on a temporary folder, whose path the inner run finds in
// $VELKORA_SMALL_FOLDER.
//
//   if (const char* small = SmallFolder()) { ...the test itself, in `small`...; return; }
//   RunInSmallFileSystem(1024);   // KiB; passes, fails or skips with the inner run
//
// Where neither a user namespace nor (as root) a mount namespace can be had, the test skips.

#include "tests/support/TestFiles.h"
#include "tests/support/ZipReaders.h"

#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <gtest/gtest.h>

inline const char* SmallFolder() {
    return std::getenv("VELKORA_SMALL_FOLDER");
}

// "" when the inner run passed; "skip: ..." when no small file system could be made; else its output.
inline QString RunTestInSmallFileSystem(const QString& test, int kib) {
    TempFolder mountPoint;
    const QString self = QFileInfo("/proc/self/exe").symLinkTarget();
    QString refused;
    // A user namespace of its own where it may have one; as root, a mount namespace alone will do.
    for (const QStringList& unshare : {QStringList{"unshare", "--user", "--map-root-user", "--mount"},
                                       QStringList{"unshare", "--mount"}}) {
        const ToolRun run = RunTool(
            "env",
            QStringList{"VELKORA_SMALL_FOLDER=" + mountPoint.path()} + unshare +
                QStringList{"sh", "-c",
                            "mount -t tmpfs -o size=\"$3\"k velkora-small \"$0\" || exit 77; echo mounted; "
                            "exec \"$1\" \"$2\"",
                            mountPoint.path(), self, "--gtest_filter=" + test, QString::number(kib)});
        if (!run.output.startsWith("mounted")) {
            refused += run.output;
            continue;
        }
        return run.ok && run.output.contains("[  PASSED  ] 1 test") ? QString() : run.output;
    }
    return "skip: no mount namespace with a small file system here: " + refused;
}

// The current test, run again in a small file system: it passes, fails or skips with that run.
inline void RunInSmallFileSystem(int kib) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString outcome = RunTestInSmallFileSystem(
        QString::fromUtf8(info->test_suite_name()) + u'.' + QString::fromUtf8(info->name()), kib);
    if (outcome.startsWith("skip: "))
        GTEST_SKIP() << outcome.toStdString();
    EXPECT_EQ(outcome, "") << "the run in a small file system";
}
