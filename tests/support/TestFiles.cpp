#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TempFolder::TempFolder() : path_(QFile::decodeName(dir_.path().c_str())) {}

void TempFolder::write(const QString& name, const QByteArray& bytes) const {
    QFile f(file(name));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << file(name).toStdString();
}

QByteArray TempFolder::read(const QString& name) const {
    QFile f(file(name));
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << file(name).toStdString();
        return {};
    }
    return f.readAll();
}

bool TempFolder::exists(const QString& name) const {
    return QFileInfo::exists(file(name));
}

QStringList TempFolder::entries() const {
    return QDir(path_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                 QDir::Name);
}

WithoutRootRights::WithoutRootRights() {
    if (::geteuid() != 0)
        return;
    constexpr uid_t nobody = 65534;
    if (::setegid(nobody) != 0 || ::seteuid(nobody) != 0) {
        ADD_FAILURE() << "cannot drop root rights";
        return;
    }
    dropped_ = true;
}

WithoutRootRights::~WithoutRootRights() {
    if (!dropped_)
        return;
    if (::seteuid(0) != 0 || ::setegid(0) != 0)
        ADD_FAILURE() << "cannot take root rights back";
}

void SetMode(const QString& path, unsigned mode) {
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0)
        ADD_FAILURE() << "chmod " << path.toStdString();
}

void WaitTillFileTimesArePast(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        ADD_FAILURE() << "stat " << path.toStdString();
        return;
    }
    const auto later = [](const timespec& a, const timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    for (int i = 0; i < 1000; ++i) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (later(now, st.st_mtim) && later(now, st.st_ctim))
            return;
        ::usleep(1000);
    }
    ADD_FAILURE() << "the file clock did not move past " << path.toStdString();
}

QString ArtefactFolder() {
    QString folder = qEnvironmentVariable("VELKORA_TEST_ARTEFACTS");
    if (folder.isEmpty())
        folder = QDir::currentPath();
    QDir().mkpath(folder);
    return folder;
}
