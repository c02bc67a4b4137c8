// The window against a server that does not play fair: a list of databases without end, progress
// messages without end, a database name holding a NUL. Each costs a clear error, never the memory
// or the statement the user meant.

#include "app/Unit1.h"
#include "tests/support/FakeTdsServer.h"
#include "tests/support/HangDetector.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestFiles.h"
#include "ui/Application.h"
#include "ui/Controls.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace {

const QString kTooLarge = QStringLiteral("Raspunsul serverului este mai mare decat accepta Velkora.");
const QString kWrongParameters = QStringLiteral("Parametrii de conectare sunt incorecti.");
const QString kNul = QStringLiteral("Instructiunea contine un caracter NUL.");

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

class HostileServer : public ::testing::Test {
protected:
    TempFolder dir;
    ScriptedDialogs dialogs;
    // What the server answers the list of databases and its version (2005); every other batch
    // gets a plain DONE, or endless progress for a BACKUP when asked.
    std::vector<std::string> names = {"master", "Sales"};
    bool endlessList = false;
    bool endlessProgress = false;
    FakeTdsServer server{[this](const std::string& batch, FakeTdsServer::Reply& reply) {
        if (Contains(batch, "sysdatabases")) {
            reply.Columns({FakeTdsServer::NVarchar("name", 256)});
            for (const std::string& name : names)
                reply.Row({name});
            for (int n = 0; endlessList && reply.Row({"Baza_" + std::to_string(n)}); ++n) {
            }
        } else if (Contains(batch, "SERVERPROPERTY('ProductVersion')")) {
            reply.Columns({FakeTdsServer::NVarchar("", 256)});
            reply.Row({"9.00.5000.00"});
        } else if (Contains(batch, "BACKUP DATABASE") && endlessProgress) {
            while (reply.Info(3211, "10 percent processed.")) {
            }
        }
    }};
    FormInFolder<TForm1> form;

    void SetUp() override {
        dir.write("backup.ini", "CaleFisierBak=/srv/backups/Sales.bak\r\nServer=" +
                                    QByteArray::fromStdString(server.Address()) + "\r\n");
        form = CreateFormIn<TForm1>(dir.path());
        form->edtUser->setText("sa");
        form->edtParola->setText("Parola-7");
    }
    void TearDown() override { form = {}; }

    std::vector<std::string> batchesLike(const char* part) const {
        std::vector<std::string> found;
        for (const std::string& batch : server.Batches())
            if (Contains(batch, part))
                found.push_back(batch);
        return found;
    }
};

// A failed list read, as the mode switch has it, with one difference: the connection is closed,
// since the rest of the reply can only be left unread.
TEST_F(HostileServer, AListWithoutEndIsAFailedListRead) {
    HangDetector watchdog(std::chrono::seconds(120), "the list of a server that never ends it");
    endlessList = true;
    dialogs.expectError(kTooLarge);

    form->cbBackUp->click();

    EXPECT_TRUE(form->cbBackUp->isChecked());
    EXPECT_TRUE(form->sbRestore->isHidden());
    EXPECT_EQ(form->ComboBox1->count(), 0);
    EXPECT_FALSE(form->ADOConnection.Connected());
    EXPECT_EQ(ui::ScreenCursor(), ui::crDefault);
}

// The back-up's percentages are shown as they come and kept nowhere: progress without end ends the
// guarded statement with the error, and nothing is saved.
TEST_F(HostileServer, ProgressWithoutEndEndsTheBackUpWithTheError) {
    HangDetector watchdog(std::chrono::seconds(120), "a back-up whose progress never ends");
    form->cbBackUp->click();
    ASSERT_TRUE(form->ADOConnection.Connected());
    form->ComboBox1->setCurrentIndex(1);
    const QByteArray before = dir.read("backup.ini");
    endlessProgress = true;
    dialogs.expectMessage(kTooLarge);

    form->sbBackUp->click();

    EXPECT_EQ(dialogs.texts(), QStringList{kTooLarge});
    EXPECT_EQ(batchesLike("BACKUP DATABASE").size(), 1u);
    EXPECT_FALSE(form->ADOConnection.Connected());
    EXPECT_EQ(dir.read("backup.ini"), before);
}

TEST_F(HostileServer, ANameHoldingANulIsNeverSent) {
    names = {"master", std::string("Sa\0les", 6)};
    form->cbBackUp->click();
    ASSERT_EQ(form->ComboBox1->count(), 2);
    EXPECT_EQ(form->ComboBox1->itemText(1), QString::fromUtf8("Sa\0les", 6));
    form->ComboBox1->setCurrentIndex(1);
    dialogs.expectMessage(kNul);

    form->sbShrink->click();

    EXPECT_EQ(dialogs.texts(), QStringList{kNul});
    EXPECT_TRUE(batchesLike("DBCC").empty());
}

TEST_F(HostileServer, APasswordHoldingANulNeverSignsIn) {
    form->edtParola->setText(QStringLiteral("Parola") + QChar(u'\0') + QStringLiteral("-7"));
    dialogs.expectMessage(kWrongParameters);

    form->cbBackUp->click();

    EXPECT_FALSE(form->cbBackUp->isChecked());
    EXPECT_EQ(server.Logins(), 0);
}

} // namespace
