// The plain edition's one difference in the restore: a database it creates for
// "2005" starts with a data file of 3 MB.

#include "tests/support/WindowWithServer.h"

#include <QDir>
#include <QFileInfo>

namespace {

class LiteRestore : public WindowWithServer {};

TEST_F(LiteRestore, ACreatedDatabaseFor2005GetsThreeMegabytes) {
    TempFolder files;
    const QString data = files.file("data");
    ASSERT_TRUE(QDir().mkpath(data));
    const QString backup = files.file("Sales.bak");
    adminConnection()->Execute(
        ("BACKUP DATABASE [Sales] TO DISK = N'" + backup + "' WITH INIT").toStdString());
    createForm();
    form->edtCaleBD->setText(data);
    form->edtCaleBak->setText(backup);
    form->RadioGroup1->SetItemIndex(1);
    typeLogin(kAdminLogin, kAdminPassword);
    form->ComboBox1->setEditText("Nou");
    // The restore fails, so the created files keep the sizes they were created with.
    server->failStatement({"RESTORE DATABASE", 1, {{3101, 16, 1, "In use."}}});
    dialogs.expectMessage("In use.");
    server->clearStatementLog();

    story(form->sbRestore);

    const QString create =
        "CREATE DATABASE [Nou] ON (NAME = [Nou_DATA], FILENAME = N'" + data +
        "/Nou_DATA.MDF', SIZE = 3, FILEGROWTH = 10%) LOG ON (NAME = N'Nou_LOG', FILENAME = N'" + data +
        "/Nou_LOG.LDF', SIZE = 1, FILEGROWTH = 10%)";
    EXPECT_EQ(count(create), 1) << statements().join("\n").toStdString();
    EXPECT_EQ(QFileInfo(data + "/Nou_DATA.MDF").size(), qint64{3} << 20);
    EXPECT_EQ(QFileInfo(data + "/Nou_LOG.LDF").size(), qint64{1} << 20);
}

} // namespace
