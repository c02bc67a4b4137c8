#include "app/SettingsFile.h"

#include "posix/FileDescriptor.h"
#include "ui/Error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString reason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void fail(const char* what, const QString& path, const QString& why) {
    throw ui::Error(QStringLiteral("%1 \"%2\". %3").arg(QLatin1String(what), path, why));
}

[[noreturn]] void fail(const char* what, const QString& path, int error) {
    fail(what, path, reason(error));
}

QByteArray localPath(const QString& path) {
    return QFile::encodeName(path);
}

int currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<int>(mask);
}

// Used only when the folder lets nobody create files but the file itself may be
// written: then the file can only be rewritten where it is. The room for the
// new text is reserved before a byte of the old one is touched, so that a full
// disk leaves the file as it was; only then is the text written over the old
// one and the file cut to its length.
void writeInPlace(const QString& path, const QByteArray& bytes) {
    posix::FileDescriptor fd(::open(localPath(path).constData(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail("Cannot create file", path, errno);
    if (!bytes.isEmpty()) {
        if (const int error = ::posix_fallocate(fd.get(), 0, bytes.size()); error != 0)
            fail("Cannot write file", path, error);
    }
    if (const posix::Transfer written =
            posix::WriteFully(fd.get(), bytes.constData(), static_cast<size_t>(bytes.size()));
        written.error != 0)
        fail("Cannot write file", path, written.error);
    if (::ftruncate(fd.get(), bytes.size()) != 0 || ::fsync(fd.get()) != 0)
        fail("Cannot write file", path, errno);
    if (::close(fd.release()) != 0)
        fail("Cannot write file", path, errno);
}

// Windows-1250 from 0x80 up. Its five unassigned bytes (0x81, 0x83, 0x88, 0x90,
// 0x98) stand for the control characters of the same number, so that every
// byte reads back as itself.
constexpr char16_t kWindows1250[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x0160, 0x2039, 0x015A,
    0x0164, 0x017D, 0x0179, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD,
    0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA,
    0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4,
    0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// The text in Windows-1250, or nothing when a character has no byte there.
std::optional<QByteArray> toWindows1250(const QString& text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            bytes += static_cast<char>(c.unicode());
            continue;
        }
        const auto* found = std::find(std::begin(kWindows1250), std::end(kWindows1250), c.unicode());
        if (found == std::end(kWindows1250))
            return std::nullopt;
        bytes += static_cast<char>(0x80 + (found - std::begin(kWindows1250)));
    }
    return bytes;
}

// A line that is valid UTF-8 (and so reads back as its own bytes) is UTF-8;
// any other is Windows-1250.
SettingsLines::Line decodeLine(QByteArrayView bytes) {
    // A byte-order mark is no part of the format: it stays in the first line.
    QStringDecoder utf8(QStringConverter::Utf8,
                        QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError() && text.toUtf8() == bytes)
        return {text, SettingsLines::Encoding::Utf8};
    text.clear();
    text.reserve(bytes.size());
    for (const char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        text += QChar(u < 0x80 ? char16_t(u) : kWindows1250[u - 0x80]);
    }
    return {text, SettingsLines::Encoding::Windows1250};
}

// A settings file holds a few lines; one far larger is no settings file, and read
// whole it would hold memory for as long as the program runs.
constexpr qsizetype kMostSettingsBytes = 16 << 20;
const char* const kTooLarge = "Fisierul are mai mult de 16 MiB.";

// Only a regular file is read: a FIFO would never end the start-up, and a
// device such as /dev/zero would read until memory ran out.
QByteArray readSettingsBytes(const QString& path) {
    const QString notRegular = QStringLiteral("Not a regular file");
    struct stat st {};
    if (::stat(localPath(path).constData(), &st) != 0)
        fail("Cannot open file", path, errno);
    if (!S_ISREG(st.st_mode))
        fail("Cannot open file", path, S_ISDIR(st.st_mode) ? reason(EISDIR) : notRegular);
    posix::FileDescriptor fd(
        ::open(localPath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        fail("Cannot open file", path, errno);
    // The name may have been given to something else since it was looked at.
    if (::fstat(fd.get(), &st) != 0)
        fail("Cannot open file", path, errno);
    if (!S_ISREG(st.st_mode))
        fail("Cannot open file", path, notRegular);
    if (st.st_size > kMostSettingsBytes)
        fail("Cannot open file", path, QString::fromUtf8(kTooLarge));
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const posix::Transfer got = posix::ReadFully(fd.get(), buffer, sizeof buffer);
        if (got.error != 0)
            fail("Cannot read file", path, got.error);
        const qsizetype n = static_cast<qsizetype>(got.bytes);
        if (n == 0)
            break;
        // The file may grow while it is read.
        if (bytes.size() + n > kMostSettingsBytes)
            fail("Cannot open file", path, QString::fromUtf8(kTooLarge));
        bytes.append(buffer, n);
        // A NUL ends the text: nothing after it is ever looked at.
        if (std::memchr(buffer, '\0', static_cast<size_t>(n)) != nullptr)
            break;
    }
    return bytes;
}

} // namespace

bool SettingsFileExists(const QString& path) {
    struct stat st {};
    return ::stat(localPath(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void ReadSettingsFile(const QString& path, SettingsLines& lines) {
    try {
        lines = SettingsLines::FromBytes(readSettingsBytes(path));
    } catch (...) {
        lines.markUnread(ui::CurrentExceptionMessage());
        throw;
    }
}

void WriteSettingsFile(const QString& path, const SettingsLines& lines) {
    // A list that does not hold the file must never replace it.
    if (lines.readError())
        throw ui::Error(*lines.readError());
    const QByteArray bytes = lines.ToBytes();

    // A link is followed, so that the file it names is the one replaced.
    QString target = path;
    struct stat old {};
    const bool exists = ::stat(localPath(path).constData(), &old) == 0;
    if (exists) {
        if (S_ISDIR(old.st_mode))
            fail("Cannot create file", path, EISDIR);
        // A link to a device or a FIFO must never have a file put in its place.
        if (!S_ISREG(old.st_mode))
            fail("Cannot create file", path, QStringLiteral("Not a regular file"));
        // The file is replaced only where it could have been overwritten.
        if (::faccessat(AT_FDCWD, localPath(path).constData(), W_OK, AT_EACCESS) != 0)
            fail("Cannot create file", path, errno);
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty())
            target = canonical;
    }

    const QString folder = QFileInfo(target).absolutePath();
    QByteArray temporary = localPath(folder + QStringLiteral("/.backup.ini.XXXXXX"));
    posix::FileDescriptor fd(::mkstemp(temporary.data()));
    if (fd.get() < 0) {
        const int error = errno;
        if (exists && (error == EACCES || error == EPERM)) {
            writeInPlace(target, bytes);
            return;
        }
        fail("Cannot create file", path, error);
    }
    auto discard = [&](const char* what, int error) {
        ::unlink(temporary.constData());
        fail(what, path, error);
    };
    const mode_t mode = exists ? (old.st_mode & 07777) : static_cast<mode_t>(0666 & ~currentUmask());
    if (::fchmod(fd.get(), mode) != 0)
        discard("Cannot create file", errno);
    if (const posix::Transfer written =
            posix::WriteFully(fd.get(), bytes.constData(), static_cast<size_t>(bytes.size()));
        written.error != 0)
        discard("Cannot write file", written.error);
    if (::fsync(fd.get()) != 0)
        discard("Cannot write file", errno);
    if (::close(fd.release()) != 0)
        discard("Cannot write file", errno);
    if (::rename(temporary.constData(), localPath(target).constData()) != 0)
        discard("Cannot create file", errno);
    posix::FileDescriptor dir(::open(localPath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

SettingsLines::SettingsLines(const QStringList& texts) {
    for (const QString& text : texts)
        lines_.push_back(Line{text, Encoding::Utf8});
}

SettingsLines SettingsLines::FromBytes(const QByteArray& bytes) {
    SettingsLines result;
    const qsizetype nul = bytes.indexOf('\0');
    const QByteArrayView text = QByteArrayView(bytes).first(nul >= 0 ? nul : bytes.size());
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        result.lines_.push_back(decodeLine(text.sliced(start, i - start)));
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = ++i;
    }
    if (start < text.size())
        result.lines_.push_back(decodeLine(text.sliced(start)));
    return result;
}

QByteArray SettingsLines::ToBytes() const {
    QByteArray bytes;
    for (const Line& line : lines_) {
        std::optional<QByteArray> ansi;
        if (line.encoding == Encoding::Windows1250)
            ansi = toWindows1250(line.text);
        bytes += ansi ? *ansi : line.text.toUtf8();
        bytes += "\r\n";
    }
    return bytes;
}

void SettingsLines::markUnread(const QString& error) {
    lines_.clear();
    readError_ = error;
}

qsizetype SettingsLines::find(const QString& key) const {
    for (qsizetype i = 0; i < size(); ++i) {
        const QString& text = at(i).text;
        const qsizetype eq = text.indexOf(u'=');
        if (eq >= 0 && QStringView(text).left(eq).compare(key, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QString SettingsLines::value(const QString& key) const {
    const qsizetype i = find(key);
    if (i < 0)
        return QString();
    const QString& text = at(i).text;
    return text.mid(text.indexOf(u'=') + 1);
}

void SettingsLines::setValue(const QString& key, const QString& value) {
    const qsizetype i = find(key);
    if (value.isEmpty()) {
        if (i >= 0)
            lines_.erase(lines_.begin() + i);
        return;
    }
    const QString text = key + u'=' + value;
    if (i >= 0)
        lines_[static_cast<std::size_t>(i)].text = text;
    else
        lines_.push_back(Line{text, Encoding::Utf8});
}
