#pragma once

// The main window: every control the user works with, and the handlers that hold
// the program's logic. Handlers are defined in the files of their feature (app/,
// app/operations/ for the operations) and connected in ConnectEvents.

#include "app/RunCaption.h"
#include "app/SettingsFile.h"
#include "ops/Connection.h"
#include "ui/BlockingCall.h"
#include "ui/Controls.h"
#include "ui/InputHold.h"
#if VELKORA_ARCHIVING
#include "archive/TZip.h"
#endif

#include <atomic>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace archive {
class UnpackedBackup;
}
namespace operations {
class OperationRun;
}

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
    ops::DatabaseConnection ADOConnection;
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
    ops::DatabaseQuery ADOQuery{ADOConnection};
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

    void FormCreate(QObject* Sender);     // app/Settings.cpp
    void sbShrinkClick(QObject* Sender);  // app/operations/Shrink.cpp
    void sbCaleBDClick(QObject* Sender);  // app/FileChoosers.cpp
    void sbCaleBakClick(QObject* Sender); // app/FileChoosers.cpp
    void sbRestoreClick(QObject* Sender); // app/operations/Restore.cpp
    void cbBackUpClick(QObject* Sender);  // app/ModeSwitch.cpp
    void sbBackUpClick(QObject* Sender);  // app/operations/Backup.cpp
    void sbCloseClick(QObject* Sender);   // app/Unit1.cpp
    void sbDeleteClick(QObject* Sender);  // app/operations/Drop.cpp

    // Writes the folder, the backup file and the remembered database list into
    // the settings and the settings out to backup.ini. Throws ui::Error when the
    // file cannot be written; the settings in memory keep the new values.
    void SaveSettings(); // app/Settings.cpp

#if VELKORA_ARCHIVING
    // Packs the backup file that the back-up wrote into a time-stamped archive beside
    // it and deletes the file once the archive holds it; shows the run's last message.
    void ArchiveStep(const QString& backupPath); // app/operations/ArchiveStep.cpp
    // For a restore whose backup file is a ZIP archive of this machine: its one
    // entry unpacked beside it, the caption showing "Unzip NN%"; none for any
    // other file. An archive that cannot be unpacked ends the run with its error
    // shown, and a close request meanwhile ends it at once.
    std::unique_ptr<archive::UnpackedBackup>
    UnpackBackupForRestore(operations::OperationRun& run); // app/operations/RestoreFromArchive.cpp
#endif

    // What the caption tells while the window waits.
    RunCaption& Caption(); // app/RunCaption.cpp
    // Runs `call` as a blocking call that the caption tells of as `activity`
    // (nothing when it is empty), starting at `percent` when one is given.
    void RunCaptionedCall(const QString& activity, const std::function<void()>& call,
                          ui::InputDuringCall input = ui::InputDuringCall::Waits,
                          std::optional<int> percent = std::nullopt); // app/RunCaption.cpp

    // For a run or the mode switch: what is typed, pasted or dropped into the
    // name box and the five edit boxes is held and delivered once it ends; clicks
    // and keys on every other control (the mode box, Zip, the server version,
    // the choosers, the operation buttons) are dropped; Close is taken, and its
    // close request waits for the handler's end.
    ui::InputHold HoldRunInput(); // app/Unit1.cpp

protected:
    void showEvent(QShowEvent* event) override;
    // A close request while a handler runs waits for the handler's end; during a
    // sign-in or a statement that only reads, it ends the run there, and the program.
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
    void ConnectProgress(); // app/RunCaption.cpp

    // The sign-in of the mode switch and of a restore: the SQL login, and then, when
    // the fallback asks for it, the Windows account. Returns 0 once signed in, -1 when
    // not; a close of the window while it waits throws ops::CallAbandoned.
    enum class SignInFallback { None, WindowsAccount };
    int ConnectToServer(const QString& User, const QString& Parola, const QString& Server,
                        SignInFallback fallback = SignInFallback::None); // app/ModeSwitch.cpp
    // Whether "2005" is the server version chosen (the other is 2000; one always is).
    bool Is2005Chosen() const; // app/ModeSwitch.cpp

    SettingsLines Settings;
    QString SettingsPath;
    QString KnownDatabases;
    bool placed_ = false;

    int handlersRunning_ = 0;
    bool closeHeld_ = false;

    // Whether a wait that sends nothing to act on runs now (a sign-in, a statement that only
    // reads, a restore's extraction), and whether the handler running now has sent a statement
    // that may write.
    bool closeEndsTheWait_ = false;
    bool writeSent_ = false;

    RunCaption runCaption_{*this};
#if VELKORA_ARCHIVING
    // The size of the file the archive step packs, and the last percentage of
    // it reported; the second is the archive thread's while it runs.
    uint64_t archiveBytes_ = 0;
    int archivePercent_ = -1;
    // Whether a close request has given up a restore's extraction.
    std::atomic<bool> unzipGivenUp_{false};
#endif
};

extern TForm1* Form1;

// The first-run lines of backup.ini, in order.
QStringList DefaultSettingsLines();
