#pragma once

// The real window against the SQL Server emulator on loopback: a temporary
// folder for backup.ini (and the emulator's state), scripted dialogs, and helpers
// to read the statements that reached the server.

#include "app/Unit1.h"
#include "emulator/Emulator.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestFiles.h"
#include "ui/Application.h"
#include "ui/Controls.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <memory>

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
    QByteArray settingsBytes(const QByteArray& extraLines = {}) const {
        return "CaleFisiereBD=/srv/data/\r\n"
               "CaleFisierBak=/srv/backups/Sales.bak\r\n"
               "DataBases=Contabilitate,Salarii\r\n" +
               extraLines + "Server=" + serverAddress().toUtf8() + "\r\n";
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
};
