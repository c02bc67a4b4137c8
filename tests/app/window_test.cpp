// The main window of the archiving edition as the user first sees it.

#include "tests/app/WindowLayout.h"

#include "ui/Controls.h"

namespace {

class WindowTest : public ::testing::Test {
protected:
    TempFolder dir;
    ScriptedDialogs dialogs;
};

TEST_F(WindowTest, FixedWindowWithCaptionAndNoMaximiseButton) {
    auto f = CreateFormIn<TForm1>(dir.path());
    EXPECT_EQ(f->windowTitle(), "Velkora  -  NG 1.0");
    EXPECT_EQ(f->size(), QSize(525, 168));
    EXPECT_EQ(f->minimumSize(), QSize(525, 168));
    EXPECT_EQ(f->maximumSize(), QSize(525, 168));
    const Qt::WindowFlags flags = f->windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_EQ(Form1, f.get());
    EXPECT_EQ(f->palette().color(QPalette::Window), ui::clBtnFace());
    const QList<QSize> icons = f->windowIcon().availableSizes();
    EXPECT_EQ(icons, QList<QSize>{QSize(32, 32)});
    EXPECT_FALSE(f->windowIcon().pixmap(32, 32).hasAlphaChannel());
}

TEST_F(WindowTest, ControlsStandWhereTheLayoutPutsThem) {
    auto f = CreateFormIn<TForm1>(dir.path());
    std::vector<ControlPlace> places = CommonPlaces(*f);
    places.push_back({"sbRestore", {89, 124, 105, 34}});
    places.push_back({"sbBackUp", {88, 125, 105, 34}});
    places.push_back({"sbShrink", {196, 125, 105, 34}});
    places.push_back({"sbDelete", {308, 125, 105, 34}});
    places.push_back({"sbClose", {410, 125, 105, 34}});
    places.push_back({"Label2", {396, 1, 126, 14}});
    for (const ControlPlace& p : places)
        EXPECT_EQ(ControlByName(*f, p.name)->geometry(), p.geometry) << p.name;
}

TEST_F(WindowTest, TextsFontsAndStatesAtStart) {
    auto f = CreateFormIn<TForm1>(dir.path());
    const std::vector<std::pair<QWidget*, QString>> texts = {
        {f->Label1, "Nume BD "}, {f->Label5, "Server"},          {f->Label6, "User"},
        {f->Label7, "Parola"},   {f->Label3, "Cale fisiere BD"}, {f->Label4, "Cale fisier BAK"},
    };
    for (const auto& [w, text] : texts)
        EXPECT_EQ(static_cast<QLabel*>(w)->text(), text);
    EXPECT_EQ(f->cbBackUp->text(), "Back-up");
    EXPECT_EQ(f->cbZip->text(), "Zip");
    EXPECT_EQ(f->RadioGroup1->title(), "SQL Server");
    EXPECT_EQ(f->RadioGroup1->Button(0)->text(), "2000");
    EXPECT_EQ(f->RadioGroup1->Button(1)->text(), "2005");
    EXPECT_EQ(f->sbCaleBD->text(), "...");
    EXPECT_EQ(f->sbCaleBak->text(), "...");

    const std::vector<std::pair<ui::TSpeedButton*, QString>> big = {
        {f->sbRestore, "Restore"}, {f->sbBackUp, "Back-up"}, {f->sbShrink, "Shrink"},
        {f->sbDelete, "Delete"},   {f->sbClose, "Close"},
    };
    for (const auto& [b, text] : big) {
        EXPECT_EQ(b->text(), text);
        EXPECT_TRUE(b->font().bold()) << text.toStdString();
        EXPECT_EQ(b->iconSize(), QSize(32, 32));
        EXPECT_EQ(b->icon().availableSizes(), QList<QSize>{QSize(32, 32)});
        EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    }
    EXPECT_FALSE(f->sbCaleBD->font().bold());
    EXPECT_EQ(f->font().pixelSize(), 11);

    // Restore mode, the window as FormCreate leaves it.
    EXPECT_FALSE(f->sbRestore->isHidden());
    EXPECT_TRUE(f->sbBackUp->isHidden());
    EXPECT_FALSE(f->sbShrink->isEnabled());
    EXPECT_FALSE(f->sbDelete->isEnabled());
    EXPECT_FALSE(f->cbZip->isEnabled());
    EXPECT_TRUE(f->edtCaleBD->isEnabled());
    EXPECT_TRUE(f->sbCaleBD->isEnabled());
    EXPECT_EQ(ui::ComboBoxStyle(f->ComboBox1), ui::ComboStyle::csDropDown);
    EXPECT_EQ(ui::ControlColor(f->edtCaleBD), ui::clWindow());
    EXPECT_TRUE(f->Panel1->isHidden());
    EXPECT_EQ(f->Panel1->text(), "");
    EXPECT_EQ(f->Label2->text(), "");
}

TEST_F(WindowTest, PasswordShowsOneStarPerCharacter) {
    auto f = CreateFormIn<TForm1>(dir.path());
    f->edtParola->setText("s3cr\xc3\xa9t");
    EXPECT_EQ(f->edtParola->displayText(), "******");
    EXPECT_EQ(f->edtParola->text(), QString::fromUtf8("s3cr\xc3\xa9t"));
}

TEST_F(WindowTest, TabVisitsTheBoxesInOrderAndNoButton) {
    auto f = CreateFormIn<TForm1>(dir.path());
    const std::vector<QWidget*> expected = {f->edtServer,
                                            f->edtUser,
                                            f->edtParola,
                                            f->edtCaleBD,
                                            f->edtCaleBak,
                                            f->cbBackUp,
                                            f->RadioGroup1->Button(0)};
    EXPECT_EQ(TabCycle(*f), expected);

    // cbZip is reached once enabled, and the radio group on its selected item.
    f->cbZip->setEnabled(true);
    f->edtCaleBD->setEnabled(false);
    f->RadioGroup1->SetItemIndex(1);
    const std::vector<QWidget*> backup = {f->edtServer,
                                          f->edtUser,
                                          f->edtParola,
                                          f->edtCaleBak,
                                          f->cbBackUp,
                                          f->cbZip,
                                          f->RadioGroup1->Button(1)};
    EXPECT_EQ(TabCycle(*f), backup);

    for (QWidget* b : {static_cast<QWidget*>(f->sbCaleBD), static_cast<QWidget*>(f->sbCaleBak),
                       static_cast<QWidget*>(f->sbRestore), static_cast<QWidget*>(f->sbClose),
                       static_cast<QWidget*>(f->Label1)})
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
}

TEST_F(WindowTest, ShownCentredOnTheScreen) {
    auto f = CreateFormIn<TForm1>(dir.path());
    ExpectShownCentredOn(*f, QGuiApplication::primaryScreen()->geometry());
}

TEST_F(WindowTest, RenderedWindow) {
    auto f = CreateFormIn<TForm1>(dir.path());
    SaveArtefact(*f, "window-archiving.png");
    const QImage image = f->grab().toImage();
    // No strip at the bottom: the window colour reaches the lower edge.
    EXPECT_EQ(QColor(image.pixel(5, 165)), ui::clBtnFace());
    EXPECT_EQ(QColor(image.pixel(260, 163)), ui::clBtnFace());
}

TEST_F(WindowTest, CloseEndsWithoutWritingSettings) {
    const QByteArray ini = "CaleFisiereBD=C:\\D\r\nServer=s\r\n";
    dir.write("backup.ini", ini);
    auto f = CreateFormIn<TForm1>(dir.path());
    f->show();
    f->edtCaleBD->setText("/elsewhere");
    f->ComboBox1->setEditText("NewDb");
    f->sbClose->click();
    EXPECT_FALSE(f->isVisible());
    f->show();
    EXPECT_TRUE(f->close());
    EXPECT_EQ(dir.read("backup.ini"), ini);
    EXPECT_EQ(dir.entries(), QStringList{"backup.ini"});
}

} // namespace
