// An emulator given a file root: every path a statement names must resolve beneath it, whatever
// "..", links (swapped in or not) and spellings lie on the way; a path outside gets the error
// SQL Server gives for a folder it may not use, operating system error 5.
#include "tests/emulator/support/EmulatorFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace sqlemu;
using namespace sqlemu::testing;
namespace fs = std::filesystem;

namespace {

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a fresh folder tree, an emulator confined to its root, and one client, and runs
// once for each server version. The root holds links that stay inside and links that lead to a
// sibling folder, so a test can name the same place by several spellings.
class FileRootTest : public ::testing::TestWithParam<ServerVersion> {
protected:
    void SetUp() override {
        // The temporary folder is made canonical first, so that a link on the way to it cannot
        // make the expected paths differ from the resolved ones. It is the parent that is
        // resolved, as root itself does not exist yet and canonical needs an existing path.
        root = fs::canonical(area.path()) / "root";
        outside = fs::canonical(area.path()) / "outside";
        fs::create_directories(root / "sub");
        fs::create_directories(outside);
        fs::create_directory_symlink(outside, root / "out");     // absolute, leads out
        // A relative link resolves from the folder that holds it, so "../outside" in root leads to
        // the folder beside root.
        fs::create_directory_symlink("../outside", root / "up"); // relative, leads out
        fs::create_directory_symlink("sub", root / "inner");     // relative, stays in
        fs::create_directory_symlink(root, area.path() / "alias");
        // The root as given is a link to it: both spellings name places beneath it.
        server = std::make_unique<RunningEmulator>(GetParam(), [&](EmulatorConfig& c) {
            // The root is given by its alias while most statements use the resolved path, so a
            // plain comparison of path prefixes would refuse places that are inside.
            c.fileRoot = area.path() / "alias";
            c.databases.push_back(DatabaseSpec{"Sales", 3});
        });
        client = server->connect();
    }

    bool v2000() const { return GetParam() == ServerVersion::V2000; }
    // Joining does not normalise, so a ".." in the argument reaches the server as written:
    // in("sub/../c.bak") still contains "sub/..".
    std::string in(const std::string& relative) const { return (root / relative).string(); }
    std::string out(const std::string& relative) const { return (outside / relative).string(); }

    BatchResult run(const std::string& sql) { return client->run(sql); }
    BatchResult backup(const std::string& device) {
        return run("BACKUP DATABASE [Sales] TO DISK = N'" + device + "' WITH INIT");
    }
    // Both logical files are moved, since a restore otherwise aims at the paths recorded in the
    // backup, which are those of Sales.
    BatchResult restore(const std::string& name, const std::string& device, const std::string& data,
                        const std::string& log) {
        return run("RESTORE DATABASE [" + name + "] FROM DISK = N'" + device + "' WITH MOVE N'Sales' TO N'" +
                   data + "', MOVE N'Sales_log' TO N'" + log + "'");
    }
    // The logical names follow from the database name: "x" gives x for the data file and x_log for
    // the log. The two paths are independent, so a test can put just one of them outside.
    BatchResult create(const std::string& name, const std::string& data, const std::string& log) {
        return run("CREATE DATABASE [" + name + "] ON (NAME = [" + name + "], FILENAME = N'" + data +
                   "', SIZE = 1) LOG ON (NAME = [" + name + "_log], FILENAME = N'" + log + "', SIZE = 1)");
    }

    // Members are destroyed in reverse order: the client goes first, then the server, and the
    // folder they work in last. Keep area above the others.
    TempDir area;
    fs::path root, outside;
    std::unique_ptr<RunningEmulator> server;
    std::unique_ptr<TdsClient> client;
};

TEST_P(FileRootTest, EveryPathOutsideIsAccessDenied) {
    // A real backup outside, and a link inside the root that leads to it.
    ASSERT_TRUE(backup(in("sub/Sales.bak")).ok);
    fs::copy_file(in("sub/Sales.bak"), out("real.bak"));
    fs::create_symlink(out("real.bak"), root / "leak.bak");
    // Kept to prove later that no refused backup wrote through leak.bak into this file.
    const std::string realBackup = contentOf(out("real.bak"));

    // The message quotes the device as the statement spelled it, not the place it resolves to. The
    // 2000 form carries no operating system error number.
    auto cannotOpen = [&](const std::string& device) {
        return v2000()
                   ? "Cannot open backup device '" + device +
                         "'. Device error or device off-line. See the SQL Server error log for more details."
                   : "Cannot open backup device '" + device +
                         "'. Operating system error 5(Access is denied.).";
    };
    auto createFile = [](const std::string& file) {
        return "CREATE FILE encountered operating system error 5(Access is denied.) while attempting to open "
               "or create the physical file '" +
               file + "'.";
    };
    // Holds a finished result, not a statement to run, so building a case already executes its
    // SQL.
    struct Case {
        std::string what;
        BatchResult result;
        std::vector<int> numbers;
        std::string firstText;
    };
    // The first three leave the root through a folder on the way; the last is a link in the file's
    // own place, which a check of the parent folder alone would let pass.
    const std::string dotDot = in("../outside/x.bak"), absoluteLink = in("out/x.bak"),
                      relativeLink = in("up/x.bak"), leaf = in("leak.bak");
    // The versions differ in the first error, 5105 against 5133, and the 2000 list has no 3119.
    const std::vector<int> restoreTarget =
        v2000() ? std::vector<int>{5105, 3156, 3013} : std::vector<int>{5133, 3156, 3119, 3013};
    const std::string targetText =
        v2000()
            ? "Device activation error. The physical file name '" + out("Copy.mdf") + "' may be incorrect."
            : "Directory lookup for the file \"" + out("Copy.mdf") +
                  "\" failed with the operating system error 5(Access is denied.).";
    // The initialisers run from top to bottom on one connection, before the loop checks anything.
    // The names Copy and x are used twice, which works only because each attempt must fail and
    // leave no database behind. In the restore and create cases just one path is bad, so the
    // refusal can be tied to it.
    Case cases[] = {
        {"backup outside", backup(out("x.bak")), {3201, 3013}, cannotOpen(out("x.bak"))},
        {"backup through ..", backup(dotDot), {3201, 3013}, cannotOpen(dotDot)},
        {"backup through an absolute link", backup(absoluteLink), {3201, 3013}, cannotOpen(absoluteLink)},
        {"backup through a relative link", backup(relativeLink), {3201, 3013}, cannotOpen(relativeLink)},
        // Written through, the link would lead the backup out.
        {"backup onto a link that leads out", backup(leaf), {3201, 3013}, cannotOpen(leaf)},
        {"file list outside",
         run("RESTORE FILELISTONLY FROM DISK = N'" + out("real.bak") + "'"),
         {3201, 3013},
         cannotOpen(out("real.bak"))},
        {"file list through a link",
         run("RESTORE FILELISTONLY FROM DISK = N'" + leaf + "'"),
         {3201, 3013},
         cannotOpen(leaf)},
        {"check outside",
         run("RESTORE VERIFYONLY FROM DISK = N'" + out("real.bak") + "'"),
         {3201, 3013},
         cannotOpen(out("real.bak"))},
        {"restore from a link",
         restore("Copy", leaf, in("Copy.mdf"), in("Copy.ldf")),
         {3201, 3013},
         cannotOpen(leaf)},
        {"restore to outside", restore("Copy", in("sub/Sales.bak"), out("Copy.mdf"), in("Copy.ldf")),
         restoreTarget, targetText},
        {"create outside", create("x", out("x.mdf"), in("x.ldf")), {5123, 1802}, createFile(out("x.mdf"))},
        {"create through a link",
         create("x", in("up/x.mdf"), in("x.ldf")),
         {5123, 1802},
         createFile(in("up/x.mdf"))},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.result.ok) << c.what;
        EXPECT_EQ(c.result.numbers(), c.numbers) << c.what;
        // The expectation on the numbers does not stop the test, so an empty list must not be
        // indexed here.
        if (!c.result.messages.empty()) {
            EXPECT_EQ(c.result.messages[0].text, c.firstText) << c.what;
        }
    }

    // The refused backup must not have replaced the link with a file of its own either.
    EXPECT_TRUE(fs::is_symlink(root / "leak.bak"));
    EXPECT_EQ(contentOf(out("real.bak")), realBackup);
    // A folder that served a moment ago and is now a link that leads out is refused: each open is
    // checked on what it reaches.
    fs::rename(root / "sub", root / "moved");
    // The path sub/Sales.bak, accepted at the start of the test, now leads outside under the same
    // spelling. An answer remembered from the first backup would let this one through.
    fs::create_directory_symlink(outside, root / "sub");
    EXPECT_EQ(backup(in("sub/Sales.bak")).numbers(), (std::vector<int>{3201, 3013}));
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(outside)) {
        left.push_back(entry.path());
    }
    // The copied backup is the sole entry, so no refused statement left a file here, not even an
    // empty x.mdf or Copy.mdf.
    EXPECT_EQ(left, std::vector<fs::path>{out("real.bak")});
    EXPECT_FALSE(server->emulator().engine().hasDatabase("Copy"));
    EXPECT_FALSE(server->emulator().engine().hasDatabase("x"));
}

TEST_P(FileRootTest, PathsInsideWorkAsEver) {
    const std::string alias = (area.path() / "alias" / "sub" / "a.bak").string();
    // Resolved, these are sub/b.bak and c.bak directly under the root, which is where the checks
    // below look for them.
    const std::string viaLink = in("inner/b.bak"), viaDotDot = in("sub/../c.bak");
    // A device that is a link leading to a place inside is written through, at the link's target.
    fs::create_symlink("sub/d.bak", root / "d-link.bak");
    // The link's target does not exist yet, so the backup has to create sub/d.bak through a
    // dangling link.
    const std::string throughLink = in("d-link.bak");
    for (const auto& device : {alias, viaLink, viaDotDot, throughLink}) {
        EXPECT_TRUE(backup(device).ok) << device;
    }
    EXPECT_TRUE(fs::is_regular_file(root / "sub" / "a.bak"));
    EXPECT_TRUE(fs::is_regular_file(root / "sub" / "b.bak"));
    EXPECT_TRUE(fs::is_regular_file(root / "c.bak"));
    EXPECT_TRUE(fs::is_symlink(root / "d-link.bak"));
    // Asks for the status without following links, so d.bak must itself be a file. The line above
    // checks that the link was kept and not overwritten.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "sub" / "d.bak")));

    BatchResult list = run("RESTORE FILELISTONLY FROM DISK = N'" + viaLink + "'");
    ASSERT_TRUE(list.ok);
    // One row for the data file and one for the log.
    EXPECT_EQ(list.resultSets.at(0).rows.size(), 2u);
    EXPECT_TRUE(run("RESTORE VERIFYONLY FROM DISK = N'" + viaLink + "'").ok);
    // Each path takes another way in: the backup through the alias of the root, the data file
    // through the inner link, the log directly. Both files end up in sub.
    EXPECT_TRUE(restore("Copy", alias, in("inner/Copy.mdf"), in("sub/Copy.ldf")).ok);
    EXPECT_TRUE(fs::is_regular_file(root / "sub" / "Copy.mdf"));
    EXPECT_TRUE(create("New", in("New.mdf"), in("sub/../New.ldf")).ok);
    EXPECT_TRUE(fs::is_regular_file(root / "New.ldf"));
    // Files the server places itself go to its own data folder, outside the root.
    EXPECT_TRUE(run("CREATE DATABASE [Plain]").ok);

    EXPECT_TRUE(run("DROP DATABASE [Copy]").ok);
    // Copy.mdf was named through inner, so the drop has to find the file behind the link and
    // remove it.
    EXPECT_FALSE(fs::exists(root / "sub" / "Copy.mdf"));
    EXPECT_FALSE(fs::exists(root / "sub" / "Copy.ldf"));
    EXPECT_TRUE(run("DROP DATABASE [Plain]").ok);
}

INSTANTIATE_TEST_SUITE_P(Versions, FileRootTest,
                         ::testing::Values(ServerVersion::V2000, ServerVersion::V2005), [](const auto& info) {
                             // Test names must be unique within the suite, and anything that is
                             // not V2000 is named V2005 here, so a further version needs a branch
                             // of its own.
                             return std::string(info.param == ServerVersion::V2000 ? "V2000" : "V2005");
                         });

} // namespace
