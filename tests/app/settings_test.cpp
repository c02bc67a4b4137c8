// backup.ini: first start, reading into the window, save settings, file errors.

#include "app/SettingsFile.h"
#include "app/Unit1.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestFiles.h"
#include "ui/Controls.h"
#include "ui/Error.h"

#include <QCoreApplication>

#include <QRadioButton>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

struct TForm1TestAccess {
    static QString& KnownDatabases(TForm1& f) { return f.KnownDatabases; }
};

namespace {

QStringList comboItems(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

const QByteArray kFirstRun = "CaleFisiereBD=D:\\MSSQL\\DATA\\\r\n"
                             "CaleFisierBak=D:\\KIT\\BAZE DE DATE\\\r\n"
                             "Databases=Contabilitate,Salarii,Stocuri,Facturare,Gestiune,Personal,Clienti,"
                             "Furnizori,Productie,MijloaceFixe,Trezorerie,Arhiva\r\n"
                             "Backup=0\r\n"
                             "Zip=0\r\n"
                             "TipServer=2000\r\n";

// The controls as the layout creates them, before FormCreate has filled any.
void expectDesignState(TForm1& f) {
    EXPECT_EQ(f.edtCaleBD->text(), "D:\\MSSQL\\DATA");
    EXPECT_EQ(f.edtCaleBak->text(), "D:\\KIT\\BAZE DE DATE\\BAZA.BAK");
    EXPECT_EQ(f.edtServer->text(), "");
    EXPECT_EQ(f.edtUser->text(), "");
    EXPECT_EQ(f.edtParola->text(), "");
    EXPECT_EQ(f.RadioGroup1->ItemIndex(), 0);
    EXPECT_FALSE(f.cbBackUp->isChecked());
    EXPECT_FALSE(f.cbZip->isChecked());
    EXPECT_EQ(comboItems(f.ComboBox1), QStringList{""});
    EXPECT_EQ(f.ComboBox1->currentText(), "");
    EXPECT_EQ(TForm1TestAccess::KnownDatabases(f), "");
    EXPECT_EQ(f.Panel1->text(), "");
    EXPECT_EQ(f.Label2->text(), "");
    EXPECT_TRUE(f.sbRestore->isVisibleTo(&f));
}

class SettingsTest : public ::testing::Test {
protected:
    TempFolder dir;
    ScriptedDialogs dialogs;
};

TEST_F(SettingsTest, FirstStartWritesTheSixDefaultLines) {
    auto f = CreateFormIn<TForm1>(dir.path());
    EXPECT_EQ(dir.read("backup.ini"), kFirstRun);
    EXPECT_EQ(f->edtCaleBD->text(), "D:\\MSSQL\\DATA\\");
    EXPECT_EQ(f->edtCaleBak->text(), "D:\\KIT\\BAZE DE DATE\\");
    EXPECT_EQ(f->edtServer->text(), "");
    EXPECT_EQ(comboItems(f->ComboBox1),
              QString("Contabilitate,Salarii,Stocuri,Facturare,Gestiune,Personal,Clienti,Furnizori,Productie,"
                      "MijloaceFixe,Trezorerie,Arhiva")
                  .split(','));
    EXPECT_EQ(f->ComboBox1->currentText(), "");
    EXPECT_EQ(f->RadioGroup1->ItemIndex(), 0);
    EXPECT_FALSE(f->cbBackUp->isChecked());
    EXPECT_FALSE(f->cbZip->isChecked());
    EXPECT_EQ(f->Panel1->text(), "");
    EXPECT_EQ(f->Label2->text(), "");
    EXPECT_EQ(dialogs.shown().size(), 0u);
}

struct ReadCase {
    const char* name;
    QByteArray file;
    QString server;
    QString caleBD;
    QString caleBak;
    QStringList items;
    int radio;
    bool zip;
};

class SettingsReadTest : public SettingsTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsReadTest, FileGivesWindowState) {
    const ReadCase& c = GetParam();
    dir.write("backup.ini", c.file);
    auto f = CreateFormIn<TForm1>(dir.path());
    EXPECT_EQ(f->edtServer->text(), c.server);
    EXPECT_EQ(f->edtCaleBD->text(), c.caleBD);
    EXPECT_EQ(f->edtCaleBak->text(), c.caleBak);
    EXPECT_EQ(comboItems(f->ComboBox1), c.items);
    EXPECT_EQ(f->ComboBox1->currentText(), "");
    EXPECT_EQ(f->RadioGroup1->ItemIndex(), c.radio);
    EXPECT_EQ(f->cbZip->isChecked(), c.zip);
    EXPECT_FALSE(f->cbBackUp->isChecked());
    EXPECT_EQ(f->edtUser->text(), "");
    EXPECT_EQ(f->edtParola->text(), "");
    // Reading never writes.
    EXPECT_EQ(dir.read("backup.ini"), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    SettingsFiles, SettingsReadTest,
    ::testing::Values(
        ReadCase{"KeysIgnoreCaseFirstDuplicateWins",
                 "server=first\r\nSERVER=second\r\nZIP=1\r\nBACKUP=01\r\ncalefisierebd=/d\r\n",
                 "first",
                 "/d",
                 "",
                 {},
                 0,
                 true},
        ReadCase{"TipServerTrimmedBlanksAndControls", "TipServer= \t2005\x01 \r\n", "", "", "", {}, 1, false},
        ReadCase{"TipServerWithMoreText", "TipServer=2005x\r\n", "", "", "", {}, 0, false},
        ReadCase{"TipServer2008", "TipServer=2008\r\n", "", "", "", {}, 0, false},
        ReadCase{
            "TipServerFirstLineCounts", "TipServer=2000\r\nTipServer=2005\r\n", "", "", "", {}, 0, false},
        ReadCase{"ZipWithBlankIsNotOne", "Zip= 1\r\nBackup=1 \r\n", "", "", "", {}, 0, false},
        ReadCase{"ValuesKeepBlanksKeyWithBlankFails",
                 "CaleFisiereBD= /d \r\nServer =x\r\n Server=y\r\n",
                 "",
                 " /d ",
                 "",
                 {},
                 0,
                 false},
        ReadCase{"CommasInDatabases", "DataBases=a,,b, c,\r\n", "", "", "", {"a", "", "b", " c"}, 0, false},
        ReadCase{"LineFeedsOnly",
                 "Server=s\nCaleFisiereBD=/data\nCaleFisierBak=/bak/x.bak\nDataBases=x,y\n",
                 "s",
                 "/data",
                 "/bak/x.bak",
                 {"x", "y"},
                 0,
                 false},
        ReadCase{"LoneCarriageReturns", "Server=s\rCaleFisierBak=b\r\rZip=1", "s", "", "b", {}, 0, true},
        ReadCase{
            "NulEndsTheText", QByteArray("Server=s\r\n\0CaleFisiereBD=x\r\n", 28), "s", "", "", {}, 0, false},
        ReadCase{"ByteOrderMarkHidesFirstKey", "\xEF\xBB\xBFServer=s\r\nZip=1\r\n", "", "", "", {}, 0, true},
        ReadCase{"BracketsAndSemicolonsAreOrdinary",
                 "[Setari]\r\n;Server=no\r\nServer=a=b\r\n",
                 "a=b",
                 "",
                 "",
                 {},
                 0,
                 false},
        ReadCase{"LocaleText",
                 "Server=Bucure\xc8\x99ti\r\n",
                 QString::fromUtf8("Bucure\xc8\x99ti"),
                 "",
                 "",
                 {},
                 0,
                 false},
        ReadCase{"EmptyFileHasNoKeys", "", "", "", "", {}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, UnreadableFileLeavesDesignState) {
    const QByteArray ini = "Server=s\r\nCaleFisiereBD=/d\r\n";
    dir.write("backup.ini", ini);
    SetMode(dir.path(), 0755);
    SetMode(dir.file("backup.ini"), 0);
    dialogs.expectError(QString("Cannot open file \"%1\". Permission denied.").arg(dir.file("backup.ini")));
    {
        WithoutRootRights nobody;
        auto f = CreateFormIn<TForm1>(dir.path());
        expectDesignState(*f);
    }
    SetMode(dir.file("backup.ini"), 0644);
    EXPECT_EQ(dir.read("backup.ini"), ini);
}

TEST_F(SettingsTest, MissingFileInReadOnlyFolderKeepsDefaultsInMemory) {
    SetMode(dir.path(), 0555);
    dialogs.expectError(QString("Cannot create file \"%1\". Permission denied.").arg(dir.file("backup.ini")));
    FormInFolder<TForm1> f;
    {
        WithoutRootRights nobody;
        f = CreateFormIn<TForm1>(dir.path());
    }
    expectDesignState(*f);
    EXPECT_FALSE(dir.exists("backup.ini"));
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].caption, ui::ApplicationTitle());

    // Once the folder may be written, a save writes the six default lines as the
    // window has changed them.
    SetMode(dir.path(), 0777);
    f->SaveSettings();
    EXPECT_EQ(dir.read("backup.ini"), "CaleFisiereBD=D:\\MSSQL\\DATA\r\n"
                                      "CaleFisierBak=D:\\KIT\\BAZE DE DATE\\BAZA.BAK\r\n"
                                      "Backup=0\r\nZip=0\r\nTipServer=2000\r\n");
}

TEST_F(SettingsTest, FolderOfTheSettingsIsTheExecutablesFolderWhenNotOverridden) {
    ui::SetExecutableFolderOverride(QString());
    EXPECT_EQ(ui::ExecutableFolder(), QCoreApplication::applicationDirPath());
}

TEST_F(SettingsTest, FirstSaveRespellsTheListKeyInPlace) {
    auto f = CreateFormIn<TForm1>(dir.path());
    TForm1TestAccess::KnownDatabases(*f) += "\r\nNoua";
    f->edtCaleBD->setText("/srv/mssql");
    f->SaveSettings();
    EXPECT_EQ(dir.read("backup.ini"),
              "CaleFisiereBD=/srv/mssql\r\n"
              "CaleFisierBak=D:\\KIT\\BAZE DE DATE\\\r\n"
              "DataBases=Contabilitate,Salarii,Stocuri,Facturare,Gestiune,Personal,Clienti,"
              "Furnizori,Productie,MijloaceFixe,Trezorerie,Arhiva,Noua\r\n"
              "Backup=0\r\nZip=0\r\nTipServer=2000\r\n");
}

TEST_F(SettingsTest, SaveReplacesInPlaceAppendsMissingAndKeepsTheRest) {
    dir.write("backup.ini", "Server=s1\nfree text\n[x]\ncalefisierebd=old\n;c\nDATABASES=a,b\nServer=s2\n"
                            "TipServer= 2005\rZip=1\n");
    SetMode(dir.file("backup.ini"), 0640);
    auto f = CreateFormIn<TForm1>(dir.path());
    f->edtServer->setText("changed");
    f->RadioGroup1->SetItemIndex(0);
    f->edtCaleBD->setText("C:\\Data");
    f->edtCaleBak->setText("/b/x.bak");
    f->SaveSettings();
    EXPECT_EQ(dir.read("backup.ini"), "Server=s1\r\nfree text\r\n[x]\r\nCaleFisiereBD=C:\\Data\r\n;c\r\n"
                                      "DataBases=a,b\r\nServer=s2\r\nTipServer= 2005\r\nZip=1\r\n"
                                      "CaleFisierBak=/b/x.bak\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.file("backup.ini")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir.entries(), QStringList{"backup.ini"});
}

TEST_F(SettingsTest, EmptyValuesRemoveTheirFirstLine) {
    dir.write("backup.ini", "CaleFisiereBD=/d\r\nDataBases=a\r\nCaleFisierBak=/b\r\nDataBases=second\r\n");
    auto f = CreateFormIn<TForm1>(dir.path());
    f->edtCaleBD->clear();
    f->edtCaleBak->clear();
    TForm1TestAccess::KnownDatabases(*f).clear();
    f->SaveSettings();
    EXPECT_EQ(dir.read("backup.ini"), "DataBases=second\r\n");
}

// A write that fails part-way must not cost the user the file it replaces.
TEST_F(SettingsTest, FailedWriteLeavesTheOldFileWhole) {
    const QByteArray ini = "CaleFisiereBD=/d\r\nCaleFisierBak=/b\r\nDataBases=a,b,c\r\n";
    dir.write("backup.ini", ini);
    auto f = CreateFormIn<TForm1>(dir.path());
    f->edtCaleBD->setText(QString(4000, u'x'));

    struct sigaction ignore {
    }, previousAction{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previousAction);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    small.rlim_cur = 1000;
    setrlimit(RLIMIT_FSIZE, &small);
    QString error;
    try {
        f->SaveSettings();
    } catch (const ui::Error& e) {
        error = e.message();
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    sigaction(SIGXFSZ, &previousAction, nullptr);

    EXPECT_EQ(error, QString("Cannot write file \"%1\". File too large").arg(dir.file("backup.ini")));
    EXPECT_EQ(dir.read("backup.ini"), ini);
    EXPECT_EQ(dir.entries(), QStringList{"backup.ini"});

    // The new values stay in memory; the next save writes them.
    f->SaveSettings();
    EXPECT_TRUE(dir.read("backup.ini").startsWith("CaleFisiereBD=" + QByteArray(4000, 'x') + "\r\n"));
}

TEST_F(SettingsTest, ReadOnlyFileIsNotReplaced) {
    const QByteArray ini = "CaleFisiereBD=/d\r\n";
    dir.write("backup.ini", ini);
    SetMode(dir.path(), 0777);
    SetMode(dir.file("backup.ini"), 0444);
    auto f = CreateFormIn<TForm1>(dir.path());
    f->edtCaleBD->setText("/new");
    WithoutRootRights nobody;
    QString error;
    try {
        f->SaveSettings();
    } catch (const ui::Error& e) {
        error = e.message();
    }
    EXPECT_EQ(error, QString("Cannot create file \"%1\". Permission denied").arg(dir.file("backup.ini")));
    EXPECT_EQ(dir.read("backup.ini"), ini);
    EXPECT_EQ(dir.entries(), QStringList{"backup.ini"});
}

// A folder closed to new files still lets a writable backup.ini be rewritten.
TEST_F(SettingsTest, WritableFileInReadOnlyFolderIsRewrittenWhereItIs) {
    dir.write("backup.ini", "CaleFisiereBD=/d\r\n");
    SetMode(dir.file("backup.ini"), 0666);
    SetMode(dir.path(), 0555);
    auto f = CreateFormIn<TForm1>(dir.path());
    f->edtCaleBD->setText("/new");
    {
        WithoutRootRights nobody;
        f->SaveSettings();
    }
    EXPECT_EQ(dir.read("backup.ini"), "CaleFisiereBD=/new\r\n");
    SetMode(dir.path(), 0755);
}

} // namespace
