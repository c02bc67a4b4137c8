#pragma once

// Where backup.ini lives. The program keeps it beside its executable. An installed
// program's folder is not the user's to write, so the packaged programs keep it in
// the user's configuration folder instead, a folder of each edition's own there:
// on Linux $XDG_CONFIG_HOME/velkora/ (velkora-lite/ for the plain edition), with
// ~/.config in place of the variable when it is unset or empty.

#include <QString>

enum class SettingsPlace {
    ExecutableFolder,
    UserConfigFolder,
};

// Chosen once by the program entry, before the window is created.
void SetSettingsPlace(SettingsPlace place);

// Full path of backup.ini in the current place. The user's configuration folder is
// created when missing; when it cannot be, the path is given all the same, and
// writing the file then reports the error as for any other folder.
QString SettingsFilePath();
