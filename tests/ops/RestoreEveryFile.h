#pragma once

// The restore of databases of many files, for both editions: every file of the backup lands in the
// data folder under a name made from the new database's, beside a source that keeps its own. Included
// by one test program of each edition, which first defines kSizeFor2005, the data file (in MB) its
// restore creates for the "2005" choice.

#include "tests/ops/RestoreOnVersions.h"
#include "tests/support/WindowWithServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace {

class RestoreEveryFile : public WindowWithServer {
protected:
    TempFolder files;
    QString source; // where the source database's files are
    QString folder; // the data folder with its separator
    QString backup;
    sqlemu::ServerVersion version = sqlemu::ServerVersion::V2005;

    void adjust(sqlemu::EmulatorConfig& config) override { config.version = version; }
    void start() {
        WindowWithServer::SetUp();
        source = files.file("source") + "/";
        folder = files.file("data") + "/";
        backup = files.file("Vanzari.bak");
        ASSERT_TRUE(QDir().mkpath(source));
        ASSERT_TRUE(QDir().mkpath(folder));
        createForm();
        form->edtCaleBD->setText(files.file("data"));
        form->edtCaleBak->setText(backup);
        typeLogin(kAdminLogin, kAdminPassword);
    }
    void SetUp() override {}

    void execute(const QString& sql) const { adminConnection()->Execute(sql.toStdString()); }
    QString spec(const QString& logical, const QString& file, int mb = 1) const {
        return QString("(NAME = %1, FILENAME = '%2%3', SIZE = %4)")
            .arg(logical, source, file, QString::number(mb));
    }
    // Vanzari as a production database grows: three data files in two filegroups and a log at
    // first, a second log added later.
    void buildVanzari() {
        execute("CREATE DATABASE [Vanzari] ON PRIMARY " + spec("Vanzari_Data", "Vanzari.mdf", 8) + ", " +
                spec("Vanzari_Data2", "Vanzari2.ndf") + ", FILEGROUP ARHIVA " +
                spec("Vanzari_Arh", "Arhiva.ndf") + " LOG ON " + spec("Vanzari_Log", "Vanzari.ldf"));
        execute("ALTER DATABASE [Vanzari] ADD LOG FILE " + spec("Vanzari_Log2", "Vanzari2.ldf"));
    }
    void backUp(const QString& name) const {
        execute("BACKUP DATABASE [" + name + "] TO DISK = '" + backup + "' WITH INIT");
    }

    QString lookup(const QString& name) const {
        return "sql: SELECT * FROM sysdatabases WHERE name = N'" + name + "'";
    }
    // The statements up to the new database's creation, with the data file the window asks for.
    QStringList upToCreation(const QString& name) const {
        int size = form->RadioGroup1->ItemIndex() == 0 ? 1 : kSizeFor2005;
        QStringList events{"pacing", kVersionQuery, lookup(name)};
        if (Later(version)) {
            events << kModelQuery;
            size = std::max(size, sqlemu::atLeast(version, sqlemu::ServerVersion::V2016) ? 8 : 3);
        }
        return events
               << QString(
                      "sql: CREATE DATABASE [%1] ON (NAME = [%1_DATA], FILENAME = N'%2%1_DATA.MDF', SIZE = "
                      "%3, FILEGROWTH = 10%) LOG ON (NAME = N'%1_LOG', FILENAME = N'%2%1_LOG.LDF', SIZE = "
                      "1, FILEGROWTH = 10%)")
                      .arg(name, folder, QString::number(size));
    }
    QString fileList() const { return "sql: RESTORE FILELISTONLY FROM DISK = N'" + backup + "'"; }
    QString verify() const { return "sql: RESTORE VERIFYONLY FROM DISK = N'" + backup + "'"; }
    // The restore with each logical name MOVEd to the file named after it, in this order.
    QString restore(const QString& name, const QList<QPair<QString, QString>>& moves) const {
        QStringList clauses;
        for (const auto& [logical, file] : moves)
            clauses << QString("MOVE N'%1' TO N'%2%3%4'").arg(logical, folder, name, file);
        return QString("sql: RESTORE DATABASE [%1] FROM DISK = N'%2' WITH RECOVERY, REPLACE, %3, STATS = 10")
            .arg(name, backup, clauses.join(", "));
    }
    QString option(const QString& name) const {
        return Later(version) ? "sql: ALTER DATABASE [" + name + "] SET RECOVERY SIMPLE"
                              : "sql: EXEC sp_dboption N'" + name + "', 'trunc. log on chkpt.', 'TRUE'";
    }
    QStringList succeeded() const { return {"pacing", "message: " + kRestored, "pacing"}; }
    // The names in a folder, sorted.
    static QStringList entries(const QString& path) {
        return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }
    // The server's error for a statement that uses the database; empty when it answers.
    std::string whenUsed(const QString& name) const {
        try {
            execute("USE [" + name + "] USE [master]");
        } catch (const ops::DatabaseError& e) {
            return e.what();
        }
        return {};
    }
    // Where the server keeps a database's files, by FileId.
    QStringList physicalNames(const QString& name) const {
        ops::DatabaseConnection::ResultSet r =
            adminConnection()->Query(("SELECT filename FROM [" + name + "]..sysfiles").toStdString(), 60);
        QStringList out;
        for (const auto& row : r.rows)
            out << QString::fromStdString(row.at(0).value_or("NULL")).trimmed();
        return out;
    }
};

class RestoreManyFiles : public RestoreEveryFile,
                         public ::testing::WithParamInterface<sqlemu::ServerVersion> {
protected:
    void SetUp() override {
        version = GetParam();
        start();
    }
};

// Into a new name beside its source, then over that copy: the primary file and the first log are
// moved first, as always, then every other file in the list's order; 2000's list, without FileIds,
// gives the same statement.
TEST_P(RestoreManyFiles, EveryFileLandsInTheDataFolderAndTheSourceKeepsItsOwn) {
    buildVanzari();
    backUp("Vanzari");
    const QStringList sourceFiles = physicalNames("Vanzari");
    server->clearStatementLog();
    const QList<QPair<QString, QString>> moves = {{"Vanzari_Data", "_DATA.MDF"},
                                                  {"Vanzari_Log", "_LOG.LDF"},
                                                  {"Vanzari_Data2", "_DATA2.NDF"},
                                                  {"Vanzari_Arh", "_DATA3.NDF"},
                                                  {"Vanzari_Log2", "_LOG2.LDF"}};
    form->ComboBox1->setEditText("Copie");
    dialogs.expectMessage(kRestored);

    EXPECT_EQ(story(form->sbRestore),
              (upToCreation("Copie") + QStringList{fileList(), restore("Copie", moves), option("Copie")} +
               succeeded()));
    EXPECT_EQ(entries(folder), (QStringList{"Copie_DATA.MDF", "Copie_DATA2.NDF", "Copie_DATA3.NDF",
                                            "Copie_LOG.LDF", "Copie_LOG2.LDF"}));
    EXPECT_EQ(physicalNames("Copie"),
              (QStringList{folder + "Copie_DATA.MDF", folder + "Copie_LOG.LDF", folder + "Copie_DATA2.NDF",
                           folder + "Copie_DATA3.NDF", folder + "Copie_LOG2.LDF"}));
    EXPECT_EQ(physicalNames("Vanzari"), sourceFiles);
    EXPECT_EQ(entries(source),
              (QStringList{"Arhiva.ndf", "Vanzari.ldf", "Vanzari.mdf", "Vanzari2.ldf", "Vanzari2.ndf"}));
    EXPECT_EQ(whenUsed("Vanzari"), "");
    EXPECT_EQ(whenUsed("Copie"), "");

    // Over the copy: the same MOVEs, after the question and the check.
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(kRestored);
    EXPECT_EQ(story(form->sbRestore),
              (QStringList{"pacing", kVersionQuery, lookup("Copie"), "pacing", "confirm: " + kOverwrite,
                           "pacing", fileList(), verify(), restore("Copie", moves), option("Copie")}) +
                  succeeded());
    EXPECT_EQ(entries(folder).size(), 5);
    EXPECT_EQ(physicalNames("Vanzari"), sourceFiles);
    EXPECT_EQ(whenUsed("Vanzari"), "");
}

INSTANTIATE_TEST_SUITE_P(Versions, RestoreManyFiles,
                         ::testing::Values(sqlemu::ServerVersion::V2000, sqlemu::ServerVersion::V2005,
                                           sqlemu::ServerVersion::V2022),
                         [](const auto& info) { return VersionName(info.param).toStdString(); });

// Folders of a database: a FILESTREAM container from 2012 on, a full-text catalogue on 2005.
struct FolderCase {
    const char* name;
    sqlemu::ServerVersion version;
    const char* make;    // %1 stands for the source folder
    const char* logical; // the folder's logical name
    const char* made;    // the folder, in the source folder
    const char* target;  // its name in the data folder after the new database's
};

class RestoreFolders : public RestoreEveryFile, public ::testing::WithParamInterface<FolderCase> {
protected:
    void SetUp() override {
        version = GetParam().version;
        start();
        execute("CREATE DATABASE [Docs] ON " + spec("Docs_Data", "Docs.mdf", 8) + " LOG ON " +
                spec("Docs_Log", "Docs.ldf"));
        execute(QString(GetParam().make).arg(source));
        QFile note(source + GetParam().made + "/nota.txt");
        ASSERT_TRUE(note.open(QIODevice::WriteOnly));
        note.write("continut");
        note.close();
        backUp("Docs");
        server->clearStatementLog();
        form->ComboBox1->setEditText("Copie");
    }
    QList<QPair<QString, QString>> moves() const {
        return {
            {"Docs_Data", "_DATA.MDF"}, {"Docs_Log", "_LOG.LDF"}, {GetParam().logical, GetParam().target}};
    }
};

TEST_P(RestoreFolders, AFolderOfTheDatabaseIsMovedIntoTheDataFolderWithItsContent) {
    dialogs.expectMessage(kRestored);
    EXPECT_EQ(story(form->sbRestore),
              (upToCreation("Copie") + QStringList{fileList(), restore("Copie", moves()), option("Copie")} +
               succeeded()));
    QFile copied(folder + "Copie" + GetParam().target + "/nota.txt");
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), "continut");
    EXPECT_TRUE(QFileInfo::exists(source + GetParam().made + "/nota.txt"));
}

// A folder already at the container's target is not the server's to write over: the box shows the
// server's text, the database created for the restore stays empty, and the folder keeps what it held.
TEST_P(RestoreFolders, AFolderAlreadyAtTheTargetStopsTheRestoreAndIsLeftAsItWas) {
    const QString target = folder + "Copie" + GetParam().target;
    ASSERT_TRUE(QDir().mkpath(target));
    QFile mine(target + "/al-meu.txt");
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.close();
    const QByteArray before = dir.read("backup.ini");
    const QString refused =
        QString("Cannot create file '%1' because it already exists. Change the file path or the "
                "file name, and retry the operation.")
            .arg(target);
    dialogs.expectMessage(refused);

    EXPECT_EQ(story(form->sbRestore),
              (upToCreation("Copie") + QStringList{fileList(), restore("Copie", moves()), "pacing",
                                                   "message: " + refused, "pacing"}));
    EXPECT_EQ(entries(target), QStringList{"al-meu.txt"});
    EXPECT_EQ(entries(folder),
              (QStringList{"Copie_DATA.MDF", "Copie" + QString(GetParam().target), "Copie_LOG.LDF"}));
    EXPECT_EQ(physicalNames("Copie"), (QStringList{folder + "Copie_DATA.MDF", folder + "Copie_LOG.LDF"}));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

const FolderCase kFolders[] = {
    {"Filestream2012", sqlemu::ServerVersion::V2012,
     "ALTER DATABASE [Docs] ADD FILEGROUP FS CONTAINS FILESTREAM "
     "ALTER DATABASE [Docs] ADD FILE (NAME = Docs_FS, FILENAME = '%1DocsFS') TO FILEGROUP FS",
     "Docs_FS", "DocsFS", "_FS1"},
    {"FullTextCatalogue2005", sqlemu::ServerVersion::V2005,
     "USE [Docs] CREATE FULLTEXT CATALOG Catalog1 IN PATH '%1' USE [master]", "sysft_Catalog1", "Catalog1",
     "_FT1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RestoreFolders, ::testing::ValuesIn(kFolders),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
