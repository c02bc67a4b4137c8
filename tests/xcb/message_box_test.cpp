// The plain message box on Qt's X11 platform, whose desktop style gives the
// standard buttons an icon of their own: it shows no icon at all, its OK button
// included.

#include "tests/support/ModalDialogCloser.h"
#include "ui/Dialogs.h"

#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

TEST(PlainMessageBox, ShowsNoIconItsOkButtonIncluded) {
    // What the box is up against: a standard OK button here carries an icon.
    QMessageBox standard(QMessageBox::NoIcon, "Velkora", "Gata.", QMessageBox::Ok);
    ASSERT_FALSE(standard.button(QMessageBox::Ok)->icon().isNull());

    bool looked = false;
    auto step = OnModalDialog<QMessageBox>([&](QMessageBox& box) {
        looked = true;
        EXPECT_EQ(box.icon(), QMessageBox::NoIcon);
        ASSERT_EQ(box.buttons().size(), 1);
        QAbstractButton* ok = box.button(QMessageBox::Ok);
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->text(), "OK");
        EXPECT_TRUE(ok->icon().isNull());
        box.accept();
    });
    ui::QtDialogs().showMessage("Velkora", "Gata.");
    EXPECT_TRUE(looked);
}

} // namespace
