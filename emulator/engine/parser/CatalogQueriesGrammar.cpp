// SELECT: from sysdatabases, from sys.master_files, and of constants, the server's @@ values,
// properties and parameters.
#include "emulator/engine/parser/Parser.h"

namespace sqlemu {

namespace {

// The parts of a table's name in FROM, an omitted one empty (master..sysdatabases), and the
// name as written.
std::vector<std::string> tableName(Parser& p, std::string& written) {
    std::vector<std::string> parts;
    auto part = [&] {
        const Token& tk = p.peek();
        if (tk.kind == TokenKind::Word || tk.kind == TokenKind::BracketIdent ||
            tk.kind == TokenKind::QuotedIdent) {
            p.skip();
            parts.push_back(tk.value);
            written += tk.value;
        } else {
            parts.push_back("");
        }
    };
    part();
    while (p.acceptSymbol(".")) {
        if (parts.size() >= 3)
            p.syntaxError();
        written += '.';
        part();
    }
    return parts;
}

// sys.master_files or master.sys.master_files.
bool isMasterFiles(const std::vector<std::string>& parts) {
    return parts.size() >= 2 && equalsIgnoreCase(parts.back(), "master_files") &&
           equalsIgnoreCase(parts[parts.size() - 2], "sys") &&
           (parts.size() == 2 || equalsIgnoreCase(parts[0], "master"));
}

// A database's list of its files: [db.]sys.database_files or sysfiles, dbo.sysfiles, db..sysfiles,
// db.dbo.sysfiles; the database part in database.
std::optional<SelectMasterFilesStmt::View> databaseFilesView(const std::vector<std::string>& parts,
                                                             std::string& database) {
    if (parts.empty())
        return std::nullopt;
    const std::string& last = parts.back();
    if (parts.size() >= 2 && equalsIgnoreCase(last, "database_files") &&
        equalsIgnoreCase(parts[parts.size() - 2], "sys")) {
        database = parts.size() == 3 ? parts[0] : "";
        return SelectMasterFilesStmt::DatabaseFiles;
    }
    if (!equalsIgnoreCase(last, "sysfiles"))
        return std::nullopt;
    if (parts.size() >= 2 && !parts[parts.size() - 2].empty() &&
        !equalsIgnoreCase(parts[parts.size() - 2], "dbo") &&
        !equalsIgnoreCase(parts[parts.size() - 2], "sys"))
        return std::nullopt;
    if (parts.size() == 2 && parts[0].empty())
        return std::nullopt;
    database = parts.size() == 3 ? parts[0] : "";
    return SelectMasterFilesStmt::Sysfiles;
}

// The table part of FROM: sysdatabases, dbo.sysdatabases, master..sysdatabases,
// master.dbo.sysdatabases, sys.sysdatabases.
void checkSysdatabasesName(const Parser& p, const std::vector<std::string>& parts) {
    const Token& last = p.previous();
    if (parts.back().empty() || !equalsIgnoreCase(parts.back(), "sysdatabases"))
        p.syntaxError(last);
    if (parts.size() == 3 && !parts[0].empty() && !equalsIgnoreCase(parts[0], "master"))
        p.syntaxError(last);
    if (parts.size() >= 2) {
        const std::string& schema = parts[parts.size() - 2];
        if (!schema.empty() && !equalsIgnoreCase(schema, "dbo") && !equalsIgnoreCase(schema, "sys") &&
            !(parts.size() == 2 && equalsIgnoreCase(schema, "master")))
            p.syntaxError(last);
    }
    if (parts.size() == 2 && parts[0].empty())
        p.syntaxError(last);
}

// What a SELECT without FROM starts with: a constant, a @@ value, SERVERPROPERTY, the login's name
// or a parameter.
bool startsConstant(const Parser& p) {
    const Token& tk = p.peek();
    auto call = [&](const char* name) {
        return p.isWord(name) && p.peek(1).kind == TokenKind::Symbol && p.peek(1).value == "(";
    };
    return tk.kind == TokenKind::Number || tk.kind == TokenKind::String || tk.parameter >= 0 ||
           p.isSymbol("-") || (tk.kind == TokenKind::Word && tk.value[0] == '@') || p.isWord("null") ||
           call("serverproperty") || call("suser_sname") || p.isWord("system_user") || call("cast") ||
           call("databasepropertyex");
}

// column = integer or string literal, the conditions joined by AND.
std::vector<ColumnEquals> whereEquals(Parser& p) {
    std::vector<ColumnEquals> conditions;
    do {
        const Token& col = p.peek();
        if (!(col.kind == TokenKind::Word || col.kind == TokenKind::BracketIdent) ||
            (col.kind == TokenKind::Word && (p.isReserved(col.value) || col.value[0] == '@')))
            p.syntaxError();
        p.skip();
        p.expectSymbol("=");
        ColumnEquals c;
        c.column = col.value;
        if (p.peek().kind == TokenKind::String) {
            c.value = p.stringLiteral();
        } else {
            const bool negative = p.acceptSymbol("-");
            const int64_t v = p.integer();
            c.value = negative ? -v : v;
        }
        conditions.push_back(std::move(c));
    } while (p.acceptWord("and"));
    return conditions;
}

// CAST's type: a character type with its length (30 when none is given, as SQL Server takes
// it), or an integer type.
CastType castType(Parser& p) {
    const Token& tk = p.peek();
    if (tk.kind != TokenKind::Word)
        p.syntaxError();
    p.skip();
    struct Named {
        const char* name;
        SqlType type;
        uint16_t bytesPerChar; // 0: not a character type
    };
    static const Named kTypes[] = {{"nvarchar", SqlType::NVarChar, 2}, {"nchar", SqlType::NVarChar, 2},
                                   {"sysname", SqlType::NVarChar, 0},  {"varchar", SqlType::VarChar, 1},
                                   {"char", SqlType::Char, 1},         {"int", SqlType::Int, 0},
                                   {"bigint", SqlType::BigInt, 0},     {"smallint", SqlType::SmallInt, 0},
                                   {"tinyint", SqlType::TinyInt, 0}};
    for (const Named& n : kTypes) {
        if (!equalsIgnoreCase(tk.value, n.name))
            continue;
        CastType t{n.type, 0};
        if (equalsIgnoreCase(tk.value, "sysname")) {
            t.maxBytes = 256;
        } else if (n.bytesPerChar) {
            int64_t length = 30;
            if (p.acceptSymbol("(")) {
                length = p.acceptWord("max") ? 8000 / n.bytesPerChar : p.integer(8000 / n.bytesPerChar);
                p.expectSymbol(")");
            }
            if (length < 1)
                p.syntaxError(p.previous());
            t.maxBytes = static_cast<uint16_t>(length * n.bytesPerChar);
        }
        return t;
    }
    p.syntaxError(tk);
}

SelectItem selectValue(Parser& p) {
    SelectItem item;
    const Token& tk = p.peek();
    p.noUndeclaredVariable(tk);
    if (tk.parameter >= 0) {
        // Every token of the parameter's literal (a sign and its digits) stands for it.
        const ProcedureParameter& parameter = p.parameter(tk);
        item.kind = SelectItem::Parameter;
        item.parameterType = parameter.type;
        item.parameterValue = parameter.value;
        int which = tk.parameter;
        while (p.peek().parameter == which)
            p.skip();
    } else if (tk.kind == TokenKind::Word && tk.value.rfind("@@", 0) == 0) {
        item.kind = SelectItem::ServerVariable;
        item.name = tk.value;
        p.skip();
    } else if (p.acceptWord("serverproperty")) {
        p.expectSymbol("(");
        const Token& name = p.peek();
        p.noUndeclaredVariable(name);
        if (name.kind != TokenKind::String)
            p.syntaxError();
        p.skip();
        p.expectSymbol(")");
        item.kind = SelectItem::Property;
        item.name = name.value;
    } else if (p.acceptWord("databasepropertyex")) {
        p.expectSymbol("(");
        item.kind = SelectItem::DatabaseProperty;
        item.text = p.stringLiteral();
        p.expectSymbol(",");
        item.name = p.stringLiteral();
        p.expectSymbol(")");
    } else if (p.acceptWord("suser_sname")) {
        p.expectSymbol("(");
        p.expectSymbol(")");
        item.kind = SelectItem::LoginName;
    } else if (p.acceptWord("system_user")) {
        item.kind = SelectItem::LoginName;
    } else if (p.acceptWord("null")) {
        item.kind = SelectItem::Null;
    } else if (tk.kind == TokenKind::String) {
        item.kind = SelectItem::Text;
        item.text = tk.value;
        item.unicode = tk.unicode;
        p.skip();
    } else {
        bool negative = p.acceptSymbol("-");
        item.kind = SelectItem::Integer;
        item.integer = p.integer(std::numeric_limits<int32_t>::max());
        if (negative)
            item.integer = -item.integer;
    }
    return item;
}

SelectItem withAlias(Parser& p, SelectItem item) {
    if (p.acceptWord("as")) {
        const Token& a = p.peek();
        if (a.kind != TokenKind::Word && a.kind != TokenKind::BracketIdent &&
            a.kind != TokenKind::QuotedIdent && a.kind != TokenKind::String)
            p.syntaxError();
        p.skip();
        item.alias = a.value;
    } else if ((p.peek().kind == TokenKind::Word && !p.isReserved(p.peek().value) && !p.isStatementStart() &&
                p.peek().value[0] != '@') ||
               p.peek().kind == TokenKind::BracketIdent) {
        item.alias = p.next().value;
    }
    return item;
}

SelectItem selectItem(Parser& p) {
    if (p.acceptWord("cast")) {
        p.expectSymbol("(");
        if (p.isWord("cast"))
            p.syntaxError();
        SelectItem item = selectValue(p);
        p.expectWord("as");
        item.cast = castType(p);
        p.expectSymbol(")");
        return withAlias(p, std::move(item));
    }
    return withAlias(p, selectValue(p));
}

} // namespace

Statement ParseSelect(Parser& p) {
    if (p.isSymbol("*") || !startsConstant(p)) {
        std::vector<std::string> columns;
        if (!p.acceptSymbol("*")) {
            do {
                const Token& tk = p.peek();
                if (tk.kind != TokenKind::Word && tk.kind != TokenKind::BracketIdent)
                    p.syntaxError();
                if (tk.kind == TokenKind::Word && p.isReserved(tk.value))
                    p.syntaxError();
                p.skip();
                columns.push_back(tk.value);
            } while (p.acceptSymbol(","));
        }
        p.expectWord("from");
        std::string written;
        const std::vector<std::string> table = tableName(p, written);
        std::string database;
        const std::optional<SelectMasterFilesStmt::View> own = databaseFilesView(table, database);
        if (isMasterFiles(table) || own) {
            SelectMasterFilesStmt s;
            s.view = own ? *own : SelectMasterFilesStmt::MasterFiles;
            s.database = database;
            s.objectName = written;
            s.columns = std::move(columns);
            if (p.acceptWord("where"))
                s.where = whereEquals(p);
            return s;
        }
        checkSysdatabasesName(p, table);
        SelectSysdatabasesStmt s;
        s.columns = std::move(columns);
        if (p.acceptWord("where")) {
            const Token& col = p.peek();
            if (!((col.kind == TokenKind::Word || col.kind == TokenKind::BracketIdent) &&
                  equalsIgnoreCase(col.value, "name")))
                p.syntaxError();
            p.skip();
            p.expectSymbol("=");
            s.whereName = p.stringLiteral();
        }
        return s;
    }
    SelectConstantsStmt s;
    do {
        s.items.push_back(selectItem(p));
    } while (p.acceptSymbol(","));
    if (p.isWord("from"))
        p.syntaxError();
    return s;
}

} // namespace sqlemu
