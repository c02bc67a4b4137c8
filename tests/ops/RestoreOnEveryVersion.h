#pragma once

// The restore against each server version the emulator plays, for both editions:
// the statements that reach the server and what the user sees. Included by one
// test program of each edition, which first defines kSizeFor2005, the data file
// (in MB) its restore creates for the "2005" choice.

#include "tests/ops/RestoreOnVersions.h"
#include "tests/support/WindowWithServer.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <string>

namespace {

// The model data file of the version as the emulator installs it, in whole megabytes, rounded up.
int ModelMegabytes(sqlemu::ServerVersion version) {
    using sqlemu::ServerVersion;
    return version == ServerVersion::V2012 ? 3 : sqlemu::atLeast(version, ServerVersion::V2016) ? 8 : 1;
}

class RestoreOnAVersion : public WindowWithServer {
protected:
    TempFolder files;
    QString folder; // the data folder with its separator
    QString backup; // a backup of Sales that the server wrote

    sqlemu::ServerVersion version = sqlemu::ServerVersion::V2005;
    uint32_t modelSizeMb = 0;

    void adjust(sqlemu::EmulatorConfig& config) override {
        config.version = version;
        config.modelSizeMb = modelSizeMb;
    }
    void start() {
        WindowWithServer::SetUp();
        ASSERT_TRUE(QDir().mkpath(files.file("data")));
        folder = files.file("data") + "/";
        backup = files.file("Sales.bak");
        adminConnection()->Execute(
            ("BACKUP DATABASE [Sales] TO DISK = N'" + backup + "' WITH INIT").toStdString());
        createForm();
        form->edtCaleBD->setText(files.file("data"));
        form->edtCaleBak->setText(backup);
        typeLogin(kAdminLogin, kAdminPassword);
        server->clearStatementLog();
    }
    void SetUp() override {}

    QString lookup(const QString& name) const {
        return "sql: SELECT * FROM sysdatabases WHERE name = N'" + name + "'";
    }
    QString create(const QString& name, int dataSize) const {
        return QString(
                   "sql: CREATE DATABASE [%1] ON (NAME = [%1_DATA], FILENAME = N'%2%1_DATA.MDF', SIZE = %3, "
                   "FILEGROWTH = 10%) LOG ON (NAME = N'%1_LOG', FILENAME = N'%2%1_LOG.LDF', SIZE = 1, "
                   "FILEGROWTH = 10%)")
            .arg(name, folder, QString::number(dataSize));
    }
    QString fileList() const { return "sql: RESTORE FILELISTONLY FROM DISK = N'" + backup + "'"; }
    QString verify() const { return "sql: RESTORE VERIFYONLY FROM DISK = N'" + backup + "'"; }
    QString restore(const QString& name) const {
        return QString(
                   "sql: RESTORE DATABASE [%1] FROM DISK = N'%2' WITH RECOVERY, REPLACE, MOVE N'Sales' TO "
                   "N'%3%1_DATA.MDF', MOVE N'Sales_log' TO N'%3%1_LOG.LDF', STATS = 10")
            .arg(name, backup, folder);
    }
    // sp_dboption before 2012, the recovery model from 2012 on.
    QString option(const QString& name) const {
        return Later(version) ? "sql: ALTER DATABASE [" + name + "] SET RECOVERY SIMPLE"
                              : "sql: EXEC sp_dboption N'" + name + "', 'trunc. log on chkpt.', 'TRUE'";
    }
    // The statements of a restore into a new name, up to its creation: the model's size is asked
    // from 2012 on (from 2008 on, of a real server).
    QStringList upToCreation(const QString& name, int dataSize) const {
        QStringList events{"pacing", kVersionQuery, lookup(name)};
        if (Later(version))
            events << kModelQuery;
        return events << create(name, dataSize);
    }
    // The recovery model the server gives the database.
    std::string recovery(const QString& name) const {
        ops::DatabaseConnection::ResultSet r = adminConnection()->Query(
            ("SELECT CAST(DATABASEPROPERTYEX(N'" + name + "', 'Recovery') AS nvarchar(128))").toStdString(),
            60);
        return r.rows.at(0).at(0).value_or("NULL");
    }
};

struct NewNameCase {
    sqlemu::ServerVersion version;
    int radioItem;
};

class RestoreIntoANewName : public RestoreOnAVersion, public ::testing::WithParamInterface<NewNameCase> {
protected:
    void SetUp() override {
        version = GetParam().version;
        start();
    }
};

// The data file is the chosen version's size, or model's when that is larger (from 2012 on here).
TEST_P(RestoreIntoANewName, RunsToItsSuccessWithTheStatementsOfTheVersion) {
    const int chosen = GetParam().radioItem == 0 ? 1 : kSizeFor2005;
    const int dataSize = Later(version) ? std::max(chosen, ModelMegabytes(version)) : chosen;
    form->RadioGroup1->SetItemIndex(GetParam().radioItem);
    form->ComboBox1->setEditText("Nou");
    dialogs.expectMessage(kRestored);

    EXPECT_EQ(story(form->sbRestore),
              upToCreation("Nou", dataSize) + QStringList({fileList(), restore("Nou"), option("Nou"),
                                                           "pacing", "message: " + kRestored, "pacing"}));
    EXPECT_TRUE(server->engine().hasDatabase("Nou"));
    EXPECT_TRUE(QFileInfo::exists(folder + "Nou_DATA.MDF"));
    EXPECT_EQ(recovery("Nou"), "SIMPLE");
    EXPECT_TRUE(dir.read("backup.ini").contains("DataBases=Contabilitate,Salarii,Nou\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Versions, RestoreIntoANewName,
                         ::testing::Values(NewNameCase{sqlemu::ServerVersion::V2000, 0},
                                           NewNameCase{sqlemu::ServerVersion::V2005, 0},
                                           NewNameCase{sqlemu::ServerVersion::V2005, 1},
                                           NewNameCase{sqlemu::ServerVersion::V2012, 0},
                                           NewNameCase{sqlemu::ServerVersion::V2012, 1},
                                           NewNameCase{sqlemu::ServerVersion::V2016, 0},
                                           NewNameCase{sqlemu::ServerVersion::V2016, 1},
                                           NewNameCase{sqlemu::ServerVersion::V2022, 0},
                                           NewNameCase{sqlemu::ServerVersion::V2022, 1}),
                         [](const auto& info) {
                             return (VersionName(info.param.version) +
                                     (info.param.radioItem == 0 ? "_Chosen2000" : "_Chosen2005"))
                                 .toStdString();
                         });

class RestoreAgainstEachVersion : public RestoreOnAVersion,
                                  public ::testing::WithParamInterface<sqlemu::ServerVersion> {
protected:
    void SetUp() override {
        version = GetParam();
        modelSizeMb = modelSize;
        start();
    }
    uint32_t modelSize = 0;
};

INSTANTIATE_TEST_SUITE_P(Versions, RestoreAgainstEachVersion,
                         ::testing::Values(sqlemu::ServerVersion::V2000, sqlemu::ServerVersion::V2005,
                                           sqlemu::ServerVersion::V2012, sqlemu::ServerVersion::V2016,
                                           sqlemu::ServerVersion::V2022),
                         [](const auto& info) { return VersionName(info.param).toStdString(); });

// Over a database the server has, nothing is created: no question of model's size.
TEST_P(RestoreAgainstEachVersion, AnExistingDatabaseIsReplacedWithTheOptionOfTheVersion) {
    form->ComboBox1->setEditText("Sales");
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(kRestored);

    EXPECT_EQ(story(form->sbRestore),
              (QStringList{"pacing", kVersionQuery, lookup("Sales"), "pacing", "confirm: " + kOverwrite,
                           "pacing", fileList(), verify(), restore("Sales"), option("Sales"), "pacing",
                           "message: " + kRestored, "pacing"}));
    EXPECT_EQ(recovery("Sales"), "SIMPLE");
    EXPECT_TRUE(dir.read("backup.ini").contains("DataBases=Contabilitate,Salarii,Sales\r\n"));
}

// The version's answer is read before anything else: when the server refuses it, the run ends there.
TEST_P(RestoreAgainstEachVersion, ARefusedVersionQueryEndsTheRunInTheErrorDisplay) {
    form->ComboBox1->setEditText("Nou");
    const std::string refused = "Invalid object name 'x'."; // any error of the server's
    server->failStatement({"SERVERPROPERTY('ProductVersion')", 1, {{208, 16, 1, refused}}});
    dialogs.expectError(QString::fromStdString(refused));
    const QByteArray before = dir.read("backup.ini");

    EXPECT_EQ(story(form->sbRestore),
              (QStringList{"pacing", kVersionQuery, "error: " + QString::fromStdString(refused)}));
    EXPECT_FALSE(server->engine().hasDatabase("Nou"));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// An administrator's larger model: from 2012 on the new database's data file is that large; a
// restore for 2000 or 2005 asks nothing, and the server refuses the "2000" choice's 1 MB.
class RestoreWithALargerModel : public RestoreAgainstEachVersion {
protected:
    void SetUp() override {
        modelSize = 20;
        RestoreAgainstEachVersion::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Versions, RestoreWithALargerModel,
                         ::testing::Values(sqlemu::ServerVersion::V2000, sqlemu::ServerVersion::V2005,
                                           sqlemu::ServerVersion::V2012, sqlemu::ServerVersion::V2022),
                         [](const auto& info) { return VersionName(info.param).toStdString(); });

TEST_P(RestoreWithALargerModel, GivesADataFileThatLarge) {
    form->ComboBox1->setEditText("Nou");
    const QByteArray before = dir.read("backup.ini");
    if (!Later(version)) {
        const QString refused = "CREATE DATABASE failed. Primary file must be at least 20 MB to accommodate "
                                "a copy of the model database.";
        dialogs.expectMessage(refused);
        EXPECT_EQ(story(form->sbRestore),
                  upToCreation("Nou", 1) + QStringList({"pacing", "message: " + refused, "pacing"}));
        EXPECT_FALSE(server->engine().hasDatabase("Nou"));
    } else {
        // The restore fails, so the created files keep the sizes they were created with.
        const std::string inUse = "Exclusive access could not be obtained because the database is in use.";
        server->failStatement({"RESTORE DATABASE", 1, {{3101, 16, 1, inUse}}});
        dialogs.expectMessage(QString::fromStdString(inUse));
        EXPECT_EQ(story(form->sbRestore),
                  upToCreation("Nou", 20) +
                      QStringList({fileList(), restore("Nou"), "pacing",
                                   "message: " + QString::fromStdString(inUse), "pacing"}));
        EXPECT_EQ(QFileInfo(folder + "Nou_DATA.MDF").size(), qint64{20} << 20);
        EXPECT_EQ(QFileInfo(folder + "Nou_LOG.LDF").size(), qint64{1} << 20);
    }
    EXPECT_EQ(dir.read("backup.ini"), before);
}

// A name and a folder whose letters code page 1252 lacks (ă, ş, ţ): each statement names the
// database and the files the window holds, not what the code page makes of them ("Vanzari").
class RestoreOutsideTheCodePage : public RestoreOnAVersion,
                                  public ::testing::WithParamInterface<sqlemu::ServerVersion> {
protected:
    const QString name = QString::fromUtf8("Vânzări");
    void SetUp() override {
        version = GetParam();
        start();
        const QString place = files.file(QString::fromUtf8("Ţări şi ţări"));
        ASSERT_TRUE(QDir().mkpath(place));
        folder = place + "/";
        backup = folder + "Sales.bak";
        adminConnection()->Execute(
            ("BACKUP DATABASE [Sales] TO DISK = N'" + backup + "' WITH INIT").toStdString());
        form->RadioGroup1->SetItemIndex(0);
        form->edtCaleBD->setText(place);
        form->edtCaleBak->setText(backup);
        form->ComboBox1->setEditText(name);
        server->clearStatementLog();
    }
    void expectRestoredInThePlace() const {
        EXPECT_TRUE(QFileInfo::exists(folder + name + "_DATA.MDF"));
        EXPECT_TRUE(QFileInfo::exists(folder + name + "_LOG.LDF"));
        EXPECT_EQ(recovery(name), "SIMPLE");
        EXPECT_TRUE(dir.read("backup.ini").contains(("DataBases=Contabilitate,Salarii," + name).toUtf8()));
    }
};

INSTANTIATE_TEST_SUITE_P(Versions, RestoreOutsideTheCodePage,
                         ::testing::Values(sqlemu::ServerVersion::V2000, sqlemu::ServerVersion::V2005,
                                           sqlemu::ServerVersion::V2022),
                         [](const auto& info) { return VersionName(info.param).toStdString(); });

TEST_P(RestoreOutsideTheCodePage, CreatesTheDatabaseWithItsFilesInTheFolder) {
    const int dataSize = Later(version) ? ModelMegabytes(version) : 1;
    dialogs.expectMessage(kRestored);
    EXPECT_EQ(story(form->sbRestore),
              upToCreation(name, dataSize) + QStringList({fileList(), restore(name), option(name), "pacing",
                                                          "message: " + kRestored, "pacing"}));
    EXPECT_TRUE(server->engine().hasDatabase(name.toStdString()));
    expectRestoredInThePlace();
}

TEST_P(RestoreOutsideTheCodePage, FindsTheDatabaseTheServerHasAndReplacesIt) {
    adminConnection()->Execute(("CREATE DATABASE [" + name + "]").toStdString());
    server->clearStatementLog();
    dialogs.answerConfirm(true, kOverwrite);
    dialogs.expectMessage(kRestored);

    EXPECT_EQ(story(form->sbRestore),
              (QStringList{"pacing", kVersionQuery, lookup(name), "pacing", "confirm: " + kOverwrite,
                           "pacing", fileList(), verify(), restore(name), option(name), "pacing",
                           "message: " + kRestored, "pacing"}));
    expectRestoredInThePlace();
}

class RestoreOn2022 : public RestoreOnAVersion {
protected:
    void SetUp() override {
        version = sqlemu::ServerVersion::V2022;
        start();
        form->ComboBox1->setEditText("Nou");
    }
};

// The model's size is read outside any guard, as the lookup is: its errors go to the error display.
TEST_F(RestoreOn2022, ARefusedModelQueryEndsTheRunBeforeTheCreation) {
    const std::string refused = "The SELECT permission was denied on the object 'master_files'.";
    server->failStatement({"sys.master_files", 1, {{229, 14, 5, refused}}});
    dialogs.expectError(QString::fromStdString(refused));

    EXPECT_EQ(story(form->sbRestore), (QStringList{"pacing", kVersionQuery, lookup("Nou"), kModelQuery,
                                                   "error: " + QString::fromStdString(refused)}));
    EXPECT_FALSE(server->engine().hasDatabase("Nou"));
}

// ALTER DATABASE takes sp_dboption's place and its handling: the database is restored by then, so
// the success comes first and the error display after it.
TEST_F(RestoreOn2022, AFailedRecoveryModelStillSucceedsAndThenShowsTheError) {
    const std::string refused = "ALTER DATABASE statement failed.";
    server->failStatement({"ALTER DATABASE", 1, {{5069, 16, 1, refused}}});
    dialogs.expectMessage(kRestored);
    dialogs.expectError(QString::fromStdString(refused));

    EXPECT_EQ(story(form->sbRestore),
              upToCreation("Nou", 8) +
                  QStringList({fileList(), restore("Nou"), option("Nou"), "pacing", "message: " + kRestored,
                               "pacing", "error: " + QString::fromStdString(refused)}));
    EXPECT_TRUE(server->engine().hasDatabase("Nou"));
    EXPECT_TRUE(dir.read("backup.ini").contains("DataBases=Contabilitate,Salarii,Nou\r\n"));
}

} // namespace
