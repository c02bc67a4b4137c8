#pragma once

// Checks of the main window shared by the two editions' window tests; each test
// file gives its own edition's values.

#include "app/Unit1.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestFiles.h"

#include <QApplication>
#include <QKeyEvent>
#include <QRadioButton>
#include <QScreen>
#include <gtest/gtest.h>

struct ControlPlace {
    const char* name;
    QRect geometry;
};

// The controls that sit in the same place in both editions.
inline std::vector<ControlPlace> CommonPlaces(TForm1& f) {
    (void)f;
    return {
        {"Label1", {36, 21, 49, 13}},       {"ComboBox1", {88, 17, 169, 21}},
        {"cbBackUp", {264, 17, 69, 17}},    {"cbZip", {336, 17, 69, 17}},
        {"RadioGroup1", {376, 4, 139, 31}}, {"Label5", {52, 49, 31, 13}},
        {"edtServer", {88, 45, 120, 19}},   {"Label6", {208, 49, 22, 13}},
        {"edtUser", {236, 45, 120, 19}},    {"Label7", {360, 49, 30, 13}},
        {"edtParola", {396, 45, 120, 19}},  {"Label3", {15, 75, 69, 13}},
        {"edtCaleBD", {88, 73, 397, 19}},   {"sbCaleBD", {494, 76, 21, 19}},
        {"Label4", {14, 105, 69, 13}},      {"edtCaleBak", {88, 101, 397, 19}},
        {"sbCaleBak", {494, 101, 21, 19}},  {"Panel1", {0, 152, 525, 16}},
    };
}

inline QWidget* ControlByName(TForm1& f, const char* name) {
    const std::map<std::string, QWidget*> controls = {
        {"Label1", f.Label1},         {"ComboBox1", f.ComboBox1},     {"cbBackUp", f.cbBackUp},
        {"cbZip", f.cbZip},           {"RadioGroup1", f.RadioGroup1}, {"Label5", f.Label5},
        {"edtServer", f.edtServer},   {"Label6", f.Label6},           {"edtUser", f.edtUser},
        {"Label7", f.Label7},         {"edtParola", f.edtParola},     {"Label3", f.Label3},
        {"edtCaleBD", f.edtCaleBD},   {"sbCaleBD", f.sbCaleBD},       {"Label4", f.Label4},
        {"edtCaleBak", f.edtCaleBak}, {"sbCaleBak", f.sbCaleBak},     {"Panel1", f.Panel1},
        {"sbRestore", f.sbRestore},   {"sbBackUp", f.sbBackUp},       {"sbShrink", f.sbShrink},
        {"sbDelete", f.sbDelete},     {"sbClose", f.sbClose},         {"Label2", f.Label2},
    };
    return controls.at(name);
}

// The widgets that Tab visits from the combo box, until it comes back to it.
inline std::vector<QWidget*> TabCycle(TForm1& f) {
    f.show();
    QApplication::setActiveWindow(&f);
    f.ComboBox1->setFocus(Qt::OtherFocusReason);
    std::vector<QWidget*> visited;
    for (int i = 0; i < 20; ++i) {
        QWidget* current = QApplication::focusWidget();
        if (!current)
            break;
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(current, &tab);
        QWidget* next = QApplication::focusWidget();
        // An editable combo box hands its focus to its line edit.
        if (next && next->parentWidget() == f.ComboBox1)
            next = f.ComboBox1;
        if (!next || next == f.ComboBox1)
            break;
        visited.push_back(next);
    }
    f.hide();
    return visited;
}

inline void SaveArtefact(QWidget& w, const QString& name) {
    const QPixmap picture = w.grab();
    EXPECT_EQ(picture.size(), QSize(525, 168));
    EXPECT_TRUE(picture.save(ArtefactFolder() + u'/' + name, "PNG"));
}

// Shows the window once and checks that it lands centred on `area`, up to the
// window frame, whose size the platform tells only after the first placement.
inline void ExpectShownCentredOn(TForm1& f, const QRect& area) {
    f.show();
    const QRect frame = f.frameGeometry();
    const QRect client = f.geometry();
    f.hide();
    const QPoint off = frame.center() - area.center();
    EXPECT_LE(std::abs(off.x()), frame.width() - client.width() + 1) << off.x();
    EXPECT_LE(std::abs(off.y()), frame.height() - client.height() + 1) << off.y();
}
