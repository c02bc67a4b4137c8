#include "app/SettingsFile.h"

#include "ui/Controls.h"
#include "ui/Error.h"

#include <QByteArray>
#include <QFileInfo>
#include <QStringDecoder>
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

[[noreturn]] void fail(const char* what, const QString& path, int error) {
    throw ui::Error(QStringLiteral("%1 \"%2\". %3").arg(QLatin1String(what), path, reason(error)));
}

QByteArray localPath(const QString& path) {
    return QFile::encodeName(path);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

int currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<int>(mask);
}

// Used only when the folder lets nobody create files but the file itself may be
// written: then the file can only be rewritten where it is.
void writeInPlace(const QString& path, const QByteArray& bytes) {
    FileDescriptor fd(::open(localPath(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        fail("Cannot create file", path, errno);
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0)
        fail("Cannot write file", path, errno);
    if (::close(fd.release()) != 0)
        fail("Cannot write file", path, errno);
}

} // namespace

bool SettingsFileExists(const QString& path) {
    struct stat st {};
    return ::stat(localPath(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

QStringList ReadSettingsFile(const QString& path) {
    FileDescriptor fd(::open(localPath(path).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail("Cannot open file", path, errno);
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot read file", path, errno);
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    // A byte-order mark is no part of the format: it stays in the first line.
    QStringDecoder decode(QStringConverter::System, QStringConverter::Flag::ConvertInitialBom);
    return ui::TextToLines(decode(bytes));
}

void WriteSettingsFile(const QString& path, const QStringList& lines) {
    QByteArray bytes;
    for (const QString& line : lines) {
        bytes += line.toLocal8Bit();
        bytes += "\r\n";
    }

    // A link is followed, so that the file it names is the one replaced.
    QString target = path;
    struct stat old {};
    const bool exists = ::stat(localPath(path).constData(), &old) == 0;
    if (exists) {
        if (S_ISDIR(old.st_mode))
            fail("Cannot create file", path, EISDIR);
        // The file is replaced only where it could have been overwritten.
        if (::faccessat(AT_FDCWD, localPath(path).constData(), W_OK, AT_EACCESS) != 0)
            fail("Cannot create file", path, errno);
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty())
            target = canonical;
    }

    const QString folder = QFileInfo(target).absolutePath();
    QByteArray temporary = localPath(folder + QStringLiteral("/.backup.ini.XXXXXX"));
    FileDescriptor fd(::mkstemp(temporary.data()));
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
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0)
        discard("Cannot write file", errno);
    if (::close(fd.release()) != 0)
        discard("Cannot write file", errno);
    if (::rename(temporary.constData(), localPath(target).constData()) != 0)
        discard("Cannot create file", errno);
    FileDescriptor dir(::open(localPath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

namespace {

qsizetype findSetting(const QStringList& lines, const QString& key) {
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const qsizetype eq = lines[i].indexOf(u'=');
        if (eq >= 0 && QStringView(lines[i]).left(eq).compare(key, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

} // namespace

QString SettingValue(const QStringList& lines, const QString& key) {
    const qsizetype i = findSetting(lines, key);
    return i < 0 ? QString() : lines[i].mid(lines[i].indexOf(u'=') + 1);
}

void SetSettingValue(QStringList& lines, const QString& key, const QString& value) {
    const qsizetype i = findSetting(lines, key);
    if (value.isEmpty()) {
        if (i >= 0)
            lines.removeAt(i);
        return;
    }
    const QString line = key + u'=' + value;
    if (i >= 0)
        lines[i] = line;
    else
        lines.append(line);
}
