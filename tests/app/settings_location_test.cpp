// Where backup.ini lives: beside the executable, or, in the packaged programs, in
// the user's configuration folder.

#include "app/SettingsLocation.h"
#include "app/Unit1.h"
#include "tests/support/EnvironmentScope.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <gtest/gtest.h>

namespace {

const QByteArray kFirstRunStart =
    "CaleFisiereBD=D:\\MSSQL\\DATA\\\r\nCaleFisierBak=D:\\KIT\\BAZE DE DATE\\\r\n";

class SettingsLocationTest : public ::testing::Test {
protected:
    void SetUp() override { SetSettingsPlace(SettingsPlace::UserConfigFolder); }
    void TearDown() override { SetSettingsPlace(SettingsPlace::ExecutableFolder); }

    TempFolder exe;  // the executable's folder
    TempFolder user; // HOME and XDG_CONFIG_HOME point in here
    ScriptedDialogs dialogs;
    EnvironmentScope home{"HOME", user.file("home").toLocal8Bit()};
};

struct PlaceCase {
    const char* name;
    std::optional<QByteArray> xdgConfigHome; // relative to `user`, "" empty, nullopt unset
    QString expected;                        // relative to `user`
};

class SettingsPlaceTest : public SettingsLocationTest, public ::testing::WithParamInterface<PlaceCase> {};

// The folder is made with its parents, the first-run file written there, and a
// save goes to the same file; the executable's folder stays untouched.
TEST_P(SettingsPlaceTest, FirstStartAndSaveUseTheUsersConfigurationFolder) {
    const PlaceCase& c = GetParam();
    std::optional<QByteArray> xdg = c.xdgConfigHome;
    if (xdg && !xdg->isEmpty())
        xdg = user.file(QString::fromLatin1(*xdg)).toLocal8Bit();
    EnvironmentScope scope("XDG_CONFIG_HOME", xdg);

    auto f = CreateFormIn<TForm1>(exe.path());
    EXPECT_EQ(dialogs.shown().size(), 0u);
    ASSERT_TRUE(user.exists(c.expected)) << c.expected.toStdString();
    EXPECT_TRUE(user.read(c.expected).startsWith(kFirstRunStart));
    EXPECT_EQ(f->edtCaleBD->text(), "D:\\MSSQL\\DATA\\");

    f->edtCaleBD->setText("/srv/data/");
    f->SaveSettings();
    EXPECT_TRUE(user.read(c.expected).startsWith("CaleFisiereBD=/srv/data/\r\n"));
    EXPECT_EQ(exe.entries(), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(
    Environment, SettingsPlaceTest,
    ::testing::Values(PlaceCase{"XdgConfigHomeSet", "xdg/config", "xdg/config/velkora/backup.ini"},
                      PlaceCase{"XdgConfigHomeEmpty", "", "home/.config/velkora/backup.ini"},
                      PlaceCase{"XdgConfigHomeUnset", std::nullopt, "home/.config/velkora/backup.ini"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsLocationTest, ExistingFileIsReadFromTheConfigurationFolder) {
    EnvironmentScope scope("XDG_CONFIG_HOME", user.path().toLocal8Bit());
    QDir().mkpath(user.file("velkora"));
    user.write("velkora/backup.ini", "Server=srv\r\n");
    exe.write("backup.ini", "Server=beside\r\n");
    auto f = CreateFormIn<TForm1>(exe.path());
    EXPECT_EQ(f->edtServer->text(), "srv");
    EXPECT_EQ(user.read("velkora/backup.ini"), "Server=srv\r\n");
}

// A configuration folder that cannot be made is reported as any file that cannot
// be created, naming the file.
TEST_F(SettingsLocationTest, FolderThatCannotBeMadeGivesTheCreateError) {
    user.write("not-a-folder", "");
    EnvironmentScope scope("XDG_CONFIG_HOME", user.file("not-a-folder").toLocal8Bit());
    dialogs.expectError();
    auto f = CreateFormIn<TForm1>(exe.path());
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_TRUE(dialogs.shown()[0].text.startsWith(
        QString("Cannot create file \"%1\". ").arg(user.file("not-a-folder/velkora/backup.ini"))))
        << dialogs.shown()[0].text.toStdString();
    EXPECT_EQ(f->edtCaleBD->text(), "D:\\MSSQL\\DATA");
    EXPECT_EQ(exe.entries(), QStringList{});
}

// Every program but the packaged ones keeps the file beside itself, whatever the
// environment says.
TEST_F(SettingsLocationTest, ExecutableFolderIsTheDefaultPlace) {
    SetSettingsPlace(SettingsPlace::ExecutableFolder);
    EnvironmentScope scope("XDG_CONFIG_HOME", user.path().toLocal8Bit());
    auto f = CreateFormIn<TForm1>(exe.path());
    EXPECT_TRUE(exe.read("backup.ini").startsWith(kFirstRunStart));
    EXPECT_EQ(user.entries(), QStringList{});
}

} // namespace
