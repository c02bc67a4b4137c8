#include "app/Unit1.h"

#include "app/Edition.h"
#include "app/Pictures.h"
#include "ui/Dialogs.h"

#include <QBitmap>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QProxyStyle>
#include <QRadioButton>
#include <QScreen>
#include <QStyleFactory>
#include <limits>
#include <utility>

TForm1* Form1 = nullptr;

namespace {

// Qt draws password characters as bullets by default; this window shows "*".
class AsteriskPasswordStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// The first of `families` that is installed: font matching would otherwise
// take any substitute for the first name, however much wider it runs.
QStringList installedFirst(const QStringList& families) {
    for (const QString& family : families)
        if (QFontDatabase::hasFamily(family))
            return {family};
    return families;
}

QFont windowFont() {
    QFont font;
    font.setFamilies(installedFirst({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                                     QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                     QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica")}));
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    // The substitutes run a little wider than the original face; the labels are
    // sized to its text.
    if (!font.families().constFirst().contains(QLatin1String("MS Sans Serif")))
        font.setLetterSpacing(QFont::PercentageSpacing, 94);
    return font;
}

QFont panelFont() {
    QFont font;
    font.setFamilies(installedFirst({QStringLiteral("Times New Roman"), QStringLiteral("Liberation Serif"),
                                     QStringLiteral("Nimbus Roman"), QStringLiteral("DejaVu Serif")}));
    font.setPixelSize(11);
    return font;
}

void paintText(QWidget* w, const QColor& color) {
    QPalette palette = w->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::WindowText, color);
    w->setPalette(palette);
}

QLabel* makeLabel(QWidget* parent, const QString& text, QRect geometry, bool black) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(geometry);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFocusPolicy(Qt::NoFocus);
    if (black)
        paintText(label, Qt::black);
    return label;
}

QLineEdit* makeEdit(QWidget* parent, const QString& text, QRect geometry) {
    auto* edit = new QLineEdit(text, parent);
    // A path or server name is never cut: Qt's default limit is 32,767 characters.
    edit->setMaxLength(std::numeric_limits<int>::max());
    edit->setGeometry(geometry);
    edit->setFrame(true);
    ui::SetControlColor(edit, ui::clWindow());
    return edit;
}

QCheckBox* makeCheckBox(QWidget* parent, const QString& text, QRect geometry) {
    auto* box = new QCheckBox(text, parent);
    box->setGeometry(geometry);
    paintText(box, Qt::black);
    return box;
}

ui::TSpeedButton* makeSmallButton(QWidget* parent, QRect geometry) {
    auto* button = new ui::TSpeedButton(parent);
    button->setText(QStringLiteral("..."));
    button->setGeometry(geometry);
    button->setCursor(Qt::ArrowCursor);
    return button;
}

ui::TSpeedButton* makeBigButton(QWidget* parent, const QString& text, QPoint position,
                                PictureSubject picture) {
    auto* button = new ui::TSpeedButton(parent);
    button->setText(text);
    button->setGeometry(QRect(position, QSize(105, edition::kBigButtonHeight)));
    QFont bold = parent->font();
    bold.setBold(true);
    button->setFont(bold);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    const int size = edition::kPictureSize;
    button->setIconSize(QSize(size, size));
    // A 24-bit picture on the window colour, which is keyed out as the class
    // library does with a glyph's background, so a disabled button shows no square.
    const QImage image = DrawPicture(picture, size, edition::FormColor());
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setMask(
        QBitmap::fromImage(image.createMaskFromColor(edition::FormColor().rgb(), Qt::MaskInColor)));
    button->setIcon(pixmap);
    return button;
}

QIcon makeWindowIcon() {
    QIcon icon;
    for (int size : edition::kWindowIconSizes)
        icon.addPixmap(QPixmap::fromImage(
            DrawPicture(edition::kIconSubject, size,
                        edition::kWindowIconTransparent ? QColor() : edition::IconBackground())));
    return icon;
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    Form1 = this;
    ui::SetMainWindow(this);
    CreateControls();
    ConnectEvents();
    ConnectProgress();
    RunHandler([this] { FormCreate(this); });
}

TForm1::~TForm1() {
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::CreateControls() {
    setWindowTitle(QString::fromUtf8(edition::kFormCaption));
    setWindowIcon(makeWindowIcon());
    setFixedSize(525, 168);
    setFont(windowFont());
    QPalette palette = this->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, edition::FormColor());
        palette.setColor(group, QPalette::Button, edition::FormColor());
    }
    setPalette(palette);
    setAutoFillBackground(true);

    Label1 = makeLabel(this, QStringLiteral("Nume BD "), QRect(36, 21, 49, 13), true);

    ComboBox1 = new QComboBox(this);
    ui::SetComboBoxStyle(ComboBox1, ui::ComboStyle::csDropDown);
    ComboBox1->setFrame(true);
    ComboBox1->setGeometry(88, 17, 169, 21);
    ComboBox1->addItem(QString());
    ComboBox1->setEditText(QString());
    ui::SetControlColor(ComboBox1, ui::clWindow());

    cbBackUp = makeCheckBox(this, QStringLiteral("Back-up"), QRect(264, 17, 69, 17));
    cbZip = makeCheckBox(this, QStringLiteral("Zip"), QRect(336, 17, 69, 17));
    cbZip->setEnabled(false);

    RadioGroup1 = new ui::TRadioGroup(QStringLiteral("SQL Server"),
                                      {QStringLiteral("2000"), QStringLiteral("2005")}, 2, this);
    RadioGroup1->setGeometry(376, 4, 139, 31);
    RadioGroup1->SetItemIndex(0);

    Label5 = makeLabel(this, QStringLiteral("Server"), QRect(52, 49, 31, 13), true);
    edtServer = makeEdit(this, QString(), QRect(88, 45, 120, 19));
    Label6 = makeLabel(this, QStringLiteral("User"), QRect(208, 49, 22, 13), true);
    edtUser = makeEdit(this, QString(), QRect(236, 45, 120, 19));
    Label7 = makeLabel(this, QStringLiteral("Parola"), QRect(360, 49, 30, 13), false);
    edtParola = makeEdit(this, QString(), QRect(396, 45, 120, 19));
    edtParola->setEchoMode(QLineEdit::Password);
    auto* asterisks = new AsteriskPasswordStyle(QStyleFactory::create(style()->name()));
    asterisks->setParent(this);
    edtParola->setStyle(asterisks);

    Label3 = makeLabel(this, QStringLiteral("Cale fisiere BD"), QRect(15, 75, 69, 13), true);
    edtCaleBD = makeEdit(this, QStringLiteral("D:\\MSSQL\\DATA"), QRect(88, 73, 397, 19));
    sbCaleBD = makeSmallButton(this, QRect(494, 76, 21, 19));
    Label4 = makeLabel(this, QStringLiteral("Cale fisier BAK"), QRect(14, 105, 69, 13), true);
    edtCaleBak = makeEdit(this, QStringLiteral("D:\\KIT\\BAZE DE DATE\\BAZA.BAK"), QRect(88, 101, 397, 19));
    sbCaleBak = makeSmallButton(this, QRect(494, 101, 21, 19));

    sbRestore =
        makeBigButton(this, QStringLiteral("Restore"), edition::kRestorePosition, edition::kRestorePicture);
    sbBackUp =
        makeBigButton(this, QStringLiteral("Back-up"), edition::kBackUpPosition, edition::kBackUpPicture);
    sbBackUp->setVisible(false);
    sbShrink = makeBigButton(this, QStringLiteral("Shrink"), QPoint(196, 125), edition::kShrinkPicture);
    sbShrink->setEnabled(false);
    sbDelete = makeBigButton(this, QStringLiteral("Delete"), QPoint(308, 125), edition::kDeletePicture);
    sbDelete->setEnabled(false);
    sbClose = makeBigButton(this, QStringLiteral("Close"), edition::kClosePosition, edition::kClosePicture);

    // The strip along the bottom edge; its caption and Label2's carry a maker's
    // line that FormCreate blanks before the window is shown.
    Panel1 = new QLabel(this);
    Panel1->setGeometry(0, 152, 525, 16);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Panel1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Panel1->setFont(panelFont());
    Panel1->setFocusPolicy(Qt::NoFocus);
    Panel1->setAutoFillBackground(true);
    QPalette sky = Panel1->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        sky.setColor(group, QPalette::Window, QColor(166, 202, 240));
    Panel1->setPalette(sky);
    Panel1->setText(QStringLiteral("Velkora"));
    Label2 = new QLabel(QStringLiteral("Velkora"), Panel1);
    Label2->setGeometry(396, 1, 126, 14);
    Label2->setFocusPolicy(Qt::NoFocus);
    Panel1->setVisible(edition::kPanelShown);

    od = std::make_unique<ui::TOpenDialog>(this);

    setTabOrder(ComboBox1, edtServer);
    setTabOrder(edtServer, edtUser);
    setTabOrder(edtUser, edtParola);
    setTabOrder(edtParola, edtCaleBD);
    setTabOrder(edtCaleBD, edtCaleBak);
    setTabOrder(edtCaleBak, cbBackUp);
    setTabOrder(cbBackUp, cbZip);
    setTabOrder(cbZip, RadioGroup1->Button(0));
    setTabOrder(RadioGroup1->Button(0), RadioGroup1->Button(1));
}

template <class Handler> void TForm1::RunHandler(Handler&& handler) {
    ++handlersRunning_;
    ui::RunEventHandler([&] {
        try {
            std::forward<Handler>(handler)();
        } catch (const ops::CallAbandoned&) {
            // The window is closing: there is nobody to tell.
        }
    });
    --handlersRunning_;
    if (handlersRunning_ == 0)
        writeSent_ = false;
    if (handlersRunning_ == 0 && closeHeld_) {
        closeHeld_ = false;
        close();
    }
}

template <class Button> void TForm1::OnClick(Button* button, void (TForm1::*handler)(QObject*)) {
    connect(button, &Button::clicked, this,
            [this, button, handler] { RunHandler([&] { (this->*handler)(button); }); });
}

void TForm1::OnToggle(QCheckBox* box, void (TForm1::*handler)(QObject*)) {
    connect(box, &QCheckBox::toggled, this,
            [this, box, handler] { RunHandler([&] { (this->*handler)(box); }); });
}

void TForm1::ConnectEvents() {
    OnClick(sbCaleBD, &TForm1::sbCaleBDClick);
    OnClick(sbCaleBak, &TForm1::sbCaleBakClick);
    OnClick(sbClose, &TForm1::sbCloseClick);
    OnToggle(cbBackUp, &TForm1::cbBackUpClick);
    OnClick(sbRestore, &TForm1::sbRestoreClick);
    OnClick(sbShrink, &TForm1::sbShrinkClick);
    OnClick(sbDelete, &TForm1::sbDeleteClick);
    OnClick(sbBackUp, &TForm1::sbBackUpClick);
}

void TForm1::sbCloseClick(QObject*) {
    close();
}

ui::InputHold TForm1::HoldRunInput() {
    return ui::InputHold(this, {ComboBox1, edtServer, edtUser, edtParola, edtCaleBD, edtCaleBak}, {sbClose});
}

void TForm1::closeEvent(QCloseEvent* event) {
    // The title bar's button, and Close clicked at a pacing point or during a
    // sign-in, all come here.
    if (handlersRunning_ > 0 && closeEndsTheWait_) {
        // A sign-in can wait for a silent server up to the connection's time-out,
        // and a statement that only reads for a stalled one up to the command's.
        // Nothing has been written: the window closes at once (it lives on for the
        // handler), and the run ends with the call, a sign-in's within a second.
        ADOConnection.GiveUp();
#if VELKORA_ARCHIVING
        // A restore's extraction ends too, leaving no file: nothing has reached
        // the server since the lookup.
        unzipGivenUp_ = true;
#endif
        QWidget::closeEvent(event);
        return;
    }
    if (handlersRunning_ > 0) {
        // Once a statement has been sent, the run goes to its end: a restore cut
        // short leaves its database unusable, and the run's archive and its
        // completion step still need the window.
        closeHeld_ = true;
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (placed_)
        return;
    placed_ = true;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = edition::kPlacement == WindowPlacement::DesktopCenter ? screen->virtualGeometry()
                                                                             : screen->geometry();
    const QSize outer = frameGeometry().size();
    move(area.left() + (area.width() - outer.width()) / 2, area.top() + (area.height() - outer.height()) / 2);
}
