#include "ui/Controls.h"

#include "ui/Dialogs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QPalette>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionGroupBox>

namespace ui {

ComboStyle ComboBoxStyle(const QComboBox* box) {
    return box->isEditable() ? ComboStyle::csDropDown : ComboStyle::csDropDownList;
}

void SetComboBoxStyle(QComboBox* box, ComboStyle style) {
    const bool editable = style == ComboStyle::csDropDown;
    if (box->isEditable() == editable)
        return;
    const QString text = box->currentText();
    box->setEditable(editable);
    if (editable) {
        box->setInsertPolicy(QComboBox::NoInsert);
        // Each new line edit comes with a completer that finishes a typed name into
        // a listed one ("Sales" into "Salesman") and matches letter case loosely
        // ("sales" into "Sales"): the box holds exactly what was typed or picked.
        box->setCompleter(nullptr);
        box->setEditText(text);
    } else {
        box->setCurrentIndex(box->findText(text, Qt::MatchExactly));
    }
}

void SetComboBoxItems(QComboBox* box, const QStringList& items) {
    const QString text = box->currentText();
    box->clear();
    box->addItems(items);
    if (box->isEditable()) {
        box->setCurrentIndex(-1);
        box->setEditText(text);
    } else {
        box->setCurrentIndex(-1);
    }
}

QColor ControlColor(const QWidget* control) {
    return control->palette().color(QPalette::Base);
}

void SetControlColor(QWidget* control, const QColor& color) {
    QPalette palette = control->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, color);
    control->setPalette(palette);
}

QColor clWindow() {
    return QColor(255, 255, 255);
}
QColor clBtnFace() {
    return QApplication::palette().color(QPalette::Active, QPalette::Button);
}

QStringList TextToLines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        if (c == u'\r' || c == u'\n') {
            lines.append(text.mid(start, i - start));
            if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
                ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}

TSpeedButton::TSpeedButton(QWidget* parent) : QToolButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    setAutoRaise(true);
}

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, int columns, QWidget* parent)
    : QGroupBox(caption, parent), columns_(columns) {
    auto* group = new QButtonGroup(this);
    for (const QString& item : items) {
        auto* button = new QRadioButton(item, this);
        group->addButton(button);
        buttons_.append(button);
        connect(button, &QRadioButton::toggled, this, [this] { updateFocusPolicies(); });
    }
    updateFocusPolicies();
    layoutButtons();
}

// Tab reaches the group once, on its selected item (the first when none is).
void TRadioGroup::updateFocusPolicies() {
    const int selected = qMax(0, ItemIndex());
    for (int i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setFocusPolicy(i == selected ? Qt::StrongFocus : Qt::ClickFocus);
}

int TRadioGroup::ItemIndex() const {
    for (int i = 0; i < buttons_.size(); ++i)
        if (buttons_[i]->isChecked())
            return i;
    return -1;
}

void TRadioGroup::SetItemIndex(int index) {
    if (index >= 0 && index < buttons_.size())
        buttons_[index]->setChecked(true);
}

void TRadioGroup::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    layoutButtons();
}

// The items share the room under the caption in equal columns, as the class
// library's radio group lays them out.
void TRadioGroup::layoutButtons() {
    if (buttons_.isEmpty() || columns_ < 1)
        return;
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    const QRect inner =
        style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxContents, this);
    const int rows = (static_cast<int>(buttons_.size()) + columns_ - 1) / columns_;
    const int left = 8;
    const int columnWidth = (width() - left) / columns_;
    // The items sit just under the caption, as low as the frame lets them.
    const int top = qMax(0, inner.top() - 5);
    const int rowHeight = qMax(1, (height() - top - 1) / rows);
    for (int i = 0; i < buttons_.size(); ++i) {
        const int column = i / rows;
        const int row = i % rows;
        buttons_[i]->setGeometry(left + column * columnWidth, top + row * rowHeight, columnWidth - 2,
                                 rowHeight);
    }
}

bool TOpenDialog::Execute() {
    const std::optional<QString> chosen = Dialogs().openFile(owner_, InitialDir, FileName);
    if (!chosen)
        return false;
    FileName = *chosen;
    return true;
}

} // namespace ui
