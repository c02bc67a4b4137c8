#include "ui/Dialogs.h"

#include "ui/Application.h"
#include "ui/Error.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleHints>
#include <algorithm>
#include <optional>

namespace ui {
namespace {

// A message box that shows its text as it stands: a name, a path or a server's
// error that holds a tag is not markup. A text too long for the screen (a server
// error of thousands of lines) would make the box taller than the screen, its
// buttons out of reach: then only the text scrolls, in a box that fits.
class PlainMessageBox final : public QMessageBox {
public:
    PlainMessageBox(Icon icon, const QString& caption, const QString& text, StandardButtons buttons)
        : QMessageBox(icon, caption, QString(), buttons, QApplication::activeWindow()) {
        setTextFormat(Qt::PlainText);
        setText(text);
    }

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        if (!event->spontaneous())
            fitToScreen();
    }

private:
    // Runs once the box has taken the size its text asks for, before it is on
    // the screen. The text then moves into a read-only text view of the room
    // left, which wraps even a word too long for a line and lets it be copied.
    void fitToScreen() {
        const QScreen* on = screen();
        auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        auto* grid = qobject_cast<QGridLayout*>(layout());
        if (on == nullptr || label == nullptr || grid == nullptr || grid->indexOf(label) < 0)
            return;
        // The desktop adds a title bar and a border around the box.
        const QRect available = on->availableGeometry();
        const QSize room(available.width() - 16, available.height() - std::max(48, available.height() / 10));
        if (width() <= room.width() && height() <= room.height())
            return;

        int row = 0, column = 0, rowSpan = 1, columnSpan = 1;
        grid->getItemPosition(grid->indexOf(label), &row, &column, &rowSpan, &columnSpan);
        const QSize around = size() - label->size();
        const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
        // A wrapped text keeps the box's width and wraps again beside the scroll bar;
        // a text of short lines gets the width at which a message box starts to wrap,
        // so that a box of many short lines still shows its caption.
        const int wrapWidth = std::min(available.width() / 2, 500) - around.width();
        const int textWidth =
            label->wordWrap() ? label->width() : std::max(label->width() + scrollBar, wrapWidth);

        auto* view = new QPlainTextEdit(this);
        view->setObjectName(QStringLiteral("velkora_msgbox_text"));
        view->setReadOnly(true);
        view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        view->setFocusPolicy(Qt::NoFocus);
        view->setFrameShape(QFrame::NoFrame);
        view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // On the box's own background, as the text is shown when it fits.
        view->viewport()->setBackgroundRole(QPalette::Window);
        view->document()->setDocumentMargin(0);
        view->setPlainText(label->text());
        // A box too wide but not too tall takes the height of its text.
        const int viewWidth = std::min(textWidth, room.width() - around.width());
        const QFontMetrics metrics(view->font());
        const int textHeight = metrics
                                   .boundingRect(QRect(0, 0, viewWidth - scrollBar, room.height() * 4),
                                                 Qt::TextWrapAnywhere, label->text())
                                   .height() +
                               2 * metrics.height();
        view->setMinimumSize(viewWidth, std::min(textHeight, room.height() - around.height()));
        grid->removeWidget(label);
        label->hide();
        grid->addWidget(view, row, column, rowSpan, columnSpan);
        view->show();

        // The box sizes itself anew from its layout, then is placed as at its first showing.
        QEvent relayout(QEvent::LayoutRequest);
        QMessageBox::event(&relayout);
        if (!testAttribute(Qt::WA_Moved)) {
            adjustPosition(parentWidget());
            setAttribute(Qt::WA_Moved, false);
        }
    }
};

// Keeps a confirmation from taking Yes until the desktop's double-click interval
// has passed since it appeared: a click on Yes, Space or Enter on it, Enter where
// it would press the default Yes, and the Y of its mnemonic, with or without Alt.
// Everything else, No and Esc included, reaches the box as ever.
class YesHeldOff final : public QObject {
public:
    YesHeldOff(QMessageBox& box, QPushButton& yes) : box_(box), yes_(yes) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~YesHeldOff() override { QCoreApplication::instance()->removeEventFilter(this); }
    YesHeldOff(const YesHeldOff&) = delete;
    YesHeldOff& operator=(const YesHeldOff&) = delete;

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (receiver == &box_ && event->type() == QEvent::Show && !shown_.isValid()) {
            shown_.start();
            interval_ = QGuiApplication::styleHints()->mouseDoubleClickInterval();
        }
        if (!shown_.isValid() || shown_.elapsed() >= interval_ || !answersYes(receiver, event))
            return false;
        event->accept();
        return true;
    }

private:
    bool answersYes(QObject* receiver, const QEvent* event) const {
        auto* widget = qobject_cast<QWidget*>(receiver);
        if (widget == nullptr || widget->window() != &box_)
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Shortcut:
            return receiver == &yes_;
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            const auto* key = static_cast<const QKeyEvent*>(event);
            const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
            const bool space = key->key() == Qt::Key_Space || key->key() == Qt::Key_Select;
            // The box clicks the button whose mnemonic letter is typed.
            if (key->key() == Qt::Key_Y &&
                !(key->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)))
                return true;
            if (receiver == &yes_)
                return enter || space;
            // A focused No takes Enter itself; anywhere else it presses the default.
            return enter && qobject_cast<QAbstractButton*>(receiver) == nullptr && yes_.isDefault();
        }
        default:
            return false;
        }
    }

    QMessageBox& box_;
    QPushButton& yes_;
    QElapsedTimer shown_;
    int interval_ = 0;
};

class QtDialogProvider final : public DialogProvider {
public:
    void showMessage(const QString& caption, const QString& text) override {
        PlainMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
        box.exec();
    }

    bool confirm(const QString& caption, const QString& text, YesAccepted yesAccepted) override {
        PlainMessageBox box(QMessageBox::Question, caption, text, QMessageBox::NoButton);
        QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
        QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
        box.setDefaultButton(yes);
        box.setEscapeButton(no);
        std::optional<YesHeldOff> heldOff;
        if (yesAccepted == YesAccepted::AfterDoubleClickInterval)
            heldOff.emplace(box, *yes);
        box.exec();
        return box.clickedButton() == yes;
    }

    void showError(const QString& caption, const QString& text) override {
        PlainMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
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
long long messagesShown = 0;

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
    ++messagesShown;
    Dialogs().showMessage(ApplicationTitle(), text);
}

bool ConfirmDialog(const QString& text, YesAccepted yes) {
    ++messagesShown;
    return Dialogs().confirm(QStringLiteral("Confirm"), text, yes);
}

long long MessagesShownCount() {
    return messagesShown;
}

QString WithInvisibleCharactersEscaped(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        qsizetype units = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            units = 2;
        }
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format) {
            const QString hex = QString::number(uint(c), 16).toUpper();
            shown += c > 0xFFFF ? QStringLiteral("\\U") + hex.rightJustified(8, u'0')
                                : QStringLiteral("\\u") + hex.rightJustified(4, u'0');
        } else {
            shown += text.mid(i, units);
        }
        i += units - 1;
    }
    return shown;
}

QString ErrorDisplayText(const QString& message) {
    if (!message.isEmpty() && message.back() > QChar(u'.'))
        return message + u'.';
    return message;
}

void ShowException(const QString& message) {
    ++messagesShown;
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
