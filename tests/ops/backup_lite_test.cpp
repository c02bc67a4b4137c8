// Back-up of the plain edition: the Zip box, ticked from the settings, changes nothing.

#include "emulator/engine/BackupFile.h"
#include "tests/support/WindowWithServer.h"

namespace {

class LiteBackUp : public WindowWithServer {};

TEST_F(LiteBackUp, WithZipTickedItEndsWithTheSuccessMessageAndTheFileInPlace) {
    TempFolder backups;
    createForm("Zip=1\r\n");
    ASSERT_TRUE(form->cbZip->isChecked());
    intoBackupMode();
    pick("Sales");
    form->edtCaleBak->setText(backups.file("Sales.bak"));
    dialogs.expectMessage("Backup-ul a fost realizat cu succes.");

    form->sbBackUp->click();

    EXPECT_EQ(dialogs.texts(), QStringList{"Backup-ul a fost realizat cu succes."});
    EXPECT_EQ(backups.entries(), QStringList{"Sales.bak"});
    const sqlemu::BackupListing listing =
        sqlemu::listBackupSets(QFile::encodeName(backups.file("Sales.bak")).toStdString());
    ASSERT_EQ(listing.sets.size(), 1u);
    EXPECT_EQ(listing.sets[0].setName, "Sales backup");
}

} // namespace
