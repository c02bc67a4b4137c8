#include "emulator/engine/CatalogQueries.h"

#include "emulator/Messages.h"
#include "emulator/engine/SqlLexer.h"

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
    return std::nullopt;
}

std::string versionText(ServerVersion v) {
    switch (v) {
    case ServerVersion::V2000:
        return "Microsoft SQL Server  2000 - 8.00.2039 (Intel X86) \n\tMay  3 2005 23:18:38 \n\tCopyright "
               "(c) "
               "1988-2003 Microsoft Corporation\n\tStandard Edition on Windows NT 5.2 (Build 3790: Service "
               "Pack 2)\n";
    case ServerVersion::V2005:
        return "Microsoft SQL Server 2005 - 9.00.5000.00 (Intel X86) \n\tDec 10 2010 10:56:29 \n\tCopyright "
               "(c) "
               "1988-2005 Microsoft Corporation\n\tStandard Edition on Windows NT 5.2 (Build 3790: Service "
               "Pack 2)\n";
    case ServerVersion::V2012:
        return "Microsoft SQL Server 2012 - 11.0.2100.60 (X64) \n\tFeb 10 2012 19:39:15 \n\tCopyright (c) "
               "Microsoft "
               "Corporation\n\tStandard Edition (64-bit) on Windows NT 6.1 <X64> (Build 7601: Service Pack "
               "1)\n";
    }
    return "";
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
    std::vector<size_t> pick;
    if (st.columns.empty()) {
        for (size_t i = 0; i < all.size(); ++i)
            pick.push_back(i);
    } else {
        for (const auto& c : st.columns) {
            size_t i = 0;
            while (i < all.size() && !sameName(all[i].name, c))
                ++i;
            if (i == all.size()) {
                fail(sink, {Message{207, 1, 16, "Invalid column name '" + c + "'.", "", 1}});
                return;
            }
            pick.push_back(i);
        }
    }
    std::vector<ColumnDef> cols;
    for (size_t i : pick)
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
        for (size_t i : pick)
            row.push_back(full[i]);
        sink.row(row);
        ++count;
    }
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, count);
}

// The name the wire layer gives as the server of every message.
constexpr const char* kServerName = "VELKORA-EMU";

// @@MICROSOFTVERSION: major version, minor version and build in one int.
int64_t microsoftVersion(ServerVersion v) {
    switch (v) {
    case ServerVersion::V2000:
        return (int64_t{8} << 24) | 2039;
    case ServerVersion::V2005:
        return (int64_t{9} << 24) | 5000;
    case ServerVersion::V2012:
        return (int64_t{11} << 24) | 2100;
    }
    return 0;
}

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
        return answer(SqlType::NVarChar, versionText(v), 600);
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
        return answer(SqlType::Int, microsoftVersion(v));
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
    const bool v2000 = v == ServerVersion::V2000;
    if (is("ProductVersion"))
        return text(v2000 ? "8.00.2039" : v == ServerVersion::V2005 ? "9.00.5000.00" : "11.0.2100.60");
    if (is("ProductLevel"))
        return text(v == ServerVersion::V2012 ? "RTM" : "SP4");
    if (is("Edition"))
        return text(v == ServerVersion::V2012 ? "Standard Edition (64-bit)" : "Standard Edition");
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
    if (v2000)
        return Value{};
    // Added in 2005.
    if (is("EditionID"))
        return number(-1534726760); // Standard Edition
    if (is("BuildClrVersion"))
        return text(v == ServerVersion::V2005 ? "v2.0.50727" : "v4.0.30319");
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
        return text(v == ServerVersion::V2005 ? "9.00.5000" : "11.00.2100");
    return Value{};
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
    }
    sink.columns(cols);
    sink.row(row);
    sink.done(DoneKind::Done, kDoneCount, kCmdSelect, 1);
}

} // namespace

std::unique_ptr<StatementFamily> catalogQueries(EngineState& state) {
    return std::make_unique<CatalogQueries>(state);
}

} // namespace sqlemu
