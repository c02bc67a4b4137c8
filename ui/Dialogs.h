#pragma once

#include <QString>
#include <optional>

class QWidget;

namespace ui {

// The five kinds of dialog the program shows. Every one of them goes through the
// installed DialogProvider, so tests can replace all of them at once.
enum class DialogKind { Message, Confirmation, Error, FolderBrowser, OpenFile };

// When a confirmation takes Yes: at once, or only once the desktop's double-click
// interval has passed since it appeared, for a question that comes up where
// another one just was, so that one double-click or a doubled Enter cannot answer
// both. No and Esc are taken at once either way.
enum class YesAccepted { AtOnce, AfterDoubleClickInterval };

class DialogProvider {
public:
    virtual ~DialogProvider() = default;

    // The three message kinds show their text as it stands, never as markup; a
    // text too long for the screen scrolls inside a box that fits it.
    //
    // Plain message box: no icon, one "OK" button.
    virtual void showMessage(const QString& caption, const QString& text) = 0;
    // Question icon, "&Yes" (default) and "&No"; true only for Yes. Esc and
    // closing the dialog answer No.
    virtual bool confirm(const QString& caption, const QString& text, YesAccepted yes) = 0;
    // The general error display: stop icon, one OK button. The text arrives
    // finished (the full-stop rule has been applied by ShowException).
    virtual void showError(const QString& caption, const QString& text) = 0;
    // Modal folder browser owned by `owner`, offering folders only and starting
    // on `initialFolder` selected (from the file system's root, nothing
    // preselected, when it is empty). The chosen folder, or nothing when
    // cancelled.
    virtual std::optional<QString> browseForFolder(QWidget* owner, const QString& title,
                                                   const QString& initialFolder) = 0;
    // Modal open dialog: all files, the file need not exist, no overwrite
    // question. Starts in `initialDir` proposing `fileName`; the chosen full
    // path, or nothing when cancelled.
    virtual std::optional<QString> openFile(QWidget* owner, const QString& initialDir,
                                            const QString& fileName) = 0;
};

// The window the Qt dialogs belong to: the main window while it is on the screen.
// Without one, the window active when the dialog comes up.
void SetMainWindow(QWidget* window);
QWidget* MainWindow();

// The provider in use: the Qt dialogs unless another one is installed.
DialogProvider& Dialogs();
// Installs `provider` (not owned) in place of the current one and returns the
// previous; nullptr goes back to the Qt dialogs.
DialogProvider* SetDialogProvider(DialogProvider* provider);

// The Qt implementation, for whoever wants to wrap it.
DialogProvider& QtDialogs();

// The three message kinds. Captions follow the program's rules: the application
// title for the message box and the error display, "Confirm" for confirmations.
void ShowMessage(const QString& text);
// Message pacing, the plain message box, message pacing.
void ShowPacedMessage(const QString& text);
bool ConfirmDialog(const QString& text, YesAccepted yes = YesAccepted::AtOnce);
// The general error display: appends "." when the text is not empty and its
// last character's code is above that of ".". The message is an error's text,
// which holds what came from outside (a server's text, a name, a path): its
// control and format characters are written out, its line breaks kept.
void ShowException(const QString& message);
// How many of the three message kinds have been shown since the program started.
long long MessagesShownCount();
QString ErrorDisplayText(const QString& message);

// The text with every control and format character (Unicode categories Cc and
// Cf: line breaks, bidirectional marks and overrides, zero-width characters, the
// byte-order mark) written as "\u202E", or "\U000E0001" beyond 16 bits, so that a
// name shown in a dialog reads as the characters it holds. A name that holds
// such an escape literally reads the same. A server's or the system's text keeps
// its CR, LF and TAB: they lay out its lines.
enum class LineBreaks { Escaped, Kept };
QString WithInvisibleCharactersEscaped(const QString& text, LineBreaks lineBreaks = LineBreaks::Escaped);

// Runs an event handler so that no exception leaves it: an escaping error goes
// to the general error display. Every Qt connection to a handler uses this.
template <class F> void RunEventHandler(F&& handler) noexcept;
void ShowCurrentException() noexcept;

} // namespace ui

template <class F> void ui::RunEventHandler(F&& handler) noexcept {
    try {
        handler();
    } catch (...) {
        ShowCurrentException();
    }
}
