#pragma once

#include <QColor>
#include <QGroupBox>
#include <QString>
#include <QStringList>
#include <QToolButton>

class QComboBox;
class QRadioButton;

namespace ui {

// Combo box styles under the class library's numbers: an editable drop-down, or
// a pick-only drop-down list.
enum class ComboStyle { csDropDown = 0, csDropDownList = 2 };
ComboStyle ComboBoxStyle(const QComboBox* box);
// Switching to the pick-only list keeps the text only when it names an item; the
// editable drop-down completes nothing.
void SetComboBoxStyle(QComboBox* box, ComboStyle style);
// Replaces every item. An editable box keeps the text that was typed into it; a
// pick-only one is left with nothing selected.
void SetComboBoxItems(QComboBox* box, const QStringList& items);

// Background colour of an edit box or combo box.
QColor ControlColor(const QWidget* control);
void SetControlColor(QWidget* control, const QColor& color);
// The system window colour (edit box background) and the button-face colour.
QColor clWindow();
QColor clBtnFace();

// The text split into lines as the class library's string lists do it: a line
// ends at CR LF, a lone CR or a lone LF; a break at the very end adds no empty line.
QStringList TextToLines(const QString& text);

// A speed button: flat, never takes the keyboard focus.
class TSpeedButton : public QToolButton {
public:
    explicit TSpeedButton(QWidget* parent);
};

// A group of radio buttons with one selected item, addressed by index.
class TRadioGroup : public QGroupBox {
public:
    TRadioGroup(const QString& caption, const QStringList& items, int columns, QWidget* parent);
    int ItemIndex() const;
    void SetItemIndex(int index);
    QRadioButton* Button(int index) const { return buttons_.value(index); }
    int Count() const { return static_cast<int>(buttons_.size()); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutButtons();
    void updateFocusPolicies();
    QList<QRadioButton*> buttons_;
    int columns_;
};

// The file-open dialog component: keeps its initial folder and the file name of
// its last confirmed run, and runs through the dialog seam.
class TOpenDialog {
public:
    explicit TOpenDialog(QWidget* owner) : owner_(owner) {}
    QString InitialDir;
    QString FileName;
    // True when the user confirmed; FileName then holds the chosen full path.
    bool Execute();

private:
    QWidget* owner_;
};

} // namespace ui
