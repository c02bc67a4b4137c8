// The class-library layer: error display, title, cursor, pacing, event handler
// wrapper, and the Qt confirmation dialog's keys.

#include "app/BrowseForFolderU.h"
#include "tests/support/ModalDialogCloser.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestFiles.h"
#include "ui/Application.h"
#include "ui/Dialogs.h"
#include "ui/Error.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <functional>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

TEST(ErrorDisplay, FullStopAppendedAfterCharactersAboveIt) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"Disk full", "Disk full."},
        {"Error 5", "Error 5."},
        {"Why?", "Why?."},
        {"Done.", "Done."},
        {"Stop!", "Stop!"},
        {"(x)", "(x)"},
        {"a-", "a-"},
        {"", ""},
        {"a/", "a/."},
        {QString::fromUtf8("\xc8\x99"), QString::fromUtf8("\xc8\x99.")},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ui::ErrorDisplayText(in), out) << in.toStdString();
}

TEST(ApplicationTitle, FileNameUpToFirstFullStopLowerCasedAfterFirst) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"Velkora", "Velkora"},
        {"VELKORA.EXE", "Velkora"},
        {"Velkora-lite", "Velkora-lite"},
        {"my.tool.exe", "my"},
        {"aBC", "abc"},
        {".hidden", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ui::TitleFromFileName(in), out) << in.toStdString();
}

TEST(EventHandler, EscapingErrorsGoToTheErrorDisplay) {
    ScriptedDialogs dialogs;
    dialogs.expectError("Cannot open file \"/x\". No such file or directory.");
    dialogs.expectError("plain failure.");
    dialogs.expectError("Unknown error.");
    bool after = false;
    ui::RunEventHandler([] { throw ui::Error("Cannot open file \"/x\". No such file or directory"); });
    ui::RunEventHandler([] { throw std::runtime_error("plain failure"); });
    ui::RunEventHandler([] { throw 42; });
    ui::RunEventHandler([&] { after = true; });
    EXPECT_TRUE(after);
    for (const auto& shown : dialogs.shown())
        EXPECT_EQ(shown.caption, ui::ApplicationTitle());
}

TEST(MessageKinds, CaptionsOfMessageAndConfirmation) {
    ScriptedDialogs dialogs;
    dialogs.expectMessage("Gata.");
    dialogs.answerConfirm(false, "Sigur?");
    ui::ShowMessage("Gata.");
    EXPECT_FALSE(ui::ConfirmDialog("Sigur?"));
    ASSERT_EQ(dialogs.shown().size(), 2u);
    EXPECT_EQ(dialogs.shown()[0].caption, ui::ApplicationTitle());
    EXPECT_EQ(dialogs.shown()[1].caption, "Confirm");
}

TEST(ScreenCursor, HourGlassIsAnOverrideCursorUntilReset) {
    EXPECT_EQ(ui::ScreenCursor(), ui::crDefault);
    ui::SetScreenCursor(ui::crHourGlass);
    EXPECT_EQ(ui::ScreenCursor(), -11);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    ui::SetScreenCursor(ui::crHourGlass);
    ui::SetScreenCursor(ui::crDefault);
    EXPECT_EQ(ui::ScreenCursor(), 0);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(Pacing, ProcessMessagesDeliversPendingEventsAndIsCounted) {
    bool delivered = false;
    int hooked = 0;
    QTimer::singleShot(0, [&] { delivered = true; });
    const long long before = ui::ProcessMessagesCount();
    auto previous = ui::SetProcessMessagesHook([&] { ++hooked; });
    ui::ProcessMessages();
    ui::SetProcessMessagesHook(std::move(previous));
    EXPECT_TRUE(delivered);
    EXPECT_EQ(hooked, 1);
    EXPECT_EQ(ui::ProcessMessagesCount(), before + 1);
}

// The real confirmation dialog: Enter answers Yes, Esc answers No.
bool confirmWithKey(int key) {
    bool looked = false;
    auto step = OnModalDialog<QMessageBox>([&](QMessageBox& box) {
        looked = true;
        EXPECT_EQ(box.windowTitle(), "Confirm");
        EXPECT_EQ(box.icon(), QMessageBox::Question);
        QStringList texts;
        for (QAbstractButton* b : box.buttons())
            texts << b->text();
        texts.sort();
        EXPECT_EQ(texts, (QStringList{"&No", "&Yes"}));
        EXPECT_EQ(box.defaultButton()->text(), "&Yes");
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&box, &press);
    });
    const bool answer = ui::QtDialogs().confirm("Confirm", "Sigur?", ui::YesAccepted::AtOnce);
    EXPECT_TRUE(looked);
    return answer;
}

TEST(QtConfirmation, EnterIsYesEscIsNo) {
    EXPECT_TRUE(confirmWithKey(Qt::Key_Return));
    EXPECT_FALSE(confirmWithKey(Qt::Key_Escape));
}

// The three message kinds of the real dialogs, each shown through `show` and
// closed through the event queue by its first button.
struct KindCase {
    const char* name;
    QMessageBox::Icon icon;
    QString caption;
    QStringList buttons;
    std::function<void(const QString&)> show;
};

std::vector<KindCase> Kinds() {
    return {
        {"message",
         QMessageBox::NoIcon,
         "Velkora",
         {"OK"},
         [](const QString& t) { ui::QtDialogs().showMessage("Velkora", t); }},
        {"confirmation",
         QMessageBox::Question,
         "Confirm",
         {"&No", "&Yes"},
         [](const QString& t) { ui::QtDialogs().confirm("Confirm", t, ui::YesAccepted::AtOnce); }},
        {"error",
         QMessageBox::Critical,
         "Velkora",
         {"OK"},
         [](const QString& t) { ui::QtDialogs().showError("Velkora", t); }},
    };
}

QStringList ButtonTexts(const QMessageBox& box) {
    QStringList texts;
    for (QAbstractButton* b : box.buttons())
        texts << b->text();
    texts.sort();
    return texts;
}

// Esc closes every kind: the box's only button, or No.
void PressEscape(QMessageBox& box) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&box, &press);
}

// A name, a path or a server's error that holds a tag is shown as it stands.
TEST(QtMessageKinds, ShowTheirTextAsItStands) {
    const QString text = "Baza de date Test <s>Sales</s> copie va fi stearsa definitiv!\r\nDoriti <b>sa</b>?";
    for (const KindCase& c : Kinds()) {
        SCOPED_TRACE(c.name);
        auto step = OnModalDialog<QMessageBox>([&](QMessageBox& box) {
            auto* label = box.findChild<QLabel*>("qt_msgbox_label");
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            EXPECT_EQ(label->text(), text);
            // A short text is shown as ever, without a scroll area.
            EXPECT_EQ(box.findChild<QPlainTextEdit*>(), nullptr);
            PressEscape(box);
        });
        c.show(text);
    }
}

// A server error of 30,000 characters on 8,000 lines, and one as a single line:
// the box keeps its kind's icon, caption and buttons and fits the screen; its
// text scrolls. The box is closed through the event queue.
TEST(QtMessageKinds, ATextTallerThanTheScreenScrollsInABoxThatFitsIt) {
    QString lines;
    for (int i = 0; i < 8000; ++i)
        lines += QString(i % 2 == 0 ? 2 : 3, u'x') + u'\n';
    lines = lines.leftJustified(30000, u'x');
    const QString oneLine = QString(30000, u'x');
    for (const QString& text : {lines, oneLine}) {
        for (const KindCase& c : Kinds()) {
            SCOPED_TRACE(std::string(c.name) + (text == lines ? ", lines" : ", one line"));
            bool looked = false;
            auto step = OnModalDialog<QMessageBox>([&](QMessageBox& box) {
                looked = true;
                EXPECT_EQ(box.icon(), c.icon);
                EXPECT_EQ(box.windowTitle(), c.caption);
                EXPECT_EQ(ButtonTexts(box), c.buttons);
                const QRect available = box.screen()->availableGeometry();
                EXPECT_TRUE(available.contains(box.frameGeometry()))
                    << box.frameGeometry().height() << " in " << available.height();
                for (QAbstractButton* b : box.buttons())
                    EXPECT_TRUE(box.rect().contains(QRect(b->mapTo(&box, QPoint()), b->size())));
                // The text, as it stands, in a view that scrolls and wraps even one long word.
                auto* view = box.findChild<QPlainTextEdit*>();
                ASSERT_NE(view, nullptr);
                EXPECT_TRUE(view->isVisible());
                EXPECT_TRUE(view->isReadOnly());
                EXPECT_EQ(view->toPlainText(), text);
                EXPECT_GT(view->verticalScrollBar()->maximum(), 0);
                EXPECT_FALSE(view->horizontalScrollBar()->isVisible());
                PressEscape(box);
            });
            c.show(text);
            EXPECT_TRUE(looked);
        }
    }
}

// A word too long for a line makes the box as wide as the screen, but not as
// tall: the box fits the screen at about the height it had, the whole text in view.
TEST(QtMessageKinds, ATextAsWideAsTheScreenKeepsAboutItsHeight) {
    const QString text = "Eroare: " + QString(1500, u'x');
    bool looked = false;
    auto step = OnModalDialog<QMessageBox>([&](QMessageBox& box) {
        looked = true;
        const QRect available = box.screen()->availableGeometry();
        EXPECT_TRUE(available.contains(box.frameGeometry()));
        EXPECT_LT(box.height(), available.height() / 2);
        auto* view = box.findChild<QPlainTextEdit*>();
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->toPlainText(), text);
        EXPECT_EQ(view->verticalScrollBar()->maximum(), 0);
        PressEscape(box);
    });
    ui::QtDialogs().showError("Velkora", text);
    EXPECT_TRUE(looked);
}

TEST(InvisibleCharacters, AreWrittenAsTheirEscapes) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"Sales", "Sales"},
        {QString::fromUtf8("Sales\u202Excod.exe"), "Sales\\u202Excod.exe"},
        {QString::fromUtf8("a\u200Bb\uFEFFc\u2066d\u2069"), "a\\u200Bb\\uFEFFc\\u2066d\\u2069"},
        {"a\r\nb\tc", "a\\u000D\\u000Ab\\u0009c"},
        {QString::fromUtf8("x\u00ADy\u200Ez\u061C"), "x\\u00ADy\\u200Ez\\u061C"},
        {QString::fromUcs4(U"tag\U000E0041"), "tag\\U000E0041"},
        {QString::fromUtf8("Vânzări ș ț"), QString::fromUtf8("Vânzări ș ț")},
        // Written out already, it reads the same.
        {"Sales\\u202Ex", "Sales\\u202Ex"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ui::WithInvisibleCharactersEscaped(in), out) << out.toStdString();
}

// The real folder browser and open dialog get what the program gives them.
template <class Inspect> std::unique_ptr<ModalDialogStep> withFileDialog(Inspect inspect, bool accept) {
    return OnModalDialog<QFileDialog>([=](QFileDialog& dialog) {
        inspect(dialog);
        if (accept)
            static_cast<QDialog&>(dialog).accept();
        else
            dialog.reject();
    });
}

// A step that finds no dialog, or leaves it open, fails the test instead of hanging it.
TEST(ModalDialogCloser, FailsInsteadOfHanging) {
    EXPECT_NONFATAL_FAILURE(
        {
            auto step = OnModalDialog<QFileDialog>([](QFileDialog&) {});
            EXPECT_FALSE(ui::QtDialogs().confirm("Confirm", "Sigur?", ui::YesAccepted::AtOnce));
        },
        "expected a modal QFileDialog, found a QMessageBox");
    EXPECT_NONFATAL_FAILURE(
        {
            auto step = OnModalDialog<QMessageBox>([](QMessageBox&) {});
            ui::QtDialogs().showMessage("Velkora", "Gata.");
        },
        "still open after the test's step");
    EXPECT_NONFATAL_FAILURE({ auto step = OnModalDialog<QMessageBox>([](QMessageBox&) {}); },
                            "no modal QMessageBox was shown");
}

TEST(QtFileDialogs, FolderBrowserOffersFoldersOnlyAndStartsOnTheFolder) {
    TempFolder dir;
    QDir(dir.path()).mkdir("data");
    const QString data = dir.path() + "/data";
    auto accepted = withFileDialog(
        [&](QFileDialog& d) {
            EXPECT_EQ(d.windowTitle(), "Alege");
            EXPECT_EQ(d.fileMode(), QFileDialog::Directory);
            EXPECT_TRUE(d.testOption(QFileDialog::ShowDirsOnly));
            EXPECT_EQ(d.selectedFiles(), QStringList{data});
        },
        true);
    EXPECT_EQ(ui::QtDialogs().browseForFolder(nullptr, "Alege", data), std::optional<QString>(data));
    auto cancelled = withFileDialog([](QFileDialog&) {}, false);
    EXPECT_EQ(ui::QtDialogs().browseForFolder(nullptr, "Alege", data), std::nullopt);
}

// The window's folder chooser on the real dialog: the folder of the box is
// selected, with or without its trailing separator, and "Choose" takes it.
TEST(QtFileDialogs, FolderChooserSelectsTheBoxsFolder) {
    TempFolder dir;
    QDir(dir.path()).mkdir("data");
    const QString data = dir.path() + "/data";
    for (const QString& initial : {data, data + "/"}) {
        auto step = withFileDialog(
            [&](QFileDialog& d) {
                EXPECT_EQ(d.selectedFiles(), QStringList{data}) << initial.toStdString();
                EXPECT_EQ(d.directory().absolutePath(), dir.path()) << initial.toStdString();
                auto* buttons = d.findChild<QDialogButtonBox*>();
                ASSERT_NE(buttons, nullptr);
                EXPECT_TRUE(buttons->button(QDialogButtonBox::Open)->isEnabled()) << initial.toStdString();
            },
            true);
        EXPECT_EQ(BrowseForFolder("Alege", initial), data) << initial.toStdString();
    }
}

// With nothing to select the browser starts from the file system's root, and
// a folder of the server's machine is nothing to select here.
TEST(QtFileDialogs, FolderChooserStartsFromTheRootWithNothingToSelect) {
    for (const QString& initial : {QString(), QString("D:\\MSSQL\\DATA\\")}) {
        auto step = withFileDialog(
            [&](QFileDialog& d) {
                EXPECT_EQ(d.directory().absolutePath(), QDir::rootPath()) << initial.toStdString();
                EXPECT_EQ(d.selectedFiles(), QStringList{QDir::rootPath()}) << initial.toStdString();
            },
            false);
        EXPECT_EQ(BrowseForFolder("Alege", initial), QString()) << initial.toStdString();
    }
}

// Both choosers open at a size that shows every column of their folder whole: a
// size such as "520.00 MiB", a type, a date.
TEST(QtFileDialogs, OpenShowingEveryColumnWhole) {
    TempFolder dir;
    const QString folder = dir.path() + "/Baze";
    ASSERT_TRUE(QDir().mkpath(folder + "/Arhiva vanzari 2024"));
    QFile big(folder + "/Arhiva.bak");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(qint64(520) << 20));
    big.close();
    // Each shows the folder Baze: the browser with its folder selected.
    const std::vector<std::pair<const char*, std::function<void()>>> choosers = {
        {"open dialog", [&] { ui::QtDialogs().openFile(nullptr, folder + "/", QString()); }},
        {"folder browser",
         [&] { ui::QtDialogs().browseForFolder(nullptr, "Alege", folder + "/Arhiva vanzari 2024"); }},
    };
    for (const auto& [name, open] : choosers) {
        SCOPED_TRACE(name);
        bool looked = false;
        auto step = withFileDialog(
            [&](QFileDialog& d) {
                auto* view = d.findChild<QTreeView*>();
                ASSERT_NE(view, nullptr);
                const QModelIndex root = view->rootIndex();
                QElapsedTimer waited;
                waited.start();
                while (view->model()->rowCount(root) == 0 && waited.elapsed() < 5000)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                QCoreApplication::processEvents();
                ASSERT_GT(view->model()->rowCount(root), 0);
                looked = true;
                const QHeaderView* header = view->header();
                for (int column = 0; column < header->count(); ++column) {
                    EXPECT_LE(header->sectionViewportPosition(column) + header->sectionSize(column),
                              view->viewport()->width())
                        << "column " << column;
                    for (int row = 0; row < view->model()->rowCount(root); ++row) {
                        const QModelIndex cell = view->model()->index(row, column, root);
                        EXPECT_GE(view->visualRect(cell).width(), view->sizeHintForIndex(cell).width())
                            << cell.data().toString().toStdString();
                    }
                }
                // The places beside the folder, whole too.
                auto* splitter = d.findChild<QSplitter*>();
                ASSERT_NE(splitter, nullptr);
                auto* places = qobject_cast<QAbstractItemView*>(splitter->widget(0));
                ASSERT_NE(places, nullptr);
                for (int row = 0; row < places->model()->rowCount(); ++row) {
                    const QModelIndex place = places->model()->index(row, 0);
                    EXPECT_LE(places->sizeHintForIndex(place).width(), places->viewport()->width())
                        << place.data().toString().toStdString();
                }
            },
            false);
        open();
        EXPECT_TRUE(looked);
    }
}

TEST(QtFileDialogs, OpenDialogAcceptsAFileThatDoesNotExistYet) {
    TempFolder dir;
    const QString file = dir.path() + "/nou.bak";
    auto accepted = withFileDialog(
        [&](QFileDialog& d) {
            EXPECT_EQ(d.acceptMode(), QFileDialog::AcceptOpen);
            EXPECT_EQ(d.fileMode(), QFileDialog::AnyFile);
            EXPECT_TRUE(d.testOption(QFileDialog::DontConfirmOverwrite));
            // Qt's own, whatever the desktop's would be: those take only files that exist.
            EXPECT_TRUE(d.testOption(QFileDialog::DontUseNativeDialog));
            EXPECT_EQ(d.directory().absolutePath(), dir.path());
            EXPECT_EQ(d.selectedFiles(), QStringList{file});
        },
        true);
    EXPECT_EQ(ui::QtDialogs().openFile(nullptr, dir.path() + "/", "nou.bak"), std::optional<QString>(file));
}

} // namespace
