// The restore against every server version, archiving edition: a database it
// creates for "2005" starts with a data file of 5 MB unless model is larger.

constexpr int kSizeFor2005 = 5;

#include "tests/ops/RestoreOnEveryVersion.h"

namespace {

// A backup made on a later release, as the user sees it. 2000 and 2005 cannot read its media at
// all: the file list fails, in the error display. From 2012 on the file list reads, and the server
// refuses the check over an existing database, or the restore into a new name, in a message box.
// An existing database is untouched either way; a new name's database, created before the file
// list, stays there empty, as after any failure from then on.
class RestoreABackupOfALaterRelease : public RestoreOnAVersion,
                                      public ::testing::WithParamInterface<sqlemu::ServerVersion> {
protected:
    TempFolder laterState;

    void SetUp() override {
        version = GetParam();
        start();
        sqlemu::EmulatorConfig config;
        config.stateDir = laterState.path().toStdString();
        config.version = sqlemu::ServerVersion::V2022;
        config.logins = {{kAdminLogin, kAdminPassword, sqlemu::Role::Sysadmin}};
        config.databases = {{"Sales", 1}};
        sqlemu::Emulator later(config);
        later.start();
        backup = files.file("Later.bak");
        ops::DatabaseConnection connection;
        connection.SetConnectionString(ops::SqlLoginConnectionString(
            kAdminLogin, kAdminPassword, "127.0.0.1," + std::to_string(later.port())));
        connection.Execute(("BACKUP DATABASE [Sales] TO DISK = N'" + backup + "' WITH INIT").toStdString());
        form->edtCaleBak->setText(backup);
    }
};

INSTANTIATE_TEST_SUITE_P(Versions, RestoreABackupOfALaterRelease,
                         ::testing::Values(sqlemu::ServerVersion::V2005, sqlemu::ServerVersion::V2016),
                         [](const auto& info) { return VersionName(info.param).toStdString(); });

TEST_P(RestoreABackupOfALaterRelease, IsRefusedAtTheStepTheServerRefusesIt) {
    const bool readable = Later(version);
    const QString unreadable =
        ui::ErrorDisplayText("The media family on device '" + backup +
                             "' is incorrectly formed. SQL Server cannot process this media family.");
    const QString refused = QStringLiteral(
        "The database was backed up on a server running version 16.00.1000. That version is incompatible "
        "with this server, which is running version 13.00.1601. Either restore the database on a server "
        "that supports the backup, or use a backup that is compatible with this server.");
    const QByteArray before = dir.read("backup.ini");
    const int chosen = form->RadioGroup1->ItemIndex() == 0 ? 1 : kSizeFor2005;
    const int dataSize = readable ? std::max(chosen, ModelMegabytes(version)) : chosen;

    form->ComboBox1->setEditText("Nou");
    if (readable)
        dialogs.expectMessage(refused);
    else
        dialogs.expectError(unreadable);
    EXPECT_EQ(story(form->sbRestore),
              upToCreation("Nou", dataSize) + (readable ? QStringList{fileList(), restore("Nou"), "pacing",
                                                                      "message: " + refused, "pacing"}
                                                        : QStringList{fileList(), "error: " + unreadable}));
    EXPECT_TRUE(server->engine().hasDatabase("Nou"));

    form->ComboBox1->setEditText("Sales");
    dialogs.answerConfirm(true, kOverwrite);
    if (readable)
        dialogs.expectMessage(refused);
    else
        dialogs.expectError(unreadable);
    EXPECT_EQ(story(form->sbRestore),
              QStringList({"pacing", kVersionQuery, lookup("Sales"), "pacing", "confirm: " + kOverwrite,
                           "pacing", fileList()}) +
                  (readable ? QStringList{verify(), "pacing", "message: " + refused, "pacing"}
                            : QStringList{"error: " + unreadable}));
    EXPECT_NO_THROW(adminConnection()->Execute("USE [Sales] USE [master]"));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

} // namespace
