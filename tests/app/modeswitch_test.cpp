// Switching between restore mode and backup mode, with the sign-in of the switch.

#include "tests/support/WindowWithServer.h"

#include "tests/support/HangDetector.h"
#include "tests/support/TestKdc.h"

#include <QColor>

namespace {

const QString kSelectAll = QStringLiteral("SELECT * FROM sysdatabases");
const QString kWrongParameters = QStringLiteral("Parametrii de conectare sunt incorecti.");
const QStringList kRemembered = {"Contabilitate", "Salarii"};
const QStringList kServerList = {"master", "tempdb", "model", "msdb", "Sales", "Stocuri"};

void expectRestoreMode(TForm1& f) {
    EXPECT_FALSE(f.cbBackUp->isChecked());
    EXPECT_FALSE(f.sbRestore->isHidden());
    EXPECT_TRUE(f.sbBackUp->isHidden());
    EXPECT_FALSE(f.sbShrink->isEnabled());
    EXPECT_FALSE(f.sbDelete->isEnabled());
    EXPECT_FALSE(f.cbZip->isEnabled());
    EXPECT_TRUE(f.sbCaleBD->isEnabled());
    EXPECT_TRUE(f.edtCaleBD->isEnabled());
    EXPECT_EQ(ui::ControlColor(f.edtCaleBD), ui::clWindow());
    EXPECT_EQ(ui::ComboBoxStyle(f.ComboBox1), ui::ComboStyle::csDropDown);
    EXPECT_EQ(ComboItems(f.ComboBox1), kRemembered);
}

void expectBackupMode(TForm1& f) {
    EXPECT_TRUE(f.cbBackUp->isChecked());
    EXPECT_TRUE(f.sbRestore->isHidden());
    EXPECT_FALSE(f.sbBackUp->isHidden());
    EXPECT_TRUE(f.sbShrink->isEnabled());
    EXPECT_TRUE(f.sbDelete->isEnabled());
    EXPECT_TRUE(f.cbZip->isEnabled());
    EXPECT_FALSE(f.sbCaleBD->isEnabled());
    EXPECT_FALSE(f.edtCaleBD->isEnabled());
    EXPECT_EQ(ui::ControlColor(f.edtCaleBD), QColor(238, 238, 238));
    EXPECT_EQ(ui::ComboBoxStyle(f.ComboBox1), ui::ComboStyle::csDropDownList);
}

class ModeSwitch : public WindowWithServer {};

// SQL Server 2000 speaks TDS 7.1 only, and some of its builds keep the socket
// open after refusing a login.
class ModeSwitch2000 : public WindowWithServer {
protected:
    void adjust(sqlemu::EmulatorConfig& config) override { config.version = sqlemu::ServerVersion::V2000; }
};

TEST_F(ModeSwitch2000, ARefusedLoginThatKeepsItsSocketEndsAtOnce) {
    server->keepRefusedLoginsOpen(true);
    createForm();
    HangDetector watchdog(std::chrono::seconds(10), "the sign-in of a refused login");
    for (const char* password : {"wrong", kAdminPassword}) {
        server->refuseLogins(password == kAdminPassword);
        typeLogin(kAdminLogin, password);
        dialogs.expectMessage(kWrongParameters);
        form->cbBackUp->click();
        expectRestoreMode(*form);
    }
    EXPECT_EQ(dialogs.texts(), (QStringList{kWrongParameters, kWrongParameters}));

    // The version both servers speak still signs in and lists the databases.
    server->refuseLogins(false);
    intoBackupMode();
    expectBackupMode(*form);
    EXPECT_EQ(ComboItems(form->ComboBox1), kServerList);
}

TEST_F(ModeSwitch, WrongPasswordSaysSoOnceAndStaysInRestoreMode) {
    createForm();
    form->ComboBox1->setEditText("Typed");
    typeLogin(kAdminLogin, "wrong");
    dialogs.expectMessage(kWrongParameters);

    form->cbBackUp->click();

    EXPECT_EQ(dialogs.texts(), QStringList{kWrongParameters});
    EXPECT_EQ(dialogs.shown().at(0).caption, ui::ApplicationTitle());
    expectRestoreMode(*form);
    EXPECT_EQ(form->ComboBox1->currentText(), "Typed");
    EXPECT_FALSE(form->ADOConnection.Connected());
    EXPECT_TRUE(statements().isEmpty());
}

TEST_F(ModeSwitch, TheFailureMessageIsPacedOnBothSidesAndTheUntickFollows) {
    createForm();
    typeLogin(kAdminLogin, "wrong");
    dialogs.expectMessage(kWrongParameters);
    std::vector<bool> tickedAtPacing;
    ui::PacingHook previous =
        ui::SetProcessMessagesHook([&] { tickedAtPacing.push_back(form->cbBackUp->isChecked()); });

    EXPECT_EQ(story(form->cbBackUp), (QStringList{"pacing", "message: " + kWrongParameters, "pacing"}));
    ui::SetProcessMessagesHook(previous);
    EXPECT_EQ(tickedAtPacing, (std::vector<bool>{true, true}));
    expectRestoreMode(*form);
}

TEST_F(ModeSwitch, UnreachableServerGivesTheSameMessage) {
    dir.write("backup.ini", "Server=127.0.0.1,1\r\n");
    form = CreateFormIn<TForm1>(dir.path());
    typeLogin(kAdminLogin, kAdminPassword);
    dialogs.expectMessage(kWrongParameters);

    form->cbBackUp->click();

    EXPECT_FALSE(form->cbBackUp->isChecked());
    EXPECT_FALSE(form->sbRestore->isHidden());
}

TEST_F(ModeSwitch, TickListsTheServersDatabasesInOrderWithNoneChosen) {
    createForm();
    form->ComboBox1->setEditText("Typed");
    intoBackupMode();

    expectBackupMode(*form);
    EXPECT_EQ(ComboItems(form->ComboBox1), kServerList);
    EXPECT_EQ(form->ComboBox1->currentIndex(), -1);
    EXPECT_EQ(form->ComboBox1->currentText(), "");
    EXPECT_EQ(statements(), QStringList{kSelectAll});
    EXPECT_TRUE(dialogs.shown().empty());
    // The sign-in's string carries the typed values, the password's ";" and quotes inside one value.
    EXPECT_NE(form->ADOConnection.ConnectionString().find("Initial Catalog=master"), std::string::npos);
}

TEST_F(ModeSwitch, UntickBringsBackTheRememberedListAndKeepsTheConnection) {
    createForm();
    intoBackupMode();
    pick("Sales");

    form->cbBackUp->click();

    expectRestoreMode(*form);
    EXPECT_EQ(form->ComboBox1->currentText(), "");
    EXPECT_TRUE(form->ADOConnection.Connected());
    form->ComboBox1->setEditText("New name");
    EXPECT_EQ(form->ComboBox1->currentText(), "New name");
}

TEST_F(ModeSwitch, TickingAgainSignsInAnewAndReplacesTheList) {
    createForm();
    intoBackupMode();
    form->cbBackUp->click();
    server->engine().ensureDatabase("Facturare", 1);
    // A sign-in that fails now proves that the second tick signs in again.
    typeLogin(kAdminLogin, "changed");
    dialogs.expectMessage(kWrongParameters);
    form->cbBackUp->click();
    expectRestoreMode(*form);

    typeLogin(kAdminLogin, kAdminPassword);
    form->cbBackUp->click();

    expectBackupMode(*form);
    EXPECT_EQ(ComboItems(form->ComboBox1), kServerList + QStringList{"Facturare"});
    EXPECT_EQ(count(kSelectAll), 2);
}

TEST_F(ModeSwitch, ZipKeepsItsTickAcrossBothSwitches) {
    createForm("Zip=1\r\n");
    ASSERT_TRUE(form->cbZip->isChecked());
    EXPECT_FALSE(form->cbZip->isEnabled());

    intoBackupMode();
    EXPECT_TRUE(form->cbZip->isChecked());
    EXPECT_TRUE(form->cbZip->isEnabled());

    form->cbBackUp->click();
    EXPECT_TRUE(form->cbZip->isChecked());
    EXPECT_FALSE(form->cbZip->isEnabled());
}

TEST_F(ModeSwitch, AnErrorWhileListingGoesToTheErrorDisplayAndLeavesBackupMode) {
    createForm();
    server->failStatement(
        {"sysdatabases", 1, {{229, 14, 5, "SELECT permission denied on object 'sysdatabases'."}}});
    dialogs.expectError("SELECT permission denied on object 'sysdatabases'.");
    typeLogin(kAdminLogin, kAdminPassword);

    form->cbBackUp->click();

    expectBackupMode(*form);
    EXPECT_TRUE(ComboItems(form->ComboBox1).isEmpty());
    EXPECT_TRUE(form->ADOConnection.Connected());
}

TEST_F(ModeSwitch, StartUpWithBackupOneAndARefusingServerOpensInRestoreMode) {
    // Nothing is asked before the window is shown: the sign-in runs with an empty user name.
    dialogs.expectMessage(kWrongParameters);
    createForm("Backup=1\r\n");

    EXPECT_EQ(dialogs.texts(), QStringList{kWrongParameters});
    EXPECT_FALSE(form->isVisible());
    expectRestoreMode(*form);
    EXPECT_TRUE(statements().isEmpty());
}

// The switch signs in with the SQL login alone: a Kerberos ticket that the
// server accepts for the Windows sign-in changes nothing.
class ModeSwitchWithATicket : public WindowWithServer {
protected:
    TestKdc& kdc = TestKdc::shared();

    static void SetUpTestSuite() { TestKdc::shared().addUser("ana"); }
    void adjust(sqlemu::EmulatorConfig& config) override {
        config.keytab = kdc.keytab();
        config.windowsLogins = {{"VELKORA\\ana", sqlemu::Role::Sysadmin}};
    }
    void SetUp() override {
        WindowWithServer::SetUp();
        kdc.addService("127.0.0.1", server->port());
        kdc.kinit("ana");
    }
};

TEST_F(ModeSwitchWithATicket, NeverSignsInWithKerberos) {
    // The start-up's tick, with the empty user name and password it always has.
    dialogs.expectMessage(kWrongParameters);
    createForm("Backup=1\r\n");
    expectRestoreMode(*form);

    for (const char* user : {"", "VELKORA\\ana", "ana@VELKORA.TEST"}) {
        SCOPED_TRACE(user);
        typeLogin(user, "");
        dialogs.expectMessage(kWrongParameters);
        form->cbBackUp->click();
        expectRestoreMode(*form);
    }
    EXPECT_TRUE(statements().isEmpty());

    // The same ticket signs in through the Windows sign-in string.
    ops::DatabaseConnection windows;
    windows.SetConnectionString(ops::WindowsSignInConnectionString(serverAddress().toStdString()));
    EXPECT_NO_THROW(windows.Open());
}

} // namespace
