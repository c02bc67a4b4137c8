#include "emulator/engine/CatalogQueries.h"

#include "emulator/Messages.h"
#include "emulator/engine/SqlLexer.h"

#include <algorithm>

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

void CatalogQueries::selectConstants(Session& s, const SelectConstantsStmt& st, ReplySink& sink) {
    std::vector<ColumnDef> cols;
    std::vector<Value> row;
    for (const auto& item : st.items) {
        switch (item.kind) {
        case SelectItem::Version:
            cols.push_back(col(item.alias, SqlType::NVarChar, 600, true));
            row.push_back(versionText(state_.config.version));
            break;
        case SelectItem::Spid:
            cols.push_back(col(item.alias, SqlType::SmallInt, 0, true));
            row.emplace_back(std::in_place_type<int64_t>, s.spid);
            break;
        case SelectItem::ServerName:
            // The name the wire layer gives as the server of every message.
            cols.push_back(col(item.alias, SqlType::NVarChar, 256, true));
            row.push_back(std::string("VELKORA-EMU"));
            break;
        case SelectItem::TranCount:
            cols.push_back(col(item.alias, SqlType::Int, 0, true));
            row.emplace_back(std::in_place_type<int64_t>, s.tranCount);
            break;
        case SelectItem::Language:
            cols.push_back(col(item.alias, SqlType::NVarChar, 256, true));
            row.push_back(std::string("us_english"));
            break;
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
