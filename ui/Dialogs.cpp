#include "ui/Dialogs.h"

#include "ui/Application.h"
#include "ui/Error.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QStyleHints>
#include <QTreeView>
#include <QWindow>
#include <algorithm>
#include <optional>

namespace ui {
namespace {

// A dialog parented to the window active when it comes up would have none right
// after another dialog closed: it would then belong to no window of the program.
QPointer<QWidget> mainWindow;

// A message box that shows its text as it stands: a name, a path or a server's
// error that holds a tag is not markup. A text too long for the screen (a server
// error of thousands of lines) would make the box taller than the screen, its
// buttons out of reach: then only the text scrolls, in a box that fits.
class PlainMessageBox final : public QMessageBox {
public:
    PlainMessageBox(Icon icon, const QString& caption, const QString& text, StandardButtons buttons)
        : QMessageBox(icon, caption, QString(), buttons, MainWindow()) {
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

// Qt's own file dialog opens at a size that cuts the columns of its detail view
// ("520…MiB" for a size, "bac…ile" for a type). Here every column but the
// name's takes the width of its contents as the folder's entries come in, the
// name's the rest, and the dialog opens wide enough for all of them and for the
// names of the places beside them, as far as the screen allows: when it is first
// shown, and once more when the entries of its folder come in later than that.
class EveryColumnShown final : public QObject {
public:
    explicit EveryColumnShown(QFileDialog& dialog)
        : dialog_(dialog), view_(dialog.findChild<QTreeView*>()), splitter_(dialog.findChild<QSplitter*>()) {
        if (view_ == nullptr)
            return;
        if (splitter_ != nullptr && splitter_->count() == 2)
            places_ = qobject_cast<QAbstractItemView*>(splitter_->widget(0));
        QHeaderView* header = view_->header();
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        if (auto* model = dialog.findChild<QFileSystemModel*>())
            connect(model, &QFileSystemModel::directoryLoaded, this, [this] {
                if (!shown_ || widenedAfterLoad_)
                    return;
                widenedAfterLoad_ = true;
                widen();
            });
        dialog.installEventFilter(this);
    }
    EveryColumnShown(const EveryColumnShown&) = delete;
    EveryColumnShown& operator=(const EveryColumnShown&) = delete;

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        // Sent before the window is on the screen, its layout done.
        if (receiver == &dialog_ && event->type() == QEvent::Show && !shown_) {
            shown_ = true;
            widen();
        }
        return false;
    }

private:
    void widen() {
        const QScreen* on = dialog_.screen();
        if (on == nullptr)
            return;
        const int most = on->availableGeometry().width() - 16;
        const QHeaderView* header = view_->header();
        const QAbstractItemView* view = view_;
        // The name column with room for 32 characters, or for the names shown, up to half the screen.
        const int nameRoom = QFontMetrics(view_->font()).averageCharWidth() * 32;
        int needed = std::max(nameRoom, std::min(view->sizeHintForColumn(0), most / 2));
        for (int column = 1; column < header->count(); ++column)
            needed += std::max(header->sectionSizeHint(column), view->sizeHintForColumn(column));
        const int columnsMissing = std::max(0, needed - view_->viewport()->width());
        const int placesMissing =
            places_ == nullptr
                ? 0
                : std::max(0, places_->sizeHintForColumn(0) + 2 * places_->frameWidth() - places_->width());
        if (columnsMissing + placesMissing == 0)
            return;
        const QRect now = dialog_.geometry();
        const int width = std::max(std::min(now.width() + columnsMissing + placesMissing, most), now.width());
        if (placesMissing > 0) {
            const QList<int> sizes = splitter_->sizes();
            splitter_->setSizes({sizes[0] + placesMissing, sizes[1] + width - now.width() - placesMissing});
        }
        // Not on the screen yet, it is placed once it is; placed already, centred
        // over its owner, it grows to both sides.
        const QWindow* window = dialog_.windowHandle();
        if (window == nullptr || !window->isExposed()) {
            dialog_.resize(width, now.height());
            return;
        }
        const QRect area = on->availableGeometry();
        const int left = std::clamp(now.x() - (width - now.width()) / 2, area.left(),
                                    std::max(area.left(), area.right() + 1 - width));
        dialog_.setGeometry(left, now.y(), width, now.height());
    }

    QFileDialog& dialog_;
    QTreeView* view_;
    QSplitter* splitter_;
    QAbstractItemView* places_ = nullptr;
    bool shown_ = false;
    bool widenedAfterLoad_ = false;
};

class QtDialogProvider final : public DialogProvider {
public:
    void showMessage(const QString& caption, const QString& text) override {
        PlainMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
        // No icon at all: some styles give standard buttons one of their own.
        box.button(QMessageBox::Ok)->setIcon(QIcon());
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
        // The desktop's own folder chooser where the platform theme offers one
        // (GNOME's, with qt6-gtk-platformtheme installed), else Qt's.
        QFileDialog dialog(owner, title, initialFolder.isEmpty() ? QDir::rootPath() : initialFolder);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setOption(QFileDialog::DontResolveSymlinks, true);
        if (!initialFolder.isEmpty())
            dialog.selectFile(initialFolder);
        EveryColumnShown columns(dialog);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().constFirst();
    }

    std::optional<QString> openFile(QWidget* owner, const QString& initialDir,
                                    const QString& fileName) override {
        // Qt's own dialog everywhere: the desktops' open dialogs take only files
        // that exist, and a new backup file's name may be typed here.
        QFileDialog dialog(owner, QString(), initialDir);
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        if (!fileName.isEmpty())
            dialog.selectFile(fileName);
        EveryColumnShown columns(dialog);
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

void SetMainWindow(QWidget* window) {
    mainWindow = window;
}

QWidget* MainWindow() {
    // Before it is shown (a message of the start-up's sign-in), a box would be placed over
    // a window that is not there: it is centred on the screen instead.
    return mainWindow && mainWindow->isVisible() ? mainWindow.data() : QApplication::activeWindow();
}

void ShowMessage(const QString& text) {
    ++messagesShown;
    Dialogs().showMessage(ApplicationTitle(), text);
}

void ShowPacedMessage(const QString& text) {
    ProcessMessages();
    ShowMessage(text);
    ProcessMessages();
}

bool ConfirmDialog(const QString& text, YesAccepted yes) {
    ++messagesShown;
    return Dialogs().confirm(QStringLiteral("Confirm"), text, yes);
}

long long MessagesShownCount() {
    return messagesShown;
}

QString WithInvisibleCharactersEscaped(const QString& text, LineBreaks lineBreaks) {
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
        const bool layout = c == u'\r' || c == u'\n' || c == u'\t';
        if ((category == QChar::Other_Control && !(layout && lineBreaks == LineBreaks::Kept)) ||
            category == QChar::Other_Format) {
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
    Dialogs().showError(ApplicationTitle(),
                        ErrorDisplayText(WithInvisibleCharactersEscaped(message, LineBreaks::Kept)));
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
