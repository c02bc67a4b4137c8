#include "emulator/engine/Catalog.h"

#include "emulator/Product.h"

#include "emulator/engine/Content.h"
#include "emulator/engine/parser/SqlLexer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace sqlemu {

namespace {

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// Fields are written with blanks, tabs, line breaks and '%' escaped, so one record is one line.
std::string escape(std::string_view s) {
    std::string out;
    static const char* const hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (c <= 0x20 || c == '%' || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out.empty() ? "%" : out; // a lone '%' stands for the empty text
}

std::string unescape(const std::string& s) {
    if (s == "%")
        return "";
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1) {
            auto val = [](char c) -> int {
                if (c >= '0' && c <= '9')
                    return c - '0';
                if (c >= 'A' && c <= 'F')
                    return c - 'A' + 10;
                return -1;
            };
            int hi = val(s[i + 1]), lo = val(s[i + 2]);
            if (hi < 0 || lo < 0)
                throw std::runtime_error("bad escape");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (s[i] == '%') {
            throw std::runtime_error("bad escape");
        } else {
            out += s[i];
        }
    }
    return out;
}

CatalogFile systemFile(const std::string& dir, const std::string& logical, const std::string& file, char type,
                       uint64_t bytes) {
    CatalogFile f;
    f.logicalName = logical;
    f.physicalName = dir + file;
    f.type = type;
    f.fileGroup = type == 'D' ? "PRIMARY" : "";
    f.fileId = type == 'D' ? 1 : 2;
    f.sizeBytes = f.minSizeBytes = bytes;
    return f;
}

} // namespace

int64_t nextFileId(const std::vector<CatalogFile>& files, char type) {
    constexpr int64_t kFirstContainer = 65537;
    const bool folder = type == 'S' || type == 'F';
    bool data = false, log = false;
    int64_t highest = 2, highestFolder = kFirstContainer - 1;
    for (const auto& f : files) {
        data = data || f.type == 'D';
        log = log || f.type == 'L';
        if (f.fileId >= kFirstContainer)
            highestFolder = std::max(highestFolder, f.fileId);
        else
            highest = std::max(highest, f.fileId);
    }
    if (folder)
        return highestFolder + 1;
    if (type == 'D' && !data)
        return 1;
    if (type == 'L' && !log)
        return 2;
    return highest + 1;
}

int64_t CatalogDatabase::dataSpaceId(const CatalogFile& f) const {
    if (f.type == 'L')
        return 0;
    for (size_t i = 0; i < fileGroups.size(); ++i)
        if (sameName(fileGroups[i].name, f.fileGroup))
            return static_cast<int64_t>(i) + 2;
    return 1;
}

bool sameName(std::string_view a, std::string_view b) {
    return equalsIgnoreCase(trimRight(a), trimRight(b));
}

DateTimeValue nowAsDateTime() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto sinceEpoch = duration_cast<milliseconds>(now.time_since_epoch()).count();
    // 1900-01-01 lies 25567 days before 1970-01-01.
    int64_t days = sinceEpoch / 86400000 + 25567;
    int64_t msOfDay = sinceEpoch % 86400000;
    return DateTimeValue{static_cast<int32_t>(days), static_cast<uint32_t>(msOfDay * 300 / 1000)};
}

Catalog::Catalog(std::filesystem::path file, ServerVersion version, uint64_t modelDataBytes)
    : file_(std::move(file)), version_(version), modelDataBytes_(modelDataBytes) {
    addSystemDatabases();
}

int32_t Catalog::defaultStatus() const {
    return version_ == ServerVersion::V2000 ? 16 : 65536;
}
int32_t Catalog::defaultStatus2() const {
    return version_ == ServerVersion::V2000 ? 1090519040 : 1627389952;
}
int Catalog::defaultCmptlevel() const {
    return product(version_).cmptlevel;
}

void Catalog::addSystemDatabases() {
    const std::string dir = product(version_).dataFolder;
    struct Sys {
        const char* name;
        const char* data;
        const char* log;
        const char* dataLogical;
        const char* logLogical;
        int32_t truncBit;
        uint64_t bytes;
    };
    constexpr uint64_t mb = uint64_t{1} << 20;
    const Sys sys[] = {{"master", "master.mdf", "mastlog.ldf", "master", "mastlog", 8, 4 * mb},
                       {"tempdb", "tempdb.mdf", "templog.ldf", "tempdev", "templog", 8, 8 * mb},
                       {"model", "model.mdf", "modellog.ldf", "modeldev", "modellog", 0, modelDataBytes_},
                       {"msdb", "MSDBData.mdf", "MSDBLog.ldf", "MSDBData", "MSDBLog", 8, 7 * mb}};
    int dbid = 1;
    for (const Sys& s : sys) {
        CatalogDatabase db;
        db.name = s.name;
        db.dbid = dbid++;
        db.system = true;
        db.status = defaultStatus() | s.truncBit;
        db.status2 = defaultStatus2();
        db.crdate = DateTimeValue{version_ == ServerVersion::V2000 ? 38472 : 38684, 0};
        db.cmptlevel = defaultCmptlevel();
        db.contentSeed = contentSeedFor(s.name, std::char_traits<char>::length(s.name));
        db.familyId = db.contentSeed;
        db.files.push_back(systemFile(dir, s.dataLogical, s.data, 'D', s.bytes));
        db.files.push_back(systemFile(dir, s.logLogical, s.log, 'L', mb));
        dbs_.push_back(std::move(db));
    }
}

CatalogDatabase* Catalog::find(std::string_view name) {
    for (auto& db : dbs_)
        if (sameName(db.name, name))
            return &db;
    return nullptr;
}
const CatalogDatabase* Catalog::find(std::string_view name) const {
    return const_cast<Catalog*>(this)->find(name);
}
CatalogDatabase* Catalog::findById(int64_t dbid) {
    for (auto& db : dbs_)
        if (db.dbid == dbid)
            return &db;
    return nullptr;
}

int Catalog::nextDbid() const {
    for (int id = 5;; ++id) {
        bool used =
            std::any_of(dbs_.begin(), dbs_.end(), [&](const CatalogDatabase& d) { return d.dbid == id; });
        if (!used)
            return id;
    }
}

void Catalog::add(CatalogDatabase db) {
    // Files made without a FileId are numbered as the server would have numbered them.
    numberFiles(db.files);
    sortByFileId(db.files);
    auto pos =
        std::find_if(dbs_.begin(), dbs_.end(), [&](const CatalogDatabase& d) { return d.dbid > db.dbid; });
    dbs_.insert(pos, std::move(db));
}

void Catalog::remove(std::string_view name) {
    dbs_.erase(std::remove_if(dbs_.begin(), dbs_.end(),
                              [&](const CatalogDatabase& d) { return !d.system && sameName(d.name, name); }),
               dbs_.end());
}

const CatalogDatabase* Catalog::ownerOfPath(std::string_view path) const {
    for (const auto& db : dbs_)
        for (const auto& f : db.files)
            if (sameName(f.physicalName, path))
                return &db;
    return nullptr;
}

void Catalog::load() {
    std::ifstream in(file_, std::ios::binary);
    if (!in)
        return; // a new state folder
    std::string line;
    if (!std::getline(in, line) || line != "velkora-emulator-catalog 1")
        throw std::runtime_error("The emulator's catalogue " + file_.string() + " is not readable.");
    std::vector<CatalogDatabase> loaded;
    try {
        while (std::getline(in, line)) {
            if (line.empty())
                continue;
            std::istringstream ls(line);
            std::string kind;
            ls >> kind;
            if (kind == "db") {
                CatalogDatabase db;
                std::string name;
                int64_t days = 0, ticks = 0;
                ls >> name >> db.dbid >> db.status >> db.status2 >> days >> ticks >> db.cmptlevel >>
                    db.contentSeed >> db.familyId;
                if (!ls || db.dbid < 5 || db.dbid > 32767)
                    throw std::runtime_error("bad database record");
                db.name = unescape(name);
                db.crdate = DateTimeValue{static_cast<int32_t>(days), static_cast<uint32_t>(ticks)};
                loaded.push_back(std::move(db));
            } else if (kind == "file") {
                if (loaded.empty())
                    throw std::runtime_error("file before database");
                CatalogFile f;
                std::string logical, physical, group, type;
                int pct = 1;
                ls >> type >> logical >> physical >> group >> f.sizeBytes >> f.minSizeBytes >>
                    f.maxSizeBytes >> f.growth >> pct;
                if (!ls || (type != "D" && type != "L" && type != "S" && type != "F"))
                    throw std::runtime_error("bad file record");
                // The FileId came later: a record without one is numbered as the server would have.
                if (!(ls >> f.fileId))
                    f.fileId = 0;
                else if (f.fileId <= 0 || f.fileId > 2147483647)
                    throw std::runtime_error("bad file record");
                f.type = type[0];
                f.logicalName = unescape(logical);
                f.physicalName = unescape(physical);
                f.fileGroup = unescape(group);
                f.growthPercent = pct != 0;
                loaded.back().files.push_back(std::move(f));
            } else if (kind == "group") {
                if (loaded.empty())
                    throw std::runtime_error("group before database");
                CatalogFileGroup g;
                std::string name, groupKind;
                ls >> name >> groupKind;
                if (!ls || (groupKind != "R" && groupKind != "S" && groupKind != "M"))
                    throw std::runtime_error("bad group record");
                g.name = unescape(name);
                g.kind = groupKind[0];
                loaded.back().fileGroups.push_back(std::move(g));
            } else {
                throw std::runtime_error("unknown record");
            }
        }
    } catch (const std::exception&) {
        throw std::runtime_error("The emulator's catalogue " + file_.string() + " is damaged.");
    }
    for (auto& db : loaded) {
        numberFiles(db.files);
        sortByFileId(db.files);
    }
    for (auto& db : loaded)
        if (!find(db.name) && !findById(db.dbid))
            add(std::move(db));
}

void Catalog::setStatus(CatalogDatabase& db, int32_t status) {
    const int32_t before = db.status;
    db.status = status;
    if (db.system)
        return;
    try {
        save();
    } catch (...) {
        db.status = before;
        throw;
    }
}

void Catalog::save() const {
    std::ostringstream out;
    out << "velkora-emulator-catalog 1\n";
    for (const auto& db : dbs_) {
        if (db.system)
            continue;
        out << "db " << escape(db.name) << ' ' << db.dbid << ' ' << db.status << ' ' << db.status2 << ' '
            << db.crdate.days << ' ' << db.crdate.ticks << ' ' << db.cmptlevel << ' ' << db.contentSeed << ' '
            << db.familyId << '\n';
        for (const auto& f : db.files)
            out << "file " << f.type << ' ' << escape(f.logicalName) << ' ' << escape(f.physicalName) << ' '
                << escape(f.fileGroup) << ' ' << f.sizeBytes << ' ' << f.minSizeBytes << ' ' << f.maxSizeBytes
                << ' ' << f.growth << ' ' << (f.growthPercent ? 1 : 0) << ' ' << f.fileId << '\n';
        for (const auto& g : db.fileGroups)
            out << "group " << escape(g.name) << ' ' << g.kind << '\n';
    }
    const std::string text = out.str();
    std::filesystem::path tmp = file_;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("Cannot write the emulator's catalogue " + tmp.string() + ".");
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), file_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("Cannot write the emulator's catalogue " + file_.string() + ".");
    }
}

} // namespace sqlemu
