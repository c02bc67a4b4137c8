#pragma once

#include <QString>
#include <functional>

namespace ui {

// The application title: the executable's file name up to its first ".", every
// character after the first in lower case. It captions the plain message box and
// the general error display.
QString ApplicationTitle();
QString TitleFromFileName(const QString& fileName);

// The folder of the running executable (no trailing separator except the root).
// Tests point it elsewhere with SetExecutableFolderOverride; an empty text goes
// back to the real one.
QString ExecutableFolder();
void SetExecutableFolderOverride(const QString& folder);

// The application-wide screen cursor, kept as the class library's numbers so
// that tests can read it.
constexpr int crDefault = 0;
constexpr int crHourGlass = -11;
int ScreenCursor();
void SetScreenCursor(int cursor);

// Message pacing: lets every pending window message through.
void ProcessMessages();
// How often ProcessMessages has run since the program started.
long long ProcessMessagesCount();
// Called at every ProcessMessages, before the messages are processed; tests use
// it to see where pacing happens. Returns the previous hook.
using PacingHook = std::function<void()>;
PacingHook SetProcessMessagesHook(PacingHook hook);

} // namespace ui
