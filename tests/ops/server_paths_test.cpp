// Which texts name the server's machine, and how folder and file parts are split.
#include "ops/ServerPaths.h"

#include "tests/support/QtPrinters.h"

#include <cctype>
#include <gtest/gtest.h>

namespace {

struct PathCase {
    const char* text;
    bool serverMachine;
    const char* withSeparator;
    const char* folderPart;
    const char* fileNamePart;
};

class ServerPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(ServerPathTest, FormSeparatorAndParts) {
    const PathCase& c = GetParam();
    const QString text = QString::fromUtf8(c.text);
    EXPECT_EQ(ops::IsServerMachinePath(text), c.serverMachine);
    EXPECT_EQ(ops::FolderWithSeparator(text), QString::fromUtf8(c.withSeparator));
    EXPECT_EQ(ops::FolderPart(text), QString::fromUtf8(c.folderPart));
    EXPECT_EQ(ops::FileNamePart(text), QString::fromUtf8(c.fileNamePart));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ServerPathTest,
    ::testing::Values(
        PathCase{"D:\\Data", true, "D:\\Data\\", "D:\\", "Data"},
        PathCase{"D:\\Data\\", true, "D:\\Data\\", "D:\\Data\\", ""},
        PathCase{"D:/Data", true, "D:/Data\\", "D:/", "Data"}, PathCase{"d:", true, "d:\\", "d:", ""},
        PathCase{"\\\\srv\\share\\x.bak", true, "\\\\srv\\share\\x.bak\\", "\\\\srv\\share\\", "x.bak"},
        PathCase{"\\MSSQL\\DATA", true, "\\MSSQL\\DATA\\", "\\MSSQL\\", "DATA"},
        PathCase{"/srv/data", false, "/srv/data/", "/srv/", "data"},
        PathCase{"/srv/data/", false, "/srv/data/", "/srv/data/", ""},
        PathCase{"data", false, "data/", "", "data"}, PathCase{"", false, "/", "", ""},
        PathCase{"/srv/a:b/Sales.bak", false, "/srv/a:b/Sales.bak/", "/srv/a:b/", "Sales.bak"},
        PathCase{"/srv/x:Sales.bak", false, "/srv/x:Sales.bak/", "/srv/x:", "Sales.bak"},
        // A text that begins with "/" is this machine's, backslashes and all.
        PathCase{"/srv/bak/old\\Sales.bak", false, "/srv/bak/old\\Sales.bak/", "/srv/bak/old\\", "Sales.bak"},
        PathCase{"/srv/data/new\\", false, "/srv/data/new\\/", "/srv/data/new\\", ""},
        PathCase{"/C:\\x", false, "/C:\\x/", "/C:\\", "x"}),
    // The case's number, then the letters and digits of its text: "Case0_DData".
    [](const ::testing::TestParamInfo<PathCase>& info) {
        std::string name = "Case" + std::to_string(info.index) + "_";
        for (const char* c = info.param.text; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
        return name;
    });

} // namespace
