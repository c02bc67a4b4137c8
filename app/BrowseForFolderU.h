#pragma once

#include <QString>

// The folder browser, modal over the main window: only folders can be chosen,
// and it opens with `InitialFolder` selected (with or without a trailing
// separator); from the file system's root with nothing selected when that is
// empty or names a place on the server's machine.
// Returns the chosen folder without a trailing separator (a root keeps its
// own), or empty text when the user cancelled.
QString BrowseForFolder(const QString& Title, const QString& InitialFolder);
