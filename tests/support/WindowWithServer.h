#pragma once

// The real window against the SQL Server emulator on loopback: a temporary
// folder for backup.ini (and the emulator's state), scripted dialogs, and helpers
// to read the statements that reached the server.

#include "app/Unit1.h"
#include "emulator/Emulator.h"
#include "ops/Connection.h"
#include "ops/ConnectionString.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/SharedTestCertificate.h"
#include "tests/support/TestFiles.h"
#include "ui/Application.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QStringList>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>

inline constexpr const char* kAdminLogin = "admin";
// A password that a careless connection string would split into more keys.
inline constexpr const char* kAdminPassword = "p;w 'd\"";

inline QStringList ComboItems(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

class WindowWithServer : public ::testing::Test {
protected:
    TempFolder dir;
    TempFolder state;
    ScriptedDialogs dialogs;
    std::unique_ptr<sqlemu::Emulator> server;
    FormInFolder<TForm1> form;

    virtual void adjust(sqlemu::EmulatorConfig&) {}

    void SetUp() override {
        sqlemu::EmulatorConfig config;
        config.stateDir = state.path().toStdString();
        config.version = sqlemu::ServerVersion::V2005;
        config.logins = {{kAdminLogin, kAdminPassword, sqlemu::Role::Sysadmin}};
        config.databases = {{"Sales", 1}, {"Stocuri", 1}};
        adjust(config);
        UseSharedTestCertificate(config);
        server = std::make_unique<sqlemu::Emulator>(config);
        server->start();
    }

    void TearDown() override {
        form = {};
        server.reset();
    }

    QString serverAddress() const { return QStringLiteral("127.0.0.1,%1").arg(server->port()); }

    // backup.ini with the emulator as Server, then the window created on it.
    void createForm(const QByteArray& extraLines = {}) {
        dir.write("backup.ini", settingsBytes(extraLines));
        form = CreateFormIn<TForm1>(dir.path());
    }
    // Bytes that any save settings changes, even one that changes no value: its
    // lines end in LF alone and the list's key is spelled "Databases", where a save
    // writes CR LF and "DataBases". A test that finds them unchanged knows that
    // nothing was saved.
    QByteArray settingsBytes(const QByteArray& extraLines = {}) const {
        return "CaleFisiereBD=/srv/data/\n"
               "CaleFisierBak=/srv/backups/Sales.bak\n"
               "Databases=Contabilitate,Salarii\n" +
               extraLines + "Server=" + serverAddress().toUtf8() + "\n";
    }
    // What save settings writes from the fixture's file with these three values.
    QByteArray savedBytes(const QByteArray& folder, const QByteArray& backupFile, const QByteArray& list,
                          const QByteArray& extraLines = {}) const {
        QByteArray extra = extraLines;
        extra.replace("\r\n", "\n").replace("\n", "\r\n");
        return "CaleFisiereBD=" + folder + "\r\nCaleFisierBak=" + backupFile + "\r\nDataBases=" + list +
               "\r\n" + extra + "Server=" + serverAddress().toUtf8() + "\r\n";
    }

    void typeLogin(const QString& user, const QString& password) {
        form->edtUser->setText(user);
        form->edtParola->setText(password);
    }

    // Ticks into backup mode with the good login and checks that it got there.
    void intoBackupMode() {
        typeLogin(kAdminLogin, kAdminPassword);
        form->cbBackUp->click();
        ASSERT_TRUE(form->cbBackUp->isChecked());
        ASSERT_TRUE(form->ADOConnection.Connected());
    }

    void pick(const QString& name) {
        const int index = form->ComboBox1->findText(name, Qt::MatchExactly);
        ASSERT_GE(index, 0) << name.toStdString();
        form->ComboBox1->setCurrentIndex(index);
    }

    // Every batch that reached the server, in order.
    QStringList statements() const {
        QStringList texts;
        for (const sqlemu::LoggedBatch& batch : server->statementLog())
            texts << QString::fromStdString(batch.text);
        return texts;
    }
    int count(const QString& statement) const { return statements().count(statement); }

    // A connection of the test's own to the emulator, signed in as the admin.
    std::unique_ptr<ops::DatabaseConnection> adminConnection() const {
        auto connection = std::make_unique<ops::DatabaseConnection>();
        connection->SetConnectionString(
            ops::SqlLoginConnectionString(kAdminLogin, kAdminPassword, serverAddress().toStdString()));
        return connection;
    }

    // What the server answers the statement on a connection of the test's own.
    std::string serverError(const std::string& statement) const {
        try {
            adminConnection()->Execute(statement);
        } catch (const ops::DatabaseError& e) {
            return e.what();
        }
        ADD_FAILURE() << "the server accepted " << statement;
        return {};
    }

    // What a click did, in order: "pacing" at each message pacing; each dialog as
    // "message: TEXT", "confirm: TEXT" or "error: TEXT"; and each batch that reached
    // the server as "sql: TEXT", where it fell between them. After the click the
    // cursor must be back to normal and the connection closed. A pacing hook that
    // the test has set runs on at each pacing point.
    QStringList story(QAbstractButton* button) {
        QStringList events;
        size_t seen = server->statementLog().size();
        auto catchUp = [&] {
            const std::vector<sqlemu::LoggedBatch> log = server->statementLog();
            for (; seen < log.size(); ++seen)
                events << "sql: " + QString::fromStdString(log[seen].text);
        };
        ui::PacingHook previous;
        previous = ui::SetProcessMessagesHook([&] {
            if (previous)
                previous();
            catchUp();
            events << "pacing";
        });
        dialogs.setObserver([&](const ScriptedDialogs::Shown& shown) {
            catchUp();
            static const std::map<ui::DialogKind, QString> kinds = {
                {ui::DialogKind::Message, "message: "},
                {ui::DialogKind::Confirmation, "confirm: "},
                {ui::DialogKind::Error, "error: "}};
            const auto kind = kinds.find(shown.kind);
            events << (kind != kinds.end() ? kind->second : QString("chooser: ")) + shown.text;
        });
        button->click();
        catchUp();
        dialogs.setObserver({});
        ui::SetProcessMessagesHook(previous);
        EXPECT_EQ(ui::ScreenCursor(), ui::crDefault);
        EXPECT_FALSE(form->ADOConnection.Connected());
        return events;
    }
};

// The window signed in and in backup mode, with the statement log cleared and
// backup.ini's bytes as they were before the test's click.
class WindowInBackupMode : public WindowWithServer {
protected:
    QByteArray before;

    void SetUp() override {
        WindowWithServer::SetUp();
        createForm();
        intoBackupMode();
        server->clearStatementLog();
        before = dir.read("backup.ini");
    }
};
