// The "..." buttons: the folder browser for the data folder, the open dialog for
// the backup file.

#include "app/Unit1.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

namespace {

class ChoosersTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("backup.ini",
                  "CaleFisiereBD=/srv/data\r\nCaleFisierBak=D:\\KIT\\BAZE DE DATE\\BAZA.BAK\r\n");
        form = CreateFormIn<TForm1>(dir.path());
    }
    TempFolder dir;
    ScriptedDialogs dialogs;
    FormInFolder<TForm1> form;
};

struct BrowseCase {
    const char* name;
    QString before;
    QString selected; // what the browser is given to select
    std::optional<QString> chosen;
    QString after;
};

class BrowseTest : public ChoosersTest, public ::testing::WithParamInterface<BrowseCase> {};

TEST_P(BrowseTest, ChosenFolderReachesTheBox) {
    const BrowseCase& c = GetParam();
    form->edtCaleBD->setText(c.before);
    dialogs.answerFolder(c.chosen);
    form->sbCaleBD->click();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, ui::DialogKind::FolderBrowser);
    EXPECT_EQ(dialogs.shown()[0].caption, "Alege calea spre fisierele Bazei de date");
    EXPECT_EQ(dialogs.shown()[0].text, c.selected);
    EXPECT_EQ(form->edtCaleBD->text(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    BrowseCases, BrowseTest,
    ::testing::Values(
        BrowseCase{"EmptyBoxOpensWithNothingSelected", "", "", QString("/srv/mssql"), "/srv/mssql"},
        BrowseCase{"OpensOnTheBoxText", "/srv/data", "/srv/data", QString("/srv/other"), "/srv/other"},
        BrowseCase{"FolderWithTrailingSeparatorIsSelected", "/srv/data/", "/srv/data", std::nullopt,
                   "/srv/data/"},
        BrowseCase{"TrailingSeparatorsAllGo", "/srv/data//", "/srv/data", std::nullopt, "/srv/data//"},
        BrowseCase{"RootIsSelected", "/", "/", std::nullopt, "/"},
        BrowseCase{"ServerMachineFolderOpensAsAnEmptyOne", "D:\\MSSQL\\DATA\\", "", QString("/srv/new"),
                   "/srv/new"},
        BrowseCase{"ServerMachineShareOpensAsAnEmptyOne", "\\\\srv\\date", "", std::nullopt, "\\\\srv\\date"},
        BrowseCase{"TrailingSeparatorDropped", "/srv/data", "/srv/data", QString("/srv/new/"), "/srv/new"},
        BrowseCase{"RootKeepsItsSeparator", "/srv/data", "/srv/data", QString("/"), "/"},
        BrowseCase{"DriveRootKeepsItsBackslash", "D:\\X", "", QString("E:\\"), "E:\\"},
        BrowseCase{"CancelKeepsTheText", "/srv/data", "/srv/data", std::nullopt, "/srv/data"},
        BrowseCase{"NoPathKeepsTheText", "/srv/data", "/srv/data", QString(""), "/srv/data"}),
    [](const auto& info) { return std::string(info.param.name); });

struct OpenCase {
    const char* name;
    QString before;
    QString initialDir;
};

class OpenFolderTest : public ChoosersTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFolderTest, DialogStartsInTheFolderPartOfTheBox) {
    const OpenCase& c = GetParam();
    form->edtCaleBak->setText(c.before);
    dialogs.answerOpenFile(std::nullopt);
    form->sbCaleBak->click();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, ui::DialogKind::OpenFile);
    EXPECT_EQ(dialogs.shown()[0].text, c.initialDir);
    EXPECT_EQ(form->edtCaleBak->text(), c.before);
}

INSTANTIATE_TEST_SUITE_P(
    OpenCases, OpenFolderTest,
    ::testing::Values(OpenCase{"WindowsFile", "D:\\KIT\\BAZE DE DATE\\BAZA.BAK", "D:\\KIT\\BAZE DE DATE\\"},
                      OpenCase{"WindowsFolder", "D:\\KIT\\BAZE DE DATE\\", "D:\\KIT\\BAZE DE DATE\\"},
                      OpenCase{"LocalFile", "/var/backups/b.bak", "/var/backups/"},
                      OpenCase{"DriveColon", "D:baza.bak", "D:"}, OpenCase{"FileNameOnly", "BAZA.BAK", ""},
                      OpenCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChoosersTest, OpenDialogRemembersItsLastConfirmedFile) {
    dialogs.answerOpenFile(QString("/srv/new/nou.bak"));
    form->sbCaleBak->click();
    EXPECT_EQ(form->edtCaleBak->text(), "/srv/new/nou.bak");

    form->edtCaleBak->setText("/elsewhere/x.bak");
    dialogs.answerOpenFile(std::nullopt);
    form->sbCaleBak->click();
    EXPECT_EQ(form->edtCaleBak->text(), "/elsewhere/x.bak");

    dialogs.answerOpenFile(QString("/srv/b.bak"));
    form->sbCaleBak->click();
    ASSERT_EQ(dialogs.shown().size(), 3u);
    EXPECT_EQ(dialogs.shown()[0].fileName, "");
    EXPECT_EQ(dialogs.shown()[1].fileName, "/srv/new/nou.bak");
    EXPECT_EQ(dialogs.shown()[1].text, "/elsewhere/");
    EXPECT_EQ(dialogs.shown()[2].fileName, "/srv/new/nou.bak");
    EXPECT_EQ(form->edtCaleBak->text(), "/srv/b.bak");
    // Choosing saves nothing.
    EXPECT_EQ(dir.read("backup.ini"),
              "CaleFisiereBD=/srv/data\r\nCaleFisierBak=D:\\KIT\\BAZE DE DATE\\BAZA.BAK\r\n");
}

TEST_F(ChoosersTest, DisabledFolderButtonOpensNothing) {
    form->sbCaleBD->setEnabled(false);
    form->sbCaleBD->click();
    EXPECT_TRUE(dialogs.shown().empty());
}

} // namespace
