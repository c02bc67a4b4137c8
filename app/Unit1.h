#pragma once

// The main window: every control the user works with, and the handlers that hold
// the program's logic. Handlers are defined in the files of their feature (app/,
// ops/, archive/) and connected in ConnectEvents.

#include "app/SettingsFile.h"
#include "ops/Connection.h"
#include "ui/Controls.h"
#if VELKORA_ARCHIVING
#include "archive/TZip.h"
#endif

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

class TForm1 : public QWidget {
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    QComboBox* ComboBox1;
    QLabel* Label1;
    QLabel* Label3;
    QLineEdit* edtCaleBD;
    QLabel* Label4;
    QLineEdit* edtCaleBak;
    DatabaseConnection ADOConnection;
    QLabel* Label5;
    QLineEdit* edtServer;
    QLabel* Label6;
    QLineEdit* edtUser;
    QLabel* Label7;
    QLineEdit* edtParola;
    ui::TSpeedButton* sbCaleBD;
    ui::TSpeedButton* sbCaleBak;
    ui::TSpeedButton* sbRestore;
    ui::TSpeedButton* sbShrink;
    std::unique_ptr<ui::TOpenDialog> od;
    DatabaseQuery ADOQuery{ADOConnection};
    QCheckBox* cbBackUp;
    ui::TSpeedButton* sbBackUp;
    QLabel* Panel1;
    QLabel* Label2;
    ui::TSpeedButton* sbDelete;
    ui::TSpeedButton* sbClose;
    QCheckBox* cbZip;
#if VELKORA_ARCHIVING
    TZip Zip1;
#endif
    ui::TRadioGroup* RadioGroup1;

    void FormCreate(QObject* Sender);
    void sbShrinkClick(QObject* Sender);
    void sbCaleBDClick(QObject* Sender);
    void sbCaleBakClick(QObject* Sender);
    void sbRestoreClick(QObject* Sender);
    void cbBackUpClick(QObject* Sender);
    void sbBackUpClick(QObject* Sender);
    void sbCloseClick(QObject* Sender);
    void sbDeleteClick(QObject* Sender);

    // Writes the folder, the backup file and the remembered database list into
    // the settings and the settings out to backup.ini. Throws ui::Error when the
    // file cannot be written; the settings in memory keep the new values.
    void SaveSettings();

#if VELKORA_ARCHIVING
    // Packs the backup file at edtCaleBak's path into a time-stamped archive beside
    // it and deletes the file once the archive holds it; shows the run's last message.
    void ArchiveStep();
#endif

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend struct TForm1TestAccess;

    void CreateControls();
    void ConnectEvents();
    // Connects a button's click, or a check box's change of state, to a handler,
    // run so that no exception leaves it.
    template <class Button> void OnClick(Button* button, void (TForm1::*handler)(QObject*));
    void OnToggle(QCheckBox* box, void (TForm1::*handler)(QObject*));

    int ConnectToServer(const QString& User, const QString& Parola, const QString& Server);

    SettingsLines Settings;
    QString SettingsPath;
    QString KnownDatabases;
    bool placed_ = false;
};

extern TForm1* Form1;

// The first-run lines of backup.ini, in order.
QStringList DefaultSettingsLines();
