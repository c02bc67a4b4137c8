// Any bytes as backup.ini: reading them never crashes, and writing the list back
// unchanged, or after save settings has set its three keys to the values they
// already hold, keeps every line's content byte for byte (each line then ends
// in CR LF; a key save settings sets is spelled its way).
#include "app/SettingsFile.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "settings file property broken: %s\n", what);
    std::abort();
}

// The lines as the format defines them, worked out on the bytes alone: a NUL
// ends the text; CR LF, a lone CR and a lone LF end a line; a break at the very
// end gives no empty last line.
std::vector<std::string> LinesOf(std::string text) {
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            line += text[i];
            continue;
        }
        lines.push_back(line);
        line.clear();
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines)
        bytes += line + "\r\n";
    return bytes;
}

// The first entry whose name is `key`, compared as the program compares names.
std::ptrdiff_t FirstWithName(const SettingsLines& settings, const QString& key) {
    for (qsizetype i = 0; i < settings.size(); ++i) {
        const QString& text = settings.at(i).text;
        const qsizetype eq = text.indexOf(u'=');
        if (eq >= 0 && QStringView(text).left(eq).compare(key, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    SettingsLines settings =
        SettingsLines::FromBytes(QByteArray(input.data(), static_cast<qsizetype>(input.size())));
    std::vector<std::string> lines = LinesOf(input);
    if (static_cast<std::size_t>(settings.size()) != lines.size())
        Broken("one entry for every line");
    const QByteArray unchanged = settings.ToBytes();
    if (std::string(unchanged.constData(), static_cast<std::size_t>(unchanged.size())) != Joined(lines))
        Broken("an unchanged list is written back byte for byte");

    // What save settings does when no box was changed: each of its keys set to
    // the value it already has. Its first line is respelled with the key, or
    // removed when its value is empty; the value's bytes stay as they were.
    for (const char* key : {"CaleFisiereBD", "CaleFisierBak", "DataBases"}) {
        const QString name = QString::fromLatin1(key);
        const std::ptrdiff_t i = FirstWithName(settings, name);
        settings.setValue(name, settings.value(name));
        if (i < 0)
            continue;
        std::string& line = lines[static_cast<std::size_t>(i)];
        const std::string value = line.substr(line.find('=') + 1);
        if (value.empty())
            lines.erase(lines.begin() + i);
        else
            line = key + ("=" + value);
    }
    const QByteArray saved = settings.ToBytes();
    if (std::string(saved.constData(), static_cast<std::size_t>(saved.size())) != Joined(lines))
        Broken("save settings changes no line's content but its key's spelling");
    return 0;
}
