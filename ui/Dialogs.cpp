#include "ui/Dialogs.h"

#include "ui/Application.h"
#include "ui/Error.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace ui {
namespace {

class QtDialogProvider final : public DialogProvider {
public:
    void showMessage(const QString& caption, const QString& text) override {
        QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, QApplication::activeWindow());
        box.exec();
    }

    bool confirm(const QString& caption, const QString& text) override {
        QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::NoButton,
                        QApplication::activeWindow());
        QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
        QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
        box.setDefaultButton(yes);
        box.setEscapeButton(no);
        box.exec();
        return box.clickedButton() == yes;
    }

    void showError(const QString& caption, const QString& text) override {
        QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, QApplication::activeWindow());
        box.exec();
    }

    std::optional<QString> browseForFolder(QWidget* owner, const QString& title,
                                           const QString& initialFolder) override {
        // With nothing to select, the browser starts from the top of the file
        // system, never from the working folder.
        QFileDialog dialog(owner, title, initialFolder.isEmpty() ? QDir::rootPath() : initialFolder);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setOption(QFileDialog::DontResolveSymlinks, true);
        if (!initialFolder.isEmpty())
            dialog.selectFile(initialFolder);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().constFirst();
    }

    std::optional<QString> openFile(QWidget* owner, const QString& initialDir,
                                    const QString& fileName) override {
        QFileDialog dialog(owner, QString(), initialDir);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        if (!fileName.isEmpty())
            dialog.selectFile(fileName);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().constFirst();
    }
};

DialogProvider* installed = nullptr;

} // namespace

DialogProvider& QtDialogs() {
    static QtDialogProvider provider;
    return provider;
}

DialogProvider& Dialogs() {
    return installed ? *installed : QtDialogs();
}

DialogProvider* SetDialogProvider(DialogProvider* provider) {
    DialogProvider* previous = installed;
    installed = provider;
    return previous;
}

void ShowMessage(const QString& text) {
    Dialogs().showMessage(ApplicationTitle(), text);
}

bool ConfirmDialog(const QString& text) {
    return Dialogs().confirm(QStringLiteral("Confirm"), text);
}

QString ErrorDisplayText(const QString& message) {
    if (!message.isEmpty() && message.back() > QChar(u'.'))
        return message + u'.';
    return message;
}

void ShowException(const QString& message) {
    Dialogs().showError(ApplicationTitle(), ErrorDisplayText(message));
}

void ShowCurrentException() noexcept {
    try {
        ShowException(CurrentExceptionMessage());
    } catch (...) {
        // The error display itself failed (out of memory, say); there is no
        // one left to tell, and the event loop must go on.
    }
}

} // namespace ui
