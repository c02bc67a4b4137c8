#include "tests/support/ScriptedDialogs.h"

#include "ui/Application.h"

#include <gtest/gtest.h>

const char* DialogKindName(ui::DialogKind kind) {
    switch (kind) {
    case ui::DialogKind::Message:
        return "message box";
    case ui::DialogKind::Confirmation:
        return "confirmation";
    case ui::DialogKind::Error:
        return "error display";
    case ui::DialogKind::FolderBrowser:
        return "folder browser";
    case ui::DialogKind::OpenFile:
        return "open dialog";
    }
    return "?";
}

ScriptedDialogs::ScriptedDialogs() : previous_(ui::SetDialogProvider(this)) {}

ScriptedDialogs::~ScriptedDialogs() {
    ui::SetDialogProvider(previous_);
    for (const Step& step : script_)
        ADD_FAILURE() << "scripted " << DialogKindName(step.kind) << " never shown"
                      << (step.text ? ": \"" + step.text->toStdString() + "\"" : std::string());
}

void ScriptedDialogs::expectMessage(std::optional<QString> text) {
    script_.push_back({ui::DialogKind::Message, std::move(text), false, std::nullopt});
}

void ScriptedDialogs::expectError(std::optional<QString> text) {
    script_.push_back({ui::DialogKind::Error, std::move(text), false, std::nullopt});
}

void ScriptedDialogs::answerConfirm(bool yes, std::optional<QString> text) {
    script_.push_back({ui::DialogKind::Confirmation, std::move(text), yes, std::nullopt});
}

void ScriptedDialogs::answerFolder(std::optional<QString> folder) {
    script_.push_back({ui::DialogKind::FolderBrowser, std::nullopt, false, std::move(folder)});
}

void ScriptedDialogs::answerOpenFile(std::optional<QString> file) {
    script_.push_back({ui::DialogKind::OpenFile, std::nullopt, false, std::move(file)});
}

QStringList ScriptedDialogs::texts() const {
    QStringList result;
    for (const Shown& s : shown_)
        if (s.kind == ui::DialogKind::Message || s.kind == ui::DialogKind::Confirmation ||
            s.kind == ui::DialogKind::Error)
            result << s.text;
    return result;
}

void ScriptedDialogs::clear() {
    script_.clear();
    shown_.clear();
}

std::optional<ScriptedDialogs::Step> ScriptedDialogs::take(ui::DialogKind kind, const QString& text) {
    if (script_.empty()) {
        ADD_FAILURE() << "unexpected " << DialogKindName(kind) << ": \"" << text.toStdString() << "\"";
        return std::nullopt;
    }
    Step step = script_.front();
    script_.pop_front();
    if (step.kind != kind) {
        ADD_FAILURE() << "expected a " << DialogKindName(step.kind) << ", the program showed a "
                      << DialogKindName(kind) << ": \"" << text.toStdString() << "\"";
        return std::nullopt;
    }
    if (step.text && *step.text != text) {
        ADD_FAILURE() << DialogKindName(kind) << " text\n  expected: \"" << step.text->toStdString()
                      << "\"\n  shown:    \"" << text.toStdString() << "\"";
    }
    return step;
}

void ScriptedDialogs::record(Shown shown) {
    shown_.push_back(std::move(shown));
    if (observer_)
        observer_(shown_.back());
}

void ScriptedDialogs::showMessage(const QString& caption, const QString& text) {
    record({ui::DialogKind::Message, caption, text, {}, ui::ProcessMessagesCount()});
    take(ui::DialogKind::Message, text);
}

bool ScriptedDialogs::confirm(const QString& caption, const QString& text, ui::YesAccepted yes) {
    record({ui::DialogKind::Confirmation, caption, text, {}, ui::ProcessMessagesCount(), yes});
    const auto step = take(ui::DialogKind::Confirmation, text);
    return step && step->yes;
}

void ScriptedDialogs::showError(const QString& caption, const QString& text) {
    record({ui::DialogKind::Error, caption, text, {}, ui::ProcessMessagesCount()});
    take(ui::DialogKind::Error, text);
}

std::optional<QString> ScriptedDialogs::browseForFolder(QWidget*, const QString& title,
                                                        const QString& initialFolder) {
    record({ui::DialogKind::FolderBrowser, title, initialFolder, {}, ui::ProcessMessagesCount()});
    const auto step = take(ui::DialogKind::FolderBrowser, initialFolder);
    return step ? step->answer : std::nullopt;
}

std::optional<QString> ScriptedDialogs::openFile(QWidget*, const QString& initialDir,
                                                 const QString& fileName) {
    record({ui::DialogKind::OpenFile, QString(), initialDir, fileName, ui::ProcessMessagesCount()});
    const auto step = take(ui::DialogKind::OpenFile, initialDir);
    return step ? step->answer : std::nullopt;
}
