#pragma once

// Small fixtures for the window tests.
//
//   TempFolder dir;                              // removed with everything in it
//   dir.write("backup.ini", "Server=srv\r\n");   // bytes, exactly
//   auto form = CreateFormIn<TForm1>(dir.path()); // backup.ini is looked for in dir
//   EXPECT_EQ(dir.read("backup.ini"), "...");
//
// CreateFormIn points the executable's folder at `folder` for as long as the
// returned form lives, then puts it back. With root rights every file can be read
// and written, so the tests of file errors run their step inside WithoutRootRights.

#include "tests/support/QtPrinters.h"
#include "tests/support/TempDir.h"
#include "ui/Application.h"

#include <QByteArray>
#include <QDir>
#include <QString>
#include <memory>

// A TempDir in Qt's terms.
class TempFolder {
public:
    TempFolder();
    const QString& path() const { return path_; }
    QString file(const QString& name) const { return path_ + u'/' + name; }
    void write(const QString& name, const QByteArray& bytes) const;
    QByteArray read(const QString& name) const;
    bool exists(const QString& name) const;
    // Names of everything in the folder, hidden files included.
    QStringList entries() const;

private:
    TempDir dir_;
    QString path_;
};

// Points the executable's folder at `folder` for this scope.
class ExecutableFolderScope {
public:
    explicit ExecutableFolderScope(const QString& folder) { ui::SetExecutableFolderOverride(folder); }
    ~ExecutableFolderScope() { ui::SetExecutableFolderOverride(QString()); }
    ExecutableFolderScope(const ExecutableFolderScope&) = delete;
    ExecutableFolderScope& operator=(const ExecutableFolderScope&) = delete;
};

// A form created with its executable's folder at `folder`; the folder stays
// pointed there until the form is destroyed.
// The folder only matters while the form is created: FormCreate takes the
// settings path from it once.
template <class Form> struct FormInFolder {
    std::unique_ptr<ExecutableFolderScope> scope;
    std::unique_ptr<Form> form; // declared last, so destroyed first

    FormInFolder() = default;
    FormInFolder(FormInFolder&&) noexcept = default;
    FormInFolder& operator=(FormInFolder&& other) noexcept {
        form.reset();
        scope = std::move(other.scope);
        form = std::move(other.form);
        return *this;
    }
    Form* operator->() const { return form.get(); }
    Form& operator*() const { return *form; }
    Form* get() const { return form.get(); }
};

template <class Form> FormInFolder<Form> CreateFormIn(const QString& folder) {
    FormInFolder<Form> result;
    result.scope = std::make_unique<ExecutableFolderScope>(folder);
    result.form = std::make_unique<Form>();
    return result;
}

// Runs as the unprivileged user "nobody" (effective ids) for this scope when the
// process has root rights, so that file permissions apply; does nothing otherwise.
class WithoutRootRights {
public:
    WithoutRootRights();
    ~WithoutRootRights();
    WithoutRootRights(const WithoutRootRights&) = delete;
    WithoutRootRights& operator=(const WithoutRootRights&) = delete;

private:
    bool dropped_ = false;
};

// Sets a file's permission bits (chmod).
void SetMode(const QString& path, unsigned mode);

// Returns once the clock that stamps files has passed the file's modification
// and change times, so that a write from now on gives it other ones (the stamp
// moves in steps of a few milliseconds).
void WaitTillFileTimesArePast(const QString& path);

// Where a test keeps its pictures: $VELKORA_TEST_ARTEFACTS, or the current folder.
QString ArtefactFolder();
