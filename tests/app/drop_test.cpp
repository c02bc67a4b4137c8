// Drop database: two questions, then the drop of exactly the named database.

#include "tests/app/WindowWithServer.h"

namespace {

QString question(const QString& name) {
    return "Baza de date " + name + " va fi stearsa definitiv!\r\nDoriti sa continuati?";
}
QString dropped(const QString& name) {
    return "Baza de date " + name + " a fost stearsa !";
}

class Drop : public WindowInBackupMode {
protected:
    QStringList deleteClick() { return story(form->sbDelete); }
};

TEST_F(Drop, TwoQuestionsThenTheDropAndTheSettingsRewritten) {
    pick("Sales");
    form->edtCaleBak->setText("/srv/backups/Other.bak");
    dialogs.answerConfirm(true, question("Sales"));
    dialogs.answerConfirm(true, question("Sales"));
    dialogs.expectMessage(dropped("Sales"));

    // No pacing between the two questions.
    EXPECT_EQ(
        deleteClick(),
        (QStringList{"pacing", "confirm: " + question("Sales"), "confirm: " + question("Sales"), "pacing",
                     "sql: DROP DATABASE [Sales]", "pacing", "message: " + dropped("Sales"), "pacing"}));
    EXPECT_FALSE(server->engine().hasDatabase("Sales"));
    EXPECT_TRUE(server->engine().hasDatabase("Stocuri"));
    EXPECT_EQ(dir.read("backup.ini"),
              savedBytes("/srv/data/", "/srv/backups/Other.bak", "Contabilitate,Salarii"));
    // The dropped name stays listed and chosen.
    EXPECT_EQ(form->ComboBox1->currentText(), "Sales");
    EXPECT_TRUE(ComboItems(form->ComboBox1).contains("Sales"));
}

TEST_F(Drop, AnythingButYesTwiceSendsNothingAndSavesNothing) {
    pick("Sales");
    dialogs.answerConfirm(false, question("Sales"));
    EXPECT_EQ(deleteClick(), (QStringList{"pacing", "confirm: " + question("Sales")}));

    dialogs.answerConfirm(true, question("Sales"));
    dialogs.answerConfirm(false, question("Sales"));
    EXPECT_EQ(deleteClick(),
              (QStringList{"pacing", "confirm: " + question("Sales"), "confirm: " + question("Sales")}));

    EXPECT_TRUE(server->engine().hasDatabase("Sales"));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(Drop, WithNoDatabaseChosenNothingIsAsked) {
    dialogs.expectMessage("Alegeti o baza de date.");
    EXPECT_EQ(deleteClick(), (QStringList{"pacing", "message: Alegeti o baza de date.", "pacing"}));
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(Drop, TheSecondDropOfTheSameNameShowsTheServersError) {
    pick("Sales");
    for (int i = 0; i < 2; ++i)
        dialogs.answerConfirm(true, question("Sales"));
    dialogs.expectMessage(dropped("Sales"));
    deleteClick();
    const QByteArray afterFirst = dir.read("backup.ini");
    const QString missing = QString::fromStdString(serverError("DROP DATABASE [Sales]"));
    server->clearStatementLog();
    for (int i = 0; i < 2; ++i)
        dialogs.answerConfirm(true, question("Sales"));
    dialogs.expectMessage(missing);

    EXPECT_EQ(
        deleteClick(),
        (QStringList{"pacing", "confirm: " + question("Sales"), "confirm: " + question("Sales"), "pacing",
                     "sql: DROP DATABASE [Sales]", "pacing", "message: " + missing, "pacing"}));
    EXPECT_EQ(dir.read("backup.ini"), afterFirst);
}

TEST_F(Drop, ANameWithABracketAndBlanksDropsExactlyThatDatabase) {
    server->engine().ensureDatabase("Old ]Sales 2", 1);
    server->engine().ensureDatabase("Old", 1);
    form->cbBackUp->click();
    form->cbBackUp->click();
    server->clearStatementLog();
    pick("Old ]Sales 2");
    for (int i = 0; i < 2; ++i)
        dialogs.answerConfirm(true, question("Old ]Sales 2"));
    dialogs.expectMessage(dropped("Old ]Sales 2"));

    deleteClick();

    EXPECT_EQ(statements(), QStringList{"DROP DATABASE [Old ]]Sales 2]"});
    EXPECT_FALSE(server->engine().hasDatabase("Old ]Sales 2"));
    EXPECT_TRUE(server->engine().hasDatabase("Old"));
    EXPECT_TRUE(server->engine().hasDatabase("Sales"));
}

TEST_F(Drop, ADatabaseInUseIsNotDroppedAndNothingSaved) {
    server->setDatabaseInUse("Sales", true);
    const QString inUse = QString::fromStdString(serverError("DROP DATABASE [Sales]"));
    server->clearStatementLog();
    pick("Sales");
    for (int i = 0; i < 2; ++i)
        dialogs.answerConfirm(true, question("Sales"));
    dialogs.expectMessage(inUse);

    EXPECT_EQ(deleteClick(),
              (QStringList{"pacing", "confirm: " + question("Sales"), "confirm: " + question("Sales"),
                           "pacing", "sql: DROP DATABASE [Sales]", "pacing", "message: " + inUse, "pacing"}));
    EXPECT_TRUE(server->engine().hasDatabase("Sales"));
    EXPECT_EQ(dir.read("backup.ini"), before);
}

} // namespace
