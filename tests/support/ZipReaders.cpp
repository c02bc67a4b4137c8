#include "tests/support/ZipReaders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// argv: archive, "1" to read the data or "0", then NAME=PATH pairs.
constexpr const char* kListing = R"PY(
import json, os, struct, sys, time, zipfile, zlib

def dos_time(path):
    t = time.localtime(os.stat(path).st_mtime)
    return [t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec // 2 * 2]

def zip64_field(extra):
    pos = 0
    while pos + 4 <= len(extra):
        kind, length = struct.unpack_from("<HH", extra, pos)
        if kind == 1:
            return extra[pos + 4:pos + 4 + length]
        pos += 4 + length
    return None

def local_disagrees(raw, info):
    raw.seek(info.header_offset)
    (sig, version, flags, method, _, _, crc, csize, size, nlen, elen) = struct.unpack("<IHHHHHIIIHH", raw.read(30))
    if sig != 0x04034b50:
        return "no local header"
    name, extra = raw.read(nlen), raw.read(elen)
    wrong = []
    if version != info.extract_version:
        wrong.append("version needed %d, directory %d" % (version, info.extract_version))
    if flags != info.flag_bits:
        wrong.append("flags %#x, directory %#x" % (flags, info.flag_bits))
    if method != info.compress_type:
        wrong.append("method")
    if name != info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437"):
        wrong.append("name")
    local64, central64 = zip64_field(extra), zip64_field(info.extra)
    if (local64 is None) != (central64 is None):
        wrong.append("a Zip64 field in one record only")
    if not flags & 8:
        values = list(struct.unpack_from("<%dQ" % (len(local64) // 8), local64)) if local64 else []
        if size == 0xFFFFFFFF and values:
            size = values.pop(0)
        if csize == 0xFFFFFFFF and values:
            csize = values.pop(0)
        if (crc, csize, size) != (info.CRC, info.compress_size, info.file_size):
            wrong.append("CRC-32 or sizes")
    return ", ".join(wrong)

# Reading an entry to its end checks its CRC-32 (BadZipFile otherwise).
def same_bytes(z, info, path):
    with z.open(info) as a, open(path, "rb") as b:
        while True:
            x, y = a.read(1 << 20), b.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True

def reads_through(z, info):
    try:
        with z.open(info) as a:
            while a.read(1 << 20):
                pass
        return True
    except (zipfile.BadZipFile, zlib.error, EOFError):
        return False

archive, with_data = sys.argv[1], sys.argv[2] == "1"
compare = dict(arg.split("=", 1) for arg in sys.argv[3:])
result = {"entries": [], "testzip": ""}
with zipfile.ZipFile(archive) as z, open(archive, "rb") as raw:
    result["comment"] = z.comment.decode("latin-1")
    # As testzip() does, but each entry read once: those compared with a file in the comparison.
    if with_data:
        for info in z.infolist():
            if info.filename not in compare and not reads_through(z, info):
                result["testzip"] = info.filename
                break
    for info in z.infolist():
        e = {"name": info.filename, "method": info.compress_type, "size": info.file_size,
             "csize": info.compress_size, "crc": info.CRC, "utf8": bool(info.flag_bits & 0x800),
             "zip64": zip64_field(info.extra) is not None, "version": info.extract_version,
             "made_by": info.create_system, "external": info.external_attr,
             "local": local_disagrees(raw, info)}
        path = compare.get(info.filename)
        if path is not None:
            crc = 0
            with open(path, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    crc = zlib.crc32(chunk, crc)
            e["same_crc"] = crc == info.CRC
            e["date_is_file_time"] = list(info.date_time) == dos_time(path)
            if with_data:
                try:
                    e["same_bytes"] = same_bytes(z, info, path)
                except (zipfile.BadZipFile, zlib.error, EOFError):
                    e["same_bytes"] = False
                    result["testzip"] = result["testzip"] or info.filename
        result["entries"].append(e)
print(json.dumps(result))
)PY";

// argv: archive, then NAME PATH pairs: those entries extracted and compared with their files, or
// without any, every entry extracted.
constexpr const char* kBsdtar = R"SH(
set -o pipefail
archive=$1
shift
# Extracting an entry checks its CRC-32: every entry, or those compared.
if (($# == 0)); then
  bsdtar -xOf "$archive" >/dev/null || exit 1
fi
while (($#)); do
  bsdtar -xOf "$archive" "$1" | cmp - "$2" || exit 1
  shift 2
done
)SH";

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

ToolRun SevenZipTest(const QString& archive) {
    ToolRun run = RunTool(QStringLiteral("7zz"), {QStringLiteral("t"), archive});
    run.ok = run.ok && run.output.contains(QStringLiteral("Everything is Ok")) &&
             !run.output.contains(QStringLiteral("warning"), Qt::CaseInsensitive) &&
             !run.output.contains(QStringLiteral("error"), Qt::CaseInsensitive);
    return run;
}

ToolRun BsdtarTest(const QString& archive, const std::map<QString, QString>& compareWith) {
    QStringList arguments{QStringLiteral("-c"), QString::fromUtf8(kBsdtar), QStringLiteral("bsdtar-test"),
                          archive};
    for (const auto& [name, path] : compareWith)
        arguments << name << path;
    return RunTool(QStringLiteral("bash"), arguments);
}

QString ReadersFaults(const QString& archive, const std::map<QString, QString>& compareWith) {
    QString faults;
    const auto add = [&](const QString& reader, const QString& what) {
        faults += reader + QStringLiteral(": ") + what.trimmed() + u'\n';
    };
    if (const ToolRun unzip = UnzipTest(archive); !unzip.ok)
        add(QStringLiteral("unzip -t"), unzip.output);
    if (const ToolRun sevenZip = SevenZipTest(archive); !sevenZip.ok)
        add(QStringLiteral("7zz t"), sevenZip.output);
    if (const ToolRun bsdtar = BsdtarTest(archive, compareWith); !bsdtar.ok)
        add(QStringLiteral("bsdtar"), bsdtar.output);
    const ZipListing z = PythonZipListing(archive, compareWith);
    if (!z.opened)
        add(QStringLiteral("zipfile"), z.error);
    if (!z.testzip.isEmpty())
        add(QStringLiteral("zipfile"), QStringLiteral("testzip() fails ") + z.testzip);
    for (const ZipListingEntry& e : z.entries) {
        if (!e.localDisagrees.isEmpty())
            add(QStringLiteral("zipfile"),
                e.name + QStringLiteral(": the local header disagrees: ") + e.localDisagrees);
        if (compareWith.count(e.name) && (!e.sameBytes || !e.sameCrc))
            add(QStringLiteral("zipfile"), e.name + QStringLiteral(" does not hold its file's bytes"));
    }
    return faults;
}

std::map<QString, QStringList> ReaderNames(const QString& archive) {
    const auto lines = [](const ToolRun& run) { return run.output.split(u'\n', Qt::SkipEmptyParts); };
    std::map<QString, QStringList> names;
    names["unzip"] = lines(RunTool(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive}));
    for (const QString& line :
         lines(RunTool(QStringLiteral("7zz"),
                       {QStringLiteral("l"), QStringLiteral("-ba"), QStringLiteral("-slt"), archive})))
        if (line.startsWith(QStringLiteral("Path = ")))
            names["7zz"] << line.mid(7);
    names["bsdtar"] = lines(RunTool(QStringLiteral("bsdtar"), {QStringLiteral("-tf"), archive}));
    for (const ZipListingEntry& e : PythonZipListing(archive, {}, false).entries)
        names["python"] << e.name;
    return names;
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
        entry.madeBy = e.value("made_by").toInt();
        entry.externalAttributes = static_cast<quint32>(e.value("external").toInteger());
        entry.localDisagrees = e.value("local").toString();
        entry.sameBytes = e.value("same_bytes").toBool();
        entry.sameCrc = e.value("same_crc").toBool();
        entry.dateIsFileTime = e.value("date_is_file_time").toBool();
        listing.entries.push_back(entry);
    }
    return listing;
}
