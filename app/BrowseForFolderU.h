#pragma once

#include <QString>

// The folder browser, modal over the main window: only folders can be chosen,
// and it opens on `InitialFolder` (nothing preselected when that is empty).
// Returns the chosen folder without a trailing separator (a root keeps its
// own), or empty text when the user cancelled.
QString BrowseForFolder(const QString& Title, const QString& InitialFolder);
