#include "emulator/engine/CatalogQueries.h"

#include "emulator/Messages.h"
#include "emulator/Product.h"
#include "emulator/engine/Content.h"
#include "emulator/engine/DatabaseFiles.h"
#include "emulator/engine/parser/SqlLexer.h"

#include <algorithm>
#include <unistd.h>

namespace sqlemu {

namespace {

class CatalogQueries : public StatementFamily {
public:
    explicit CatalogQueries(EngineState& state) : state_(state) {}
    std::optional<Outcome> run(Session& s, const Statement& statement, ReplySink& sink) override;

private:
    void selectSysdatabases(const SelectSysdatabasesStmt& st, ReplySink& sink);
    void selectConstants(Session& s, const SelectConstantsStmt& st, ReplySink& sink);
    void selectMasterFiles(const Session& s, const SelectMasterFilesStmt& st, ReplySink& sink);
    EngineState& state_;
};

std::optional<Outcome> CatalogQueries::run(Session& s, const Statement& statement, ReplySink& sink) {
    if (const auto* st = std::get_if<SelectSysdatabasesStmt>(&statement)) {
        state_.locked(sink, [&](ReplySink& reply) { selectSysdatabases(*st, reply); });
        return Outcome::Done;
    }
    if (const auto* st = std::get_if<SelectConstantsStmt>(&statement)) {
        state_.locked(sink, [&](ReplySink& reply) { selectConstants(s, *st, reply); });
        return Outcome::Done;
    }
    if (const auto* st = std::get_if<SelectMasterFilesStmt>(&statement)) {
        state_.locked(sink, [&](ReplySink& reply) { selectMasterFiles(s, *st, reply); });
        return Outcome::Done;
    }
    return std::nullopt;
}

// Where each named column stands among all, every column when none is named; nothing once 207 has
// been sent for a name the table lacks.
std::optional<std::vector<size_t>> pickColumns(const std::vector<ColumnDef>& all,
                                               const std::vector<std::string>& names, ReplySink& sink) {
    std::vector<size_t> pick;
    for (const auto& name : names) {
        size_t i = 0;
        while (i < all.size() && !sameName(all[i].name, name))
            ++i;
        if (i == all.size()) {
            fail(sink, {msg::invalidColumnName(name)});
            return std::nullopt;
        }
        pick.push_back(i);
    }
    for (size_t i = 0; names.empty() && i < all.size(); ++i)
        pick.push_back(i);
    return pick;
}

void CatalogQueries::selectSysdatabases(const SelectSysdatabasesStmt& st, ReplySink& sink) {
    const std::vector<ColumnDef> all = {col("name", SqlType::NVarChar, 256),
                                        col("dbid", SqlType::SmallInt),
                                        col("sid", SqlType::VarBinary, 85, true),
                                        col("mode", SqlType::SmallInt),
                                        col("status", SqlType::Int),
                                        col("status2", SqlType::Int),
                                        col("crdate", SqlType::DateTime),
                                        col("reserved", SqlType::DateTime),
                                        col("category", SqlType::Int),
                                        col("cmptlevel", SqlType::TinyInt),
                                        col("filename", SqlType::NVarChar, 520, true),
                                        col("version", SqlType::SmallInt, 0, true)};
    const std::optional<std::vector<size_t>> pick = pickColumns(all, st.columns, sink);
    if (!pick)
        return;
    std::vector<ColumnDef> cols;
    for (size_t i : *pick)
        cols.push_back(all[i]);
    sink.columns(cols);
    uint64_t count = 0;
    for (const auto& db : state_.catalog.databases()) {
        if (st.whereName && !sameName(db.name, *st.whereName))
            continue;
        std::string filename;
        for (const auto& f : db.files)
            if (f.type == 'D') {
                filename = f.physicalName;
                break;
            }
        std::vector<Value> full = {db.name,
                                   int64_t{db.dbid},
                                   std::vector<uint8_t>{0x01},
                                   int64_t{0},
                                   int64_t{db.status},
                                   int64_t{db.status2},
                                   db.crdate,
                                   DateTimeValue{0, 0},
                                   int64_t{0},
                                   int64_t{db.cmptlevel},
                                   filename,
                                   int64_t{databaseVersionNumber(state_.config.version)}};
        std::vector<Value> row;
        for (size_t i : *pick)
            row.push_back(full[i]);
        sink.row(row);
        ++count;
    }
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, count);
}

// The name the wire layer gives as the server of every message.
constexpr const char* kServerName = "VELKORA-EMU";

struct Answer {
    ColumnDef type;
    Value value;
};

Answer answer(SqlType type, Value value, uint16_t maxBytes = 0) {
    return Answer{col("", type, maxBytes, true), std::move(value)};
}

// The @@ values a client may ask; nullopt for a name the server does not know.
std::optional<Answer> serverVariable(const std::string& name, const Session& s, ServerVersion v) {
    auto is = [&](const char* n) { return equalsIgnoreCase(name, n); };
    if (is("@@VERSION"))
        return answer(SqlType::NVarChar, product(v).versionText, 600);
    if (is("@@SPID"))
        return answer(SqlType::SmallInt, int64_t{s.spid});
    if (is("@@SERVERNAME"))
        return answer(SqlType::NVarChar, std::string(kServerName), 256);
    if (is("@@SERVICENAME"))
        return answer(SqlType::NVarChar, std::string("MSSQLSERVER"), 256);
    if (is("@@TRANCOUNT"))
        return answer(SqlType::Int, int64_t{s.tranCount});
    if (is("@@LANGUAGE"))
        return answer(SqlType::NVarChar, std::string("us_english"), 256);
    if (is("@@LANGID"))
        return answer(SqlType::SmallInt, int64_t{0});
    if (is("@@MAX_PRECISION"))
        return answer(SqlType::TinyInt, int64_t{38});
    if (is("@@MICROSOFTVERSION"))
        return answer(SqlType::Int, product(v).microsoftVersion());
    if (is("@@TEXTSIZE"))
        return answer(SqlType::Int, s.textSize);
    if (is("@@DATEFIRST"))
        return answer(SqlType::TinyInt, int64_t{7});
    if (is("@@LOCK_TIMEOUT"))
        return answer(SqlType::Int, int64_t{-1});
    if (is("@@MAX_CONNECTIONS"))
        return answer(SqlType::Int, int64_t{32767});
    if (is("@@OPTIONS")) // the server's user options: none set
        return answer(SqlType::Int, int64_t{0});
    if (is("@@ERROR"))
        return answer(SqlType::Int, int64_t{s.lastError});
    if (is("@@ROWCOUNT"))
        return answer(SqlType::Int, s.lastRowCount);
    if (is("@@NESTLEVEL") || is("@@PROCID"))
        return answer(SqlType::Int, int64_t{0});
    if (is("@@IDENTITY")) {
        ColumnDef c = numericCol("", 38, true);
        return Answer{c, Value{}};
    }
    if (is("@@REMSERVER"))
        return answer(SqlType::NVarChar, Value{}, 256);
    return std::nullopt;
}

// SERVERPROPERTY(name): an int or an nvarchar(128) in a sql_variant; NULL for a name the version
// does not know, as SQL Server answers it.
Value serverProperty(const std::string& name, ServerVersion v) {
    auto is = [&](const char* n) { return equalsIgnoreCase(name, n); };
    auto text = [](std::string t) { return Value{VariantValue{std::move(t)}}; };
    auto number = [](int64_t n) { return Value{VariantValue{n}}; };
    const Product& p = product(v);
    if (is("ProductVersion"))
        return text(p.productVersion);
    if (is("ProductLevel"))
        return text(p.productLevel);
    if (is("Edition"))
        return text(p.edition);
    if (is("EngineEdition"))
        return number(2);
    if (is("ServerName") || is("MachineName"))
        return text(kServerName);
    if (is("Collation"))
        return text("SQL_Latin1_General_CP1_CI_AS");
    if (is("LicenseType"))
        return text("DISABLED");
    if (is("ProcessID"))
        return number(::getpid());
    if (is("IsClustered") || is("IsFullTextInstalled") || is("IsIntegratedSecurityOnly") ||
        is("IsSingleUser") || is("IsSyncWithBackup"))
        return number(0);
    if (is("InstanceName") || is("NumLicenses"))
        return Value{}; // the default instance; no per-seat licences
    if (v == ServerVersion::V2000)
        return Value{};
    // Added in 2005.
    if (is("EditionID"))
        return number(-1534726760); // Standard Edition
    if (is("BuildClrVersion"))
        return text(p.clrVersion);
    if (is("ComputerNamePhysicalNetBIOS"))
        return text(kServerName);
    if (is("LCID"))
        return number(1033);
    if (is("ComparisonStyle"))
        return number(196609);
    if (is("SqlCharSet"))
        return number(1);
    if (is("SqlCharSetName"))
        return text("iso_1");
    if (is("SqlSortOrder"))
        return number(52);
    if (is("SqlSortOrderName"))
        return text("nocase_iso");
    if (is("ResourceVersion"))
        return text(p.resourceVersion);
    if (!atLeast(v, ServerVersion::V2016))
        return Value{};
    // Added by the updates of late 2015, which 2012's first release predates.
    if (is("ProductMajorVersion"))
        return text(std::to_string(p.major));
    if (is("ProductMinorVersion"))
        return text(std::to_string(p.minor));
    if (is("ProductBuild"))
        return text(std::to_string(p.build));
    return Value{};
}

// DATABASEPROPERTYEX(database, name): NULL for a database or a name the server does not know.
Value databaseProperty(const CatalogDatabase* db, const std::string& name, ServerVersion v) {
    if (!db)
        return Value{};
    auto is = [&](const char* n) { return equalsIgnoreCase(name, n); };
    auto text = [](std::string t) { return Value{VariantValue{std::move(t)}}; };
    auto flag = [&](int32_t bit) { return Value{VariantValue{int64_t{(db->status & bit) != 0}}}; };
    if (is("Recovery")) {
        // What sp_dboption's two options have always meant: trunc. log on chkpt. is the simple
        // model, select into/bulkcopy alone the bulk-logged one.
        if (db->status & kStatusTruncLogOnChkpt)
            return text("SIMPLE");
        return text(db->status & kStatusSelectIntoBulkcopy ? "BULK_LOGGED" : "FULL");
    }
    if (is("Status"))
        return text(db->restoring() ? "RESTORING" : "ONLINE");
    if (is("Updateability"))
        return text(db->status & 1024 ? "READ_ONLY" : "READ_WRITE");
    if (is("UserAccess"))
        return text(db->status & 4096 ? "SINGLE_USER" : db->status & 2048 ? "RESTRICTED_USER" : "MULTI_USER");
    if (is("IsAutoClose"))
        return flag(1);
    if (is("IsAutoShrink"))
        return flag(4194304);
    if (is("IsTornPageDetectionEnabled"))
        return flag(16);
    // A database in the middle of a restore has not started: what it would read from it is NULL.
    if (db->restoring())
        return Value{};
    if (is("Collation"))
        return text("SQL_Latin1_General_CP1_CI_AS");
    if (is("Version"))
        return Value{VariantValue{int64_t{databaseVersionNumber(v)}}};
    return Value{};
}

std::string textOf(const Value& value) {
    if (const auto* variant = std::get_if<VariantValue>(&value))
        if (const auto* t = std::get_if<std::string>(&variant->value))
            return *t;
    const auto* t = std::get_if<std::string>(&value);
    return t ? *t : std::string();
}

const char* integerTypeName(SqlType type) {
    switch (type) {
    case SqlType::BigInt:
        return "bigint";
    case SqlType::SmallInt:
        return "smallint";
    case SqlType::TinyInt:
        return "tinyint";
    default:
        return "int";
    }
}

// CAST(value AS type) of the values SELECT without FROM gives: to text, or to an integer; nullopt
// when the text is no number of that type.
std::optional<Value> castValue(const Value& value, const CastType& type) {
    if (std::holds_alternative<std::monostate>(value))
        return Value{};
    std::string asText;
    int64_t asNumber = 0;
    bool isNumber = false;
    if (const auto* variant = std::get_if<VariantValue>(&value)) {
        if (const auto* n = std::get_if<int64_t>(&variant->value))
            asNumber = *n, isNumber = true;
        else
            asText = std::get<std::string>(variant->value);
    } else if (const auto* n = std::get_if<int64_t>(&value)) {
        asNumber = *n, isNumber = true;
    } else if (const auto* t = std::get_if<std::string>(&value)) {
        asText = *t;
    } else {
        return std::nullopt;
    }
    const bool character =
        type.type == SqlType::NVarChar || type.type == SqlType::VarChar || type.type == SqlType::Char;
    if (character) {
        std::string out = isNumber ? std::to_string(asNumber) : asText;
        const size_t chars = type.type == SqlType::NVarChar ? type.maxBytes / 2u : type.maxBytes;
        if (out.size() > chars)
            out.resize(chars); // the values here are ASCII
        return Value{out};
    }
    if (isNumber)
        return Value{asNumber};
    size_t used = 0;
    try {
        const std::string trimmed = asText.substr(0, asText.find_last_not_of(' ') + 1);
        const long long n = std::stoll(trimmed, &used);
        if (used == trimmed.size() && !trimmed.empty())
            return Value{static_cast<int64_t>(n)};
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void CatalogQueries::selectConstants(Session& s, const SelectConstantsStmt& st, ReplySink& sink) {
    std::vector<ColumnDef> cols;
    std::vector<Value> row;
    for (const auto& item : st.items) {
        switch (item.kind) {
        case SelectItem::ServerVariable: {
            auto found = serverVariable(item.name, s, state_.version());
            if (!found)
                return fail(sink, {msg::undeclaredVariable(state_.version(), item.name)});
            found->type.name = item.alias;
            cols.push_back(found->type);
            row.push_back(found->value);
            break;
        }
        case SelectItem::Property:
            cols.push_back(col(item.alias, SqlType::Variant, 0, true));
            row.push_back(serverProperty(item.name, state_.version()));
            break;
        case SelectItem::DatabaseProperty:
            cols.push_back(col(item.alias, SqlType::Variant, 0, true));
            row.push_back(databaseProperty(state_.catalog.find(item.text), item.name, state_.version()));
            break;
        case SelectItem::LoginName:
            cols.push_back(col(item.alias, SqlType::NVarChar, 256, true)); // nvarchar(128)
            row.push_back(s.login);
            break;
        case SelectItem::Null:
            cols.push_back(col(item.alias, SqlType::Int, 0, true));
            row.emplace_back();
            break;
        case SelectItem::Parameter: {
            ColumnDef c = item.parameterType;
            c.name = item.alias;
            c.nullable = true;
            cols.push_back(c);
            row.push_back(item.parameterValue);
            break;
        }
        case SelectItem::Integer:
            cols.push_back(col(item.alias, SqlType::Int));
            row.emplace_back(std::in_place_type<int64_t>, item.integer);
            break;
        case SelectItem::Text: {
            bool ascii = true;
            for (unsigned char c : item.text)
                ascii = ascii && c < 0x80;
            size_t len = item.text.empty() ? 1 : item.text.size();
            if (item.unicode || !ascii)
                cols.push_back(col(item.alias, SqlType::NVarChar,
                                   static_cast<uint16_t>(std::min<size_t>(8000, 2 * len))));
            else
                cols.push_back(
                    col(item.alias, SqlType::Char, static_cast<uint16_t>(std::min<size_t>(8000, len))));
            row.push_back(item.text.substr(0, 4000));
            break;
        }
        }
        if (item.cast) {
            std::optional<Value> cast = castValue(row.back(), *item.cast);
            if (!cast)
                return fail(sink,
                            {msg::conversionFailed(textOf(row.back()), integerTypeName(item.cast->type))});
            cols.back() = col(item.alias, item.cast->type, item.cast->maxBytes, true);
            row.back() = std::move(*cast);
        }
    }
    sink.columns(cols);
    sink.row(row);
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, 1);
}

// What sys.master_files shows of a file, a row per file of every database; sys.database_files and
// sysfiles show one database's. Each lists the files by FileId, as the server numbers them.
void CatalogQueries::selectMasterFiles(const Session& s, const SelectMasterFilesStmt& st, ReplySink& sink) {
    const ServerVersion version = state_.version();
    const bool sysfiles = st.view == SelectMasterFilesStmt::Sysfiles;
    const bool masterFiles = st.view == SelectMasterFilesStmt::MasterFiles;
    if (version == ServerVersion::V2000 && !sysfiles)
        return fail(sink, {msg::invalidObjectName(st.objectName)});
    const CatalogDatabase* only = nullptr;
    if (!masterFiles) {
        only = state_.catalog.find(st.database.empty() ? s.database : st.database);
        if (!only)
            return fail(sink, {msg::invalidObjectName(st.objectName)});
    }
    const ColumnDef lsn = numericCol("", 25, true);
    auto named = [](ColumnDef c, std::string name) {
        c.name = std::move(name);
        return c;
    };
    std::vector<ColumnDef> all;
    if (sysfiles) {
        all = {col("fileid", SqlType::SmallInt),
               col("groupid", SqlType::SmallInt),
               col("size", SqlType::Int),
               col("maxsize", SqlType::Int),
               col("growth", SqlType::Int),
               col("status", SqlType::Int),
               col("perf", SqlType::Int),
               col("name", SqlType::NVarChar, 256),
               col("filename", SqlType::NVarChar, 520)};
    } else {
        if (masterFiles)
            all.push_back(col("database_id", SqlType::Int));
        const std::vector<ColumnDef> rest = {
            col("file_id", SqlType::Int),
            col("file_guid", SqlType::UniqueIdentifier, 0, true),
            col("type", SqlType::TinyInt),
            col("type_desc", SqlType::NVarChar, 120, true),
            col("data_space_id", SqlType::Int),
            col("name", SqlType::NVarChar, 256),
            col("physical_name", SqlType::NVarChar, 520),
            col("state", SqlType::TinyInt, 0, true),
            col("state_desc", SqlType::NVarChar, 120, true),
            col("size", SqlType::Int),
            col("max_size", SqlType::Int),
            col("growth", SqlType::Int),
            col("is_media_read_only", SqlType::Bit),
            col("is_read_only", SqlType::Bit),
            col("is_sparse", SqlType::Bit),
            col("is_percent_growth", SqlType::Bit),
            col("is_name_reserved", SqlType::Bit),
            named(lsn, "create_lsn"),
            named(lsn, "drop_lsn"),
            named(lsn, "read_only_lsn"),
            named(lsn, "read_write_lsn"),
            named(lsn, "differential_base_lsn"),
            col("differential_base_guid", SqlType::UniqueIdentifier, 0, true),
            col("differential_base_time", SqlType::DateTime, 0, true),
            named(lsn, "redo_start_lsn"),
            col("redo_start_fork_guid", SqlType::UniqueIdentifier, 0, true),
            named(lsn, "redo_target_lsn"),
            col("redo_target_fork_guid", SqlType::UniqueIdentifier, 0, true),
            named(lsn, "backup_lsn")};
        all.insert(all.end(), rest.begin(), rest.end());
        if (masterFiles && atLeast(version, ServerVersion::V2016))
            all.push_back(col("credential_id", SqlType::Int, 0, true));
    }

    const std::optional<std::vector<size_t>> pick = pickColumns(all, st.columns, sink);
    if (!pick)
        return;
    std::vector<std::string> conditionColumns;
    for (const auto& w : st.where)
        conditionColumns.push_back(w.column);
    const std::optional<std::vector<size_t>> whereColumns =
        st.where.empty() ? std::vector<size_t>{} : pickColumns(all, conditionColumns, sink);
    if (!whereColumns)
        return;

    std::vector<ColumnDef> cols;
    for (size_t i : *pick)
        cols.push_back(all[i]);
    sink.columns(cols);
    uint64_t count = 0;
    // Only a login that may create databases sees the rows of sys.master_files.
    const bool visible = !masterFiles || canCreate(s);
    for (const auto& db : state_.catalog.databases()) {
        if (!visible)
            break;
        if (only && only != &db)
            continue;
        for (const CatalogFile& file : db.files) {
            // sysfiles, whose fileid is a smallint, lists the data and log files only.
            if (sysfiles && isFolderType(file.type))
                continue;
            const bool isLog = file.type == 'L';
            const auto pages = [](uint64_t bytes) { return static_cast<int64_t>(bytes / kPageSize); };
            // No limit reads -1 for a data file and 2 TB for a log.
            const int64_t maxSize = file.maxSizeBytes ? pages(file.maxSizeBytes) : isLog ? 268435456 : -1;
            const int64_t growth =
                file.growthPercent ? static_cast<int64_t>(file.growth) : pages(file.growth);
            std::vector<Value> full;
            if (sysfiles) {
                // status: 0x2 a disk file, 0x40 a log, 0x100000 growth in percent.
                const int64_t status = 0x2 | (isLog ? 0x40 : 0) | (file.growthPercent ? 0x100000 : 0);
                full = {file.fileId, db.dataSpaceId(file), pages(file.sizeBytes), maxSize,          growth,
                        status,      int64_t{0},           file.logicalName,      file.physicalName};
            } else {
                GuidValue guid;
                for (int i = 0; i < 8; ++i) {
                    guid.bytes[i] = static_cast<uint8_t>(db.familyId >> (8 * i));
                    guid.bytes[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(file.fileId) >> (8 * i));
                }
                const int64_t type = isLog ? 1 : file.type == 'S' ? 2 : file.type == 'F' ? 4 : 0;
                const char* const typeDesc = isLog              ? "LOG"
                                             : file.type == 'S' ? "FILESTREAM"
                                             : file.type == 'F' ? "FULLTEXT"
                                                                : "ROWS";
                if (masterFiles)
                    full.push_back(int64_t{db.dbid});
                const std::vector<Value> rest = {file.fileId,
                                                 guid,
                                                 type,
                                                 std::string(typeDesc),
                                                 db.dataSpaceId(file),
                                                 file.logicalName,
                                                 file.physicalName,
                                                 int64_t{db.restoring() ? 1 : 0},
                                                 std::string(db.restoring() ? "RESTORING" : "ONLINE"),
                                                 pages(file.sizeBytes),
                                                 maxSize,
                                                 growth,
                                                 int64_t{0},
                                                 int64_t{0},
                                                 int64_t{0},
                                                 int64_t{file.growthPercent ? 1 : 0},
                                                 int64_t{0}};
                full.insert(full.end(), rest.begin(), rest.end());
                full.resize(all.size()); // the LSNs and what follows them: NULL
            }
            bool matches = true;
            for (size_t w = 0; w < st.where.size() && matches; ++w) {
                const Value& have = full[(*whereColumns)[w]];
                const Value& want = st.where[w].value;
                if (const auto* n = std::get_if<int64_t>(&have))
                    matches = std::holds_alternative<int64_t>(want)
                                  ? *n == std::get<int64_t>(want)
                                  : std::to_string(*n) == std::get<std::string>(want);
                else if (const auto* t = std::get_if<std::string>(&have))
                    matches = std::holds_alternative<std::string>(want)
                                  ? sameName(*t, std::get<std::string>(want))
                                  : *t == std::to_string(std::get<int64_t>(want));
                else
                    matches = false; // NULL equals nothing
            }
            if (!matches)
                continue;
            std::vector<Value> row;
            for (size_t i : *pick)
                row.push_back(full[i]);
            sink.row(row);
            ++count;
        }
    }
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, count);
}

} // namespace

std::unique_ptr<StatementFamily> catalogQueries(EngineState& state) {
    return std::make_unique<CatalogQueries>(state);
}

} // namespace sqlemu
