// The main window of the plain edition: where it differs from the archiving one.

#include "tests/app/WindowLayout.h"

#include "ui/Controls.h"

namespace {

class LiteWindowTest : public ::testing::Test {
protected:
    TempFolder dir;
    ScriptedDialogs dialogs;
};

TEST_F(LiteWindowTest, CaptionColourAndIcons) {
    auto f = CreateFormIn<TForm1>(dir.path());
    EXPECT_EQ(f->windowTitle(), "Velkora  -  V 1.1");
    EXPECT_EQ(f->size(), QSize(525, 168));
    EXPECT_FALSE(f->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(f->palette().color(QPalette::Window), QColor(166, 202, 240));
    QList<QSize> icons = f->windowIcon().availableSizes();
    EXPECT_EQ(icons, (QList<QSize>{QSize(16, 16), QSize(32, 32), QSize(48, 48)}));
    EXPECT_TRUE(f->windowIcon().pixmap(48, 48).hasAlphaChannel());
}

TEST_F(LiteWindowTest, ControlsStandWhereTheLayoutPutsThem) {
    auto f = CreateFormIn<TForm1>(dir.path());
    std::vector<ControlPlace> places = CommonPlaces(*f);
    places.push_back({"sbRestore", {88, 125, 105, 21}});
    places.push_back({"sbBackUp", {88, 120, 105, 21}});
    places.push_back({"sbShrink", {196, 125, 105, 21}});
    places.push_back({"sbDelete", {308, 125, 105, 21}});
    places.push_back({"sbClose", {410, 126, 105, 21}});
    for (const ControlPlace& p : places)
        EXPECT_EQ(ControlByName(*f, p.name)->geometry(), p.geometry) << p.name;
    for (ui::TSpeedButton* b : {f->sbRestore, f->sbBackUp, f->sbShrink, f->sbDelete, f->sbClose}) {
        EXPECT_EQ(b->iconSize(), QSize(16, 16));
        EXPECT_LE(b->geometry().bottom(), 151) << b->text().toStdString();
    }
    // Shrink, Delete and Close share one picture; Restore and Back-up have their own.
    const QImage shrink = f->sbShrink->icon().pixmap(16, 16).toImage();
    EXPECT_EQ(f->sbDelete->icon().pixmap(16, 16).toImage(), shrink);
    EXPECT_EQ(f->sbClose->icon().pixmap(16, 16).toImage(), shrink);
    EXPECT_NE(f->sbRestore->icon().pixmap(16, 16).toImage(), shrink);
    EXPECT_NE(f->sbBackUp->icon().pixmap(16, 16).toImage(), shrink);
}

TEST_F(LiteWindowTest, RenderedWindowShowsTheEmptySkyBlueStrip) {
    auto f = CreateFormIn<TForm1>(dir.path());
    EXPECT_FALSE(f->Panel1->isHidden());
    EXPECT_EQ(f->Panel1->text(), "");
    EXPECT_EQ(f->Label2->text(), "");
    SaveArtefact(*f, "window-plain.png");
    const QImage image = f->grab().toImage();
    EXPECT_EQ(QColor(image.pixel(260, 160)), QColor(166, 202, 240));
    EXPECT_EQ(QColor(image.pixel(5, 140)), QColor(166, 202, 240));
}

TEST_F(LiteWindowTest, ShownCentredOnTheDesktop) {
    auto f = CreateFormIn<TForm1>(dir.path());
    ExpectShownCentredOn(*f, QGuiApplication::primaryScreen()->virtualGeometry());
}

TEST_F(LiteWindowTest, TabOrderIsTheSame) {
    auto f = CreateFormIn<TForm1>(dir.path());
    const std::vector<QWidget*> expected = {f->edtServer,
                                            f->edtUser,
                                            f->edtParola,
                                            f->edtCaleBD,
                                            f->edtCaleBak,
                                            f->cbBackUp,
                                            f->RadioGroup1->Button(0)};
    EXPECT_EQ(TabCycle(*f), expected);
}

} // namespace
