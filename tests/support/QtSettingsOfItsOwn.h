#pragma once

// Qt keeps what its file dialogs remember (the folders visited, the widths of their columns) in the
// user's settings. A test program keeps them in a folder of its own while it lives, so that no run
// sees what another left there, nor leaves anything for the user.

#include <QSettings>
#include <QTemporaryDir>

class QtSettingsOfItsOwn {
public:
    QtSettingsOfItsOwn() {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder_.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder_.path());
    }
    QtSettingsOfItsOwn(const QtSettingsOfItsOwn&) = delete;
    QtSettingsOfItsOwn& operator=(const QtSettingsOfItsOwn&) = delete;

private:
    QTemporaryDir folder_;
};
