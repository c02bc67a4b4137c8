// The window against SQL Server 2005 as it encrypts: the login alone inside the old TLS (1.0) that it
// offers, or every packet when it forces encryption. Sign-in, mode switch and an operation go as they
// always do.

#include "tests/app/WindowWithServer.h"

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

} // namespace
