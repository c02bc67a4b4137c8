#include "tests/support/ZipReaders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// argv: archive, "1" to read the data or "0", then NAME=PATH pairs.
constexpr const char* kListing = R"PY(
import json, os, sys, time, zipfile, zlib

def dos_time(path):
    t = time.localtime(os.stat(path).st_mtime)
    return [t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec // 2 * 2]

def has_zip64(extra):
    pos = 0
    while pos + 4 <= len(extra):
        kind = int.from_bytes(extra[pos:pos + 2], "little")
        length = int.from_bytes(extra[pos + 2:pos + 4], "little")
        if kind == 1:
            return True
        pos += 4 + length
    return False

archive, with_data = sys.argv[1], sys.argv[2] == "1"
compare = dict(arg.split("=", 1) for arg in sys.argv[3:])
result = {"entries": [], "testzip": ""}
with zipfile.ZipFile(archive) as z:
    result["comment"] = z.comment.decode("latin-1")
    if with_data:
        result["testzip"] = z.testzip() or ""
    for info in z.infolist():
        e = {"name": info.filename, "method": info.compress_type, "size": info.file_size,
             "csize": info.compress_size, "crc": info.CRC, "utf8": bool(info.flag_bits & 0x800),
             "zip64": has_zip64(info.extra), "version": info.extract_version}
        path = compare.get(info.filename)
        if path is not None:
            crc = 0
            with open(path, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    crc = zlib.crc32(chunk, crc)
            e["same_crc"] = crc == info.CRC
            e["date_is_file_time"] = list(info.date_time) == dos_time(path)
            if with_data:
                with open(path, "rb") as f:
                    e["same_bytes"] = z.read(info) == f.read()
        result["entries"].append(e)
print(json.dumps(result))
)PY";

} // namespace

ToolRun RunTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForStarted(30000)) {
        run.output = program + QStringLiteral(" did not start");
        return run;
    }
    process.waitForFinished(600000);
    run.output = QString::fromUtf8(process.readAll());
    run.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return run;
}

ToolRun UnzipTest(const QString& archive) {
    return RunTool(QStringLiteral("unzip"), {QStringLiteral("-t"), archive});
}

ZipListing PythonZipListing(const QString& archive, const std::map<QString, QString>& compareWith,
                            bool withData) {
    QStringList arguments{QStringLiteral("-c"), QString::fromUtf8(kListing), archive,
                          withData ? QStringLiteral("1") : QStringLiteral("0")};
    for (const auto& [name, path] : compareWith)
        arguments << name + u'=' + path;
    const ToolRun run = RunTool(QString::fromUtf8(kPython), arguments);
    ZipListing listing;
    if (!run.ok) {
        listing.error = run.output;
        return listing;
    }
    const QJsonObject result = QJsonDocument::fromJson(run.output.toUtf8()).object();
    listing.opened = true;
    listing.testzip = result.value("testzip").toString();
    listing.comment = result.value("comment").toString();
    for (const QJsonValue& value : result.value("entries").toArray()) {
        const QJsonObject e = value.toObject();
        ZipListingEntry entry;
        entry.name = e.value("name").toString();
        entry.method = e.value("method").toInt();
        entry.size = e.value("size").toInteger();
        entry.compressedSize = e.value("csize").toInteger();
        entry.crc = static_cast<quint32>(e.value("crc").toInteger());
        entry.utf8Name = e.value("utf8").toBool();
        entry.zip64 = e.value("zip64").toBool();
        entry.versionNeeded = e.value("version").toInt();
        entry.sameBytes = e.value("same_bytes").toBool();
        entry.sameCrc = e.value("same_crc").toBool();
        entry.dateIsFileTime = e.value("date_is_file_time").toBool();
        listing.entries.push_back(entry);
    }
    return listing;
}
