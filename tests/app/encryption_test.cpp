// The window against SQL Server 2005 as it encrypts: the login alone inside the old TLS (1.0) that it
// offers, or every packet when it forces encryption. Sign-in, mode switch and an operation go as they
// always do.

#include "tests/support/WindowWithServer.h"

#include "tests/support/RecordingRelay.h"
#include "tests/support/TestKdc.h"

#include <algorithm>

namespace {

const QString kWrongParameters = QStringLiteral("Parametrii de conectare sunt incorecti.");
const QString kQuestion =
    QStringLiteral("Baza de date Sales va fi stearsa definitiv!\r\nDoriti sa continuati?");
const QString kDropped = QStringLiteral("Baza de date Sales a fost stearsa !");

struct EncryptionCase {
    const char* name;
    bool forced;
};

void PrintTo(const EncryptionCase& c, std::ostream* os) {
    *os << c.name;
}

class EncryptingServer : public WindowWithServer, public ::testing::WithParamInterface<EncryptionCase> {
protected:
    void adjust(sqlemu::EmulatorConfig& config) override { config.forceEncryption = GetParam().forced; }
};

TEST_P(EncryptingServer, SignInModeSwitchAndDropRunUnchanged) {
    createForm();
    typeLogin(kAdminLogin, "wrong");
    dialogs.expectMessage(kWrongParameters);
    EXPECT_EQ(story(form->cbBackUp), (QStringList{"pacing", "message: " + kWrongParameters, "pacing"}));

    intoBackupMode();
    EXPECT_EQ(ComboItems(form->ComboBox1),
              (QStringList{"master", "tempdb", "model", "msdb", "Sales", "Stocuri"}));
    EXPECT_EQ(statements(), QStringList{"SELECT * FROM sysdatabases"});

    server->clearStatementLog();
    pick("Sales");
    dialogs.answerConfirm(true, kQuestion);
    dialogs.answerConfirm(true, kQuestion);
    dialogs.expectMessage(kDropped);
    EXPECT_EQ(story(form->sbDelete),
              (QStringList{"pacing", "confirm: " + kQuestion, "confirm: " + kQuestion, "pacing",
                           "sql: DROP DATABASE [Sales]", "pacing", "message: " + kDropped, "pacing"}));
    EXPECT_FALSE(server->engine().hasDatabase("Sales"));
}

INSTANTIATE_TEST_SUITE_P(Servers, EncryptingServer,
                         ::testing::Values(EncryptionCase{"OldTlsForTheLogin", false},
                                           EncryptionCase{"ForcingEncryption", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Between the window and the 2005 a relay that tells each side the other cannot encrypt. The user
// has a Kerberos ticket that the server accepts, so that the restore's Windows sign-in would go
// through too, were it let.
class StrippingRelay : public WindowWithServer {
protected:
    TestKdc& kdc = TestKdc::shared();
    std::unique_ptr<RecordingRelay> relay;

    static void SetUpTestSuite() { TestKdc::shared().addUser("ana"); }
    void adjust(sqlemu::EmulatorConfig& config) override {
        config.keytab = kdc.keytab();
        config.windowsLogins = {{"VELKORA\\ana", sqlemu::Role::Sysadmin}};
    }
    void SetUp() override {
        WindowWithServer::SetUp();
        relay = std::make_unique<RecordingRelay>(server->port());
        relay->RewritePreloginEncryption(true, true, 2);
        kdc.addService("127.0.0.1", relay->port());
        kdc.kinit("ana");
    }
    void TearDown() override {
        WindowWithServer::TearDown();
        relay.reset();
    }

    void createFormThroughTheRelay(const QByteArray& extraLines = {}) {
        createForm(extraLines);
        form->edtServer->setText(QStringLiteral("127.0.0.1,%1").arg(relay->port()));
    }
    // The user name as LOGIN7 carries it, in UTF-16: seen on the wire only in a plain login.
    bool loginReadableOnTheWire() const {
        std::vector<uint8_t> user;
        for (const char c : std::string(kAdminLogin))
            user.insert(user.end(), {static_cast<uint8_t>(c), 0});
        const std::vector<uint8_t> sent = relay->FromClient();
        return std::search(sent.begin(), sent.end(), user.begin(), user.end()) != sent.end();
    }
};

TEST_F(StrippingRelay, With2005ChosenTheModeSwitchSignsInOnlyWithEncryption) {
    createFormThroughTheRelay("TipServer=2005\r\n");
    ASSERT_EQ(form->RadioGroup1->ItemIndex(), 1);
    typeLogin(kAdminLogin, kAdminPassword);
    dialogs.expectMessage(kWrongParameters);
    form->cbBackUp->click();

    EXPECT_FALSE(form->cbBackUp->isChecked());
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_FALSE(loginReadableOnTheWire());
}

// The SQL login, then the Windows sign-in: neither goes through, and the lookup's own opening raises
// the error. Paths in Windows form are not looked for on this machine.
TEST_F(StrippingRelay, With2005ChosenNeitherOfTheRestoresSignInsGoesThrough) {
    createFormThroughTheRelay("TipServer=2005\r\n");
    typeLogin(kAdminLogin, kAdminPassword);
    form->edtCaleBD->setText("D:\\MSSQL\\DATA");
    form->edtCaleBak->setText("D:\\KIT\\Sales.bak");
    form->ComboBox1->setEditText("Sales");
    dialogs.expectError();
    form->sbRestore->click();

    EXPECT_EQ(dialogs.texts().size(), 1);
    EXPECT_TRUE(statements().isEmpty());
    EXPECT_FALSE(loginReadableOnTheWire());
}

TEST_F(StrippingRelay, With2000ChosenTheLoginGoesAsToA2000WithoutACertificate) {
    createFormThroughTheRelay();
    ASSERT_EQ(form->RadioGroup1->ItemIndex(), 0);
    intoBackupMode();
    EXPECT_EQ(statements(), QStringList{"SELECT * FROM sysdatabases"});
    EXPECT_TRUE(loginReadableOnTheWire());
}

} // namespace
