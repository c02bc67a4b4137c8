#pragma once

// Qt keeps what its file dialogs remember (the folders visited, the widths of their columns) in the
// user's settings. A test program keeps them in a folder of its own while it lives, so that no run
// sees what another left there, nor leaves anything for the user.

#include "tests/support/TempDir.h"

#include <QFile>
#include <QSettings>

class QtSettingsOfItsOwn {
public:
    QtSettingsOfItsOwn() {
        const QString folder = QFile::decodeName(folder_.path().c_str());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    }
    QtSettingsOfItsOwn(const QtSettingsOfItsOwn&) = delete;
    QtSettingsOfItsOwn& operator=(const QtSettingsOfItsOwn&) = delete;

private:
    TempDir folder_;
};
