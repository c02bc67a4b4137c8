// backup.ini: first start, reading into the window, save settings, file errors.

#include "app/SettingsFile.h"
#include "app/Unit1.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestFiles.h"
#include "ui/Controls.h"
#include "ui/Dialogs.h"
#include "ui/Error.h"

#include "tests/support/HangDetector.h"
#include "tests/support/WindowWithServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRadioButton>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

struct TForm1TestAccess {
    static QString& KnownDatabases(TForm1& f) { return f.KnownDatabases; }
};

namespace {

// The system's text for an error number, in the user's language, as the
// program shows it.
QString reason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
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
    EXPECT_EQ(ComboItems(f.ComboBox1), QStringList{""});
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
    EXPECT_EQ(ComboItems(f->ComboBox1),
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
    EXPECT_EQ(ComboItems(f->ComboBox1), c.items);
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
    dialogs.expectError(ui::ErrorDisplayText(
        QString("Cannot open file \"%1\". %2").arg(dir.file("backup.ini"), reason(EACCES))));
    {
        WithoutRootRights nobody;
        auto f = CreateFormIn<TForm1>(dir.path());
        expectDesignState(*f);
    }
    SetMode(dir.file("backup.ini"), 0644);
    EXPECT_EQ(dir.read("backup.ini"), ini);
}

// A file past 16 MiB is no settings file: it is refused as unreadable, whatever it holds, and
// never written over; one of exactly 16 MiB is read.
TEST_F(SettingsTest, AFileLargerThanSixteenMebibytesIsRefusedAndKept) {
    QByteArray ini = "Server=s\r\nCaleFisiereBD=/d\r\n";
    const QByteArray names = "Databases=" + QByteArray((16 << 20) - 2 - ini.size() - 10, 'n') + "\r\n";
    dir.write("backup.ini", ini + names);
    {
        auto f = CreateFormIn<TForm1>(dir.path());
        EXPECT_EQ(f->edtServer->text(), "s");
        EXPECT_TRUE(dialogs.shown().empty());
    }

    ini += names + "x";
    dir.write("backup.ini", ini);
    dialogs.expectError(ui::ErrorDisplayText(
        QString("Cannot open file \"%1\". Fisierul are mai mult de 16 MiB.").arg(dir.file("backup.ini"))));
    auto f = CreateFormIn<TForm1>(dir.path());
    expectDesignState(*f);
    EXPECT_THROW(f->SaveSettings(), ui::Error);
    EXPECT_EQ(dir.read("backup.ini"), ini);
    EXPECT_EQ(dir.entries(), QStringList{"backup.ini"});
}

TEST_F(SettingsTest, MissingFileInReadOnlyFolderKeepsDefaultsInMemory) {
    SetMode(dir.path(), 0555);
    dialogs.expectError(ui::ErrorDisplayText(
        QString("Cannot create file \"%1\". %2").arg(dir.file("backup.ini"), reason(EACCES))));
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

// A disk that takes files up to `bytes` long, as RLIMIT_FSIZE has it, for this scope. The signal
// the limit raises is ignored, so that the write fails with EFBIG instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previousAction_);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit small = previous_;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        sigaction(SIGXFSZ, &previousAction_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct sigaction previousAction_ {};
    rlimit previous_{};
};

// The text of the error save settings raises; empty when it succeeds.
QString SaveError(TForm1& f) {
    try {
        f.SaveSettings();
    } catch (const ui::Error& e) {
        return e.message();
    }
    return {};
}

// A write that fails part-way must not cost the user the file it replaces.
TEST_F(SettingsTest, FailedWriteLeavesTheOldFileWhole) {
    const QByteArray ini = "CaleFisiereBD=/d\r\nCaleFisierBak=/b\r\nDataBases=a,b,c\r\n";
    dir.write("backup.ini", ini);
    auto f = CreateFormIn<TForm1>(dir.path());
    f->edtCaleBD->setText(QString(4000, u'x'));

    QString error;
    {
        FileSizeLimit disk(1000);
        error = SaveError(*f);
    }

    EXPECT_EQ(error, QString("Cannot write file \"%1\". %2").arg(dir.file("backup.ini"), reason(EFBIG)));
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
    EXPECT_EQ(error, QString("Cannot create file \"%1\". %2").arg(dir.file("backup.ini"), reason(EACCES)));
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

// Rewritten where it is, the file is never cut short: a text that does not fit leaves it byte for
// byte as it was, and a shorter one leaves nothing of the old text behind it.
TEST_F(SettingsTest, AnInPlaceRewriteThatDoesNotFitLeavesTheFileAsItWas) {
    const QByteArray ini = "CaleFisiereBD=/d\r\nCaleFisierBak=/b\r\nDataBases=" + QByteArray(600, 'n') +
                           "\r\nTipServer=2005\r\nServer=srv\r\n";
    struct Case {
        const char* what;
        QString folder;
        std::optional<QByteArray> written; // none: the save fails
    };
    const std::vector<Case> cases = {
        {"longer than the disk takes", QString(500, u'x'), std::nullopt},
        {"shorter", "/n",
         "CaleFisiereBD=/n\r\nCaleFisierBak=/b\r\nDataBases=" + QByteArray(600, 'n') +
             "\r\nTipServer=2005\r\nServer=srv\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetMode(dir.path(), 0755);
        dir.write("backup.ini", ini);
        SetMode(dir.file("backup.ini"), 0666);
        SetMode(dir.path(), 0555);
        auto f = CreateFormIn<TForm1>(dir.path());
        f->edtCaleBD->setText(c.folder);
        f->edtCaleBak->setText("/b");

        // A disk with room for the old file and a little more.
        QString error;
        {
            FileSizeLimit disk(ini.size() + 100);
            WithoutRootRights nobody;
            error = SaveError(*f);
        }

        if (c.written) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(dir.read("backup.ini"), *c.written);
        } else {
            EXPECT_EQ(error,
                      QString("Cannot write file \"%1\". %2").arg(dir.file("backup.ini"), reason(EFBIG)));
            EXPECT_EQ(dir.read("backup.ini"), ini);
        }
        EXPECT_EQ(dir.entries(), QStringList{"backup.ini"});
    }
    SetMode(dir.path(), 0755);
}

// A backup.ini written on Windows in its ANSI code page: its letters reach the
// boxes, and a save writes back in the same bytes every line it does not change.
TEST_F(SettingsTest, WindowsAnsiLinesShowTheirLettersAndKeepTheirBytes) {
    const QByteArray ini = "Server=Bucure\xBAti\r\n"
                           "CaleFisiereBD=/date/Bra\xBAov\r\n"
                           "CaleFisierBak=/copii/Ia\xBAi.bak\r\n"
                           "Databases=Contabilitate,Pl\xE3\xFEi\r\n"
                           "Nota=\x81\x83\x88\x90\x98 \x80\xFF\r\n"
                           "Mixt=Bra\xC8\x99ov\r\n";
    dir.write("backup.ini", ini);
    auto f = CreateFormIn<TForm1>(dir.path());
    EXPECT_EQ(f->edtServer->text(), QString::fromUtf8("Bucureşti"));
    EXPECT_EQ(f->edtCaleBD->text(), QString::fromUtf8("/date/Braşov"));
    EXPECT_EQ(f->edtCaleBak->text(), QString::fromUtf8("/copii/Iaşi.bak"));
    EXPECT_EQ(ComboItems(f->ComboBox1), (QStringList{"Contabilitate", QString::fromUtf8("Plăţi")}));

    f->SaveSettings();
    QByteArray respelled = ini;
    respelled.replace("Databases=", "DataBases=");
    EXPECT_EQ(dir.read("backup.ini"), respelled);

    // An edit that Windows-1250 can hold stays in it; one it cannot goes to UTF-8.
    TForm1TestAccess::KnownDatabases(*f) += QString::fromUtf8("\r\nNouă");
    f->edtCaleBD->setText(QString::fromUtf8("/date/Brașov"));
    f->SaveSettings();
    EXPECT_EQ(dir.read("backup.ini"), "Server=Bucure\xBAti\r\n"
                                      "CaleFisiereBD=/date/Bra\xC8\x99ov\r\n"
                                      "CaleFisierBak=/copii/Ia\xBAi.bak\r\n"
                                      "DataBases=Contabilitate,Pl\xE3\xFEi,Nou\xE3\r\n"
                                      "Nota=\x81\x83\x88\x90\x98 \x80\xFF\r\n"
                                      "Mixt=Bra\xC8\x99ov\r\n");
}

// Every byte above 0x7F reads as the letter Windows-1250 gives it (the five it
// leaves unassigned as the control characters of the same number).
TEST_F(SettingsTest, WindowsAnsiBytesReadAsTheCodePageSays) {
    QByteArray all = "Server=";
    for (int b = 0x80; b <= 0xFF; ++b)
        all += static_cast<char>(b);
    const SettingsLines lines = SettingsLines::FromBytes(all);
    ASSERT_EQ(lines.size(), 1);
    const QString value = lines.value("Server");
    ASSERT_EQ(value.size(), 128);
    const QString expected = QString::fromUtf8(
        "€\u0081‚\u0083„…†‡\u0088‰Š‹ŚŤŽŹ\u0090‘’“”•–—\u0098™š›śťžź\u00A0ˇ˘Ł¤Ą¦§¨©Ş«¬\u00AD®Ż°±˛ł´µ¶·¸ąş»Ľ˝ľż"
        "ŔÁÂĂÄĹĆÇČÉĘËĚÍÎĎĐŃŇÓÔŐÖ×ŘŮÚŰÜÝŢßŕáâăäĺćçčéęëěíîďđńňóôőö÷řůúűüýţ˙");
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(value.at(i).unicode(), expected.at(i).unicode()) << "byte " << std::hex << 0x80 + i;
    EXPECT_EQ(lines.ToBytes(), all + "\r\n");
}

// Only a regular file is read: anything else would hang the start or read
// until memory ran out. (Nothing here saves through the link to /dev/zero:
// were the save wrong, it would replace the device.)
TEST_F(SettingsTest, OnlyARegularFileIsRead) {
    struct Case {
        const char* what;
        std::function<void(const QString&)> make;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0644), 0); }},
        {"a link to /dev/zero",
         [](const QString& p) { ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(p).constData()), 0); }},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        c.make(folder.file("backup.ini"));
        dialogs.expectError(ui::ErrorDisplayText(
            QString("Cannot open file \"%1\". Not a regular file").arg(folder.file("backup.ini"))));
        HangDetector watchdog(std::chrono::seconds(10), c.what);
        auto f = CreateFormIn<TForm1>(folder.path());
        expectDesignState(*f);
    }
}

// Nor is anything but a regular file replaced, even by a list read whole.
TEST_F(SettingsTest, OnlyARegularFileIsReplaced) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.file("pipe")).constData(), 0644), 0);
    ASSERT_EQ(::symlink("pipe", QFile::encodeName(dir.file("backup.ini")).constData()), 0);
    QString error;
    try {
        WriteSettingsFile(dir.file("backup.ini"), SettingsLines(QStringList{"Server=s"}));
    } catch (const ui::Error& e) {
        error = e.message();
    }
    EXPECT_EQ(error, QString("Cannot create file \"%1\". Not a regular file").arg(dir.file("backup.ini")));
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(dir.file("pipe")).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.entries(), (QStringList{"backup.ini", "pipe"}));
}

TEST_F(SettingsTest, ValuesLongerThanAnEditBoxsDefaultLimitAreKeptWhole) {
    const QByteArray path = "/" + QByteArray(40000, 'd');
    const QByteArray ini =
        "CaleFisiereBD=" + path + "\r\nCaleFisierBak=" + path + ".bak\r\nServer=" + path + "\r\n";
    dir.write("backup.ini", ini);
    auto f = CreateFormIn<TForm1>(dir.path());
    EXPECT_EQ(f->edtCaleBD->text().size(), path.size());
    EXPECT_EQ(f->edtServer->text().size(), path.size());
    f->SaveSettings();
    EXPECT_EQ(dir.read("backup.ini"), ini);
    f->edtCaleBak->setText(QString(70000, u'b'));
    EXPECT_EQ(f->edtCaleBak->text().size(), 70000);
}

// Save follows a link to the file it names: the link stays a link.
TEST_F(SettingsTest, SaveKeepsALinkedFileALink) {
    QDir(dir.path()).mkdir("real");
    dir.write("real/settings.ini", "CaleFisiereBD=/d\r\n");
    ASSERT_EQ(::symlink("real/settings.ini", QFile::encodeName(dir.file("backup.ini")).constData()), 0);
    auto f = CreateFormIn<TForm1>(dir.path());
    f->edtCaleBD->setText("/new");
    f->SaveSettings();
    EXPECT_EQ(QFileInfo(dir.file("backup.ini")).symLinkTarget(), dir.file("real/settings.ini"));
    EXPECT_EQ(dir.read("real/settings.ini"), "CaleFisiereBD=/new\r\n");
    EXPECT_EQ(dir.entries(), (QStringList{"backup.ini", "real"}));
    EXPECT_EQ(QDir(dir.file("real")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"settings.ini"});
}

// The first-run file gets what the umask leaves of read and write for all.
TEST_F(SettingsTest, FirstRunFileGetsTheModeTheUmaskGives) {
    for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(002)}) {
        TempFolder folder;
        const mode_t previous = ::umask(mask);
        auto f = CreateFormIn<TForm1>(folder.path());
        ::umask(previous);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(folder.file("backup.ini")).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    }
}

// A file that could not be read is never replaced by what little the window
// holds: the save raises the read's error again, so the operation's success
// message gives way to the error display, and the file stays as it was.
class SettingsWithServer : public WindowWithServer {};

TEST_F(SettingsWithServer, AFileThatCouldNotBeReadIsNeverReplaced) {
    const QByteArray ini = settingsBytes("TipServer=2005\r\nZip=1\r\n");
    dir.write("backup.ini", ini);
    SetMode(dir.path(), 0755);
    SetMode(dir.file("backup.ini"), 0);
    const QString readError =
        QString("Cannot open file \"%1\". %2").arg(dir.file("backup.ini"), reason(EACCES));
    dialogs.expectError(ui::ErrorDisplayText(readError));
    {
        WithoutRootRights nobody;
        form = CreateFormIn<TForm1>(dir.path());
    }
    form->edtServer->setText(serverAddress());
    intoBackupMode();
    pick("Sales");
    dialogs.expectError(ui::ErrorDisplayText(readError));

    form->sbShrink->click();

    EXPECT_EQ(count("DBCC SHRINKDATABASE ([Sales], 10)"), 1);
    EXPECT_EQ(dialogs.texts(),
              (QStringList{ui::ErrorDisplayText(readError), ui::ErrorDisplayText(readError)}));
    EXPECT_THROW(form->SaveSettings(), ui::Error);
    SetMode(dir.file("backup.ini"), 0644);
    EXPECT_EQ(dir.read("backup.ini"), ini);
    EXPECT_EQ(dir.entries(), QStringList{"backup.ini"});
}

} // namespace
