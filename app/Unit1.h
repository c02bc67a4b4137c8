#pragma once

// The main window: every control the user works with, and the handlers that hold
// the program's logic. Handlers are defined in the files of their feature (app/,
// ops/, archive/) and connected in ConnectEvents.

#include "app/SettingsFile.h"
#include "ops/Connection.h"
#include "ui/BlockingCall.h"
#include "ui/Controls.h"
#if VELKORA_ARCHIVING
#include "archive/TZip.h"
#endif

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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

    // The caption tells what the window waits for, and only while it waits: a
    // statement of a run, in the run's word (`activity`, its button's text, from
    // BeginRunCaption to EndRunCaption), the archive step ("Zip") or a sign-in
    // ("Conectare"). From the call's second second on it is the edition's
    // caption, "  -  ", that word and how far the call has got: a percentage
    // when one is known, else the minutes and seconds since the call began.
    // Once it has told of a run, with no message or question since, it tells a
    // call's percentage from the call's start. Beside the run's questions and
    // messages, and between runs, the caption is the edition's own.
    void BeginRunCaption(const QString& activity);
    void EndRunCaption();
    // Runs `call` as a blocking call that the caption tells of as `activity`
    // (nothing when it is empty), starting at `percent` when one is given.
    void RunCaptionedCall(const QString& activity, const std::function<void()>& call,
                          ui::InputDuringCall input = ui::InputDuringCall::Waits,
                          std::optional<int> percent = std::nullopt);
    // A percentage of the work of the call under way.
    void ShowCallProgress(int percent);

protected:
    void showEvent(QShowEvent* event) override;
    // A close request while a handler runs waits for the handler's end; during a
    // sign-in that waits for the server, it ends the run there, and the program.
    void closeEvent(QCloseEvent* event) override;

private:
    friend struct TForm1TestAccess;

    void CreateControls();
    void ConnectEvents();
    // Connects a button's click, or a check box's change of state, to a handler,
    // run so that no exception leaves it.
    template <class Button> void OnClick(Button* button, void (TForm1::*handler)(QObject*));
    void OnToggle(QCheckBox* box, void (TForm1::*handler)(QObject*));
    template <class Handler> void RunHandler(Handler&& handler);
    // The connection's statements and the archive step keep the window alive
    // while they run, and report their progress to the caption.
    void ConnectProgress();
    void BeginCallCaption(const QString& activity);
    void EndCallCaption();
    void ShowCallCaption();

    int ConnectToServer(const QString& User, const QString& Parola, const QString& Server);

    SettingsLines Settings;
    QString SettingsPath;
    QString KnownDatabases;
    bool placed_ = false;

    int handlersRunning_ = 0;
    bool closeHeld_ = false;

    // Whether a sign-in waits for the server now.
    bool signInWaiting_ = false;

    QString runActivity_;
    // Whether the caption has told of a call of the run, and how many messages
    // had been shown when it last did.
    bool runToldOf_ = false;
    long long messagesWhenToldOf_ = 0;
    QTimer callCaptionClock_;
    QElapsedTimer callStarted_;
    QString callActivity_;
    std::optional<int> callPercent_;
    bool callCaptionShown_ = false;
    bool callPercentAtOnce_ = false;
#if VELKORA_ARCHIVING
    // The size of the file the archive step packs, and the last percentage of
    // it reported; the second is the archive thread's while it runs.
    uint64_t archiveBytes_ = 0;
    int archivePercent_ = -1;
#endif
};

extern TForm1* Form1;

// The first-run lines of backup.ini, in order.
QStringList DefaultSettingsLines();
