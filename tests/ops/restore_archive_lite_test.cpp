// The plain edition has no archive code: a restore from an archive sends the
// archive's own path to the server, which refuses it as a backup.

#include "tests/support/WindowWithServer.h"
#include "tests/support/ZipReaders.h"

#include <QDir>

namespace {

TEST_F(WindowWithServer, ARestoreFromAnArchiveNamesTheArchiveToTheServer) {
    TempFolder files;
    const QString backup = files.file("Sales.bak");
    const QString zip = files.file("Sales_20240131_142507.zip");
    adminConnection()->Execute(
        ("BACKUP DATABASE [Sales] TO DISK = N'" + backup + "' WITH INIT").toStdString());
    ASSERT_TRUE(RunTool("zip", {"-q", "-j", "-m", zip, backup}).ok);
    ASSERT_TRUE(QDir().mkpath(files.file("data")));
    createForm();
    typeLogin(kAdminLogin, kAdminPassword);
    form->edtCaleBD->setText(files.file("data"));
    form->edtCaleBak->setText(zip);
    form->ComboBox1->setEditText("Nou");
    server->clearStatementLog();
    dialogs.expectError();

    form->sbRestore->click();

    EXPECT_TRUE(statements().contains("RESTORE FILELISTONLY FROM DISK = N'" + zip + "'"))
        << statements().join("\n").toStdString();
    ASSERT_EQ(dialogs.texts().size(), 1u);
    EXPECT_TRUE(dialogs.texts()[0].contains("is incorrectly formed")) << dialogs.texts()[0].toStdString();
    EXPECT_EQ(files.entries(), (QStringList{"Sales_20240131_142507.zip", "data"}));
}

} // namespace
