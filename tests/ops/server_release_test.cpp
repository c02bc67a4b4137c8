// What the restore makes of a server's answers: its product version, and its model
// database's size in pages.

#include "ops/ServerRelease.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerRelease, TheProductVersionNamesTheRelease) {
    struct Case {
        const char* productVersion;
        int major; // 0: unreadable
    };
    for (const Case& c : {Case{"8.00.2039", 8}, Case{"9.00.5000.00", 9}, Case{"10.50.6000.34", 10},
                          Case{"11.0.2100.60", 11}, Case{"13.0.1601.5", 13}, Case{"16.0.1000.6", 16},
                          // Newer than any known: the newest known.
                          Case{"17.0.1000.7", 16}, Case{"99.0.1.1", 16},
                          // Older than 2000, or not a version at all.
                          Case{"7.00.1063", 0}, Case{"", 0}, Case{"16", 0}, Case{"16.0.1000.6 ", 0},
                          Case{"v16.0", 0}, Case{"16.0.1000.6.1", 0}, Case{"Microsoft SQL Server 2022", 0}}) {
        SCOPED_TRACE(c.productVersion);
        const std::optional<ops::ServerRelease> release =
            ops::ServerReleaseFromProductVersion(c.productVersion);
        EXPECT_EQ(release ? release->major : 0, c.major);
    }
}

TEST(ServerRelease, WhatDiffersFrom2008And2012On) {
    EXPECT_FALSE((ops::ServerRelease{9}.CopiesModelIntoNewDatabases()));
    EXPECT_TRUE((ops::ServerRelease{10}.CopiesModelIntoNewDatabases()));
    EXPECT_TRUE((ops::ServerRelease{10}.HasDbOption()));
    EXPECT_FALSE((ops::ServerRelease{11}.HasDbOption()));
    const QString name = "Nou ]'x";
    EXPECT_EQ(ops::TruncateLogOnCheckpointStatement(name, ops::ServerRelease{10}),
              "EXEC sp_dboption N'Nou ]''x', 'trunc. log on chkpt.', 'TRUE'");
    EXPECT_EQ(ops::TruncateLogOnCheckpointStatement(name, ops::ServerRelease{16}),
              "ALTER DATABASE [Nou ]]'x] SET RECOVERY SIMPLE");
}

TEST(ServerRelease, ModelsPagesAreRoundedUpToWholeMegabytes) {
    struct Case {
        const char* pages;
        int megabytes; // -1: unreadable
    };
    for (const Case& c :
         {Case{"128", 1}, Case{"160", 2}, Case{"264", 3}, Case{"1024", 8}, Case{"1025", 9}, Case{"0", 0},
          Case{"", -1}, Case{"-5", -1}, Case{"8.5", -1}, Case{"12345678901", -1}}) {
        SCOPED_TRACE(c.pages);
        EXPECT_EQ(ops::MegabytesFromPages(c.pages).value_or(-1), c.megabytes);
    }
}

} // namespace
