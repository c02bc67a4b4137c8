#include "emulator/engine/SqlParser.h"

#include "emulator/engine/SqlLexer.h"

#include <limits>

namespace sqlemu {

namespace {

constexpr size_t kMaxIdentifier = 128;
constexpr uint64_t kMaxFileBytes = uint64_t{16} << 40; // a data file's ceiling

struct Failed {
    ParseFailure failure;
    size_t offset = 0; // where the offending token starts
};

class Parser {
public:
    Parser(std::vector<Token> tokens, const std::vector<ProcedureParameter>* parameters)
        : t_(std::move(tokens)), parameters_(parameters) {}

    std::vector<Statement> parseAll() {
        std::vector<Statement> out;
        bool first = true;
        while (true) {
            while (isSymbol(";"))
                ++p_;
            if (peek().kind == TokenKind::End)
                break;
            starts_.push_back(peek().offset);
            out.push_back(statement(first));
            first = false;
        }
        return out;
    }

private:
    std::vector<Token> t_;
    const std::vector<ProcedureParameter>* parameters_;
    size_t p_ = 0;
    std::vector<size_t> starts_;

public:
    const std::vector<size_t>& statementOffsets() const { return starts_; }

private:
    const Token& peek(size_t ahead = 0) const {
        size_t i = p_ + ahead;
        return i < t_.size() ? t_[i] : t_.back();
    }
    const Token& next() {
        const Token& tk = peek();
        if (p_ < t_.size() - 1)
            ++p_;
        return tk;
    }

    [[noreturn]] void syntaxError(const Token& at) const {
        // At the end of the batch SQL Server names the last token it read, on its line.
        const Token& named = at.kind == TokenKind::End && p_ > 0 ? t_[p_ - 1] : at;
        throw Failed{ParseFailure{ParseFailure::Syntax, named.text}, named.offset};
    }
    [[noreturn]] static void failAt(ParseFailure::Kind kind, const Token& at, std::string token) {
        throw Failed{ParseFailure{kind, std::move(token)}, at.offset};
    }
    static bool isVariable(const Token& tk) {
        return tk.kind == TokenKind::Word && tk.value[0] == '@' && tk.value.rfind("@@", 0) != 0;
    }
    // A @name where a value belongs that no parameter declares.
    static void noUndeclaredVariable(const Token& tk) {
        if (isVariable(tk))
            failAt(ParseFailure::UndeclaredVariable, tk, tk.value);
    }
    [[noreturn]] void syntaxError() const { syntaxError(peek()); }

    bool isWord(std::string_view w, size_t ahead = 0) const {
        const Token& tk = peek(ahead);
        return tk.kind == TokenKind::Word && equalsIgnoreCase(tk.value, w);
    }
    bool isSymbol(std::string_view s) const {
        const Token& tk = peek();
        return tk.kind == TokenKind::Symbol && tk.value == s;
    }
    bool acceptWord(std::string_view w) {
        if (!isWord(w))
            return false;
        ++p_;
        return true;
    }
    bool acceptSymbol(std::string_view s) {
        if (!isSymbol(s))
            return false;
        ++p_;
        return true;
    }
    void expectWord(std::string_view w) {
        if (!acceptWord(w))
            syntaxError();
    }
    void expectSymbol(std::string_view s) {
        if (!acceptSymbol(s))
            syntaxError();
    }

    static bool isSetOption(std::string_view w) {
        static const char* const kOptions[] = {"ansi_defaults",
                                               "ansi_null_dflt_off",
                                               "ansi_null_dflt_on",
                                               "ansi_nulls",
                                               "ansi_padding",
                                               "ansi_warnings",
                                               "arithabort",
                                               "arithignore",
                                               "concat_null_yields_null",
                                               "context_info",
                                               "cursor_close_on_commit",
                                               "datefirst",
                                               "dateformat",
                                               "deadlock_priority",
                                               "fips_flagger",
                                               "fmtonly",
                                               "forceplan",
                                               "implicit_transactions",
                                               "language",
                                               "lock_timeout",
                                               "nocount",
                                               "noexec",
                                               "numeric_roundabort",
                                               "offsets",
                                               "parseonly",
                                               "query_governor_cost_limit",
                                               "quoted_identifier",
                                               "remote_proc_transactions",
                                               "rowcount",
                                               "showplan_all",
                                               "showplan_text",
                                               "showplan_xml",
                                               "textsize",
                                               "xact_abort",
                                               "no_browsetable"};
        for (const char* o : kOptions)
            if (equalsIgnoreCase(w, o))
                return true;
        return false;
    }

    static bool isReserved(std::string_view w) {
        static const char* const kReserved[] = {
            "select", "from", "where",   "create", "drop",     "database", "backup", "restore",
            "dbcc",   "exec", "execute", "use",    "set",      "to",       "with",   "on",
            "log",    "disk", "begin",   "commit", "rollback", "and",      "or",     "not",
            "is",     "null", "as",      "file",   "primary",  "if",       "alter"};
        for (const char* k : kReserved)
            if (equalsIgnoreCase(w, k))
                return true;
        return false;
    }

    std::string checkedName(const Token& tk) {
        if (tk.value.empty())
            failAt(ParseFailure::EmptyName, tk, "");
        if (tk.value.size() > kMaxIdentifier)
            failAt(ParseFailure::NameTooLong, tk, tk.value);
        return tk.value;
    }

    // A database name: bare word, [bracketed] or "quoted".
    std::string identifier() {
        const Token& tk = peek();
        noUndeclaredVariable(tk);
        if (tk.kind == TokenKind::Word && !isReserved(tk.value) && tk.value[0] != '@') {
            ++p_;
            return checkedName(tk);
        }
        if (tk.kind == TokenKind::BracketIdent || tk.kind == TokenKind::QuotedIdent) {
            ++p_;
            return checkedName(tk);
        }
        syntaxError();
    }

    // BACKUP and RESTORE take the database's name from a variable too.
    std::string identifierOrVariable() {
        const Token& tk = peek();
        if (tk.parameter >= 0 && tk.kind == TokenKind::String) {
            ++p_;
            return checkedName(tk);
        }
        return identifier();
    }

    std::string stringLiteral() {
        const Token& tk = peek();
        noUndeclaredVariable(tk);
        if (tk.kind != TokenKind::String)
            syntaxError();
        ++p_;
        return tk.value;
    }

    int64_t integer(int64_t max = std::numeric_limits<int32_t>::max()) {
        const Token& tk = peek();
        noUndeclaredVariable(tk);
        if (tk.kind != TokenKind::Number || tk.value.find('.') != std::string::npos)
            syntaxError();
        int64_t v = 0;
        for (char c : tk.value) {
            v = v * 10 + (c - '0');
            if (v > max)
                syntaxError();
        }
        ++p_;
        return v;
    }

    Statement statement(bool firstInBatch) {
        if (acceptWord("select"))
            return select();
        if (acceptWord("set"))
            return set();
        if (acceptWord("use"))
            return UseStmt{identifier()};
        if (acceptWord("create"))
            return createDatabase();
        if (acceptWord("drop"))
            return dropDatabase();
        if (acceptWord("backup"))
            return backupDatabase();
        if (acceptWord("restore"))
            return restore();
        if (acceptWord("dbcc"))
            return dbcc();
        if (acceptWord("alter"))
            return alterDatabase();
        if (acceptWord("exec") || acceptWord("execute"))
            return exec();
        if (isWord("begin") || isWord("commit") || isWord("rollback"))
            return transaction();
        if (acceptWord("if"))
            return endOpenTransaction();
        // A batch may start with a procedure's name alone.
        if (firstInBatch && peek().kind == TokenKind::Word && !isReserved(peek().value) &&
            peek().value[0] != '@')
            return exec();
        syntaxError();
    }

    Statement transaction() {
        TransactionStmt s;
        if (acceptWord("begin")) {
            s.kind = TransactionStmt::Begin;
            if (!acceptWord("tran") && !acceptWord("transaction"))
                syntaxError();
        } else {
            s.kind = acceptWord("commit") ? TransactionStmt::Commit : (next(), TransactionStmt::Rollback);
            if (!acceptWord("tran") && !acceptWord("transaction"))
                acceptWord("work");
        }
        // An optional transaction name.
        if (peek().kind == TokenKind::Word && !isReserved(peek().value) && !isStatementStart())
            ++p_;
        return s;
    }

    // Clients end a transaction that may or may not be open with
    // IF @@TRANCOUNT > 0 COMMIT (or ROLLBACK); no other IF is understood.
    Statement endOpenTransaction() {
        expectWord("@@trancount");
        expectSymbol(">");
        if (integer() != 0 || !(isWord("commit") || isWord("rollback")))
            syntaxError();
        Statement st = transaction();
        std::get<TransactionStmt>(st).onlyWhenOpen = true;
        return st;
    }

    bool isStatementStart() const {
        static const char* const kStarts[] = {"select", "set",     "use",      "create", "drop",
                                              "backup", "restore", "dbcc",     "exec",   "execute",
                                              "begin",  "commit",  "rollback", "if",     "alter"};
        for (const char* k : kStarts)
            if (isWord(k))
                return true;
        return false;
    }

    Statement set() {
        if (acceptWord("transaction")) {
            expectWord("isolation");
            expectWord("level");
            if (acceptWord("read")) {
                if (!acceptWord("committed") && !acceptWord("uncommitted"))
                    syntaxError();
            } else if (acceptWord("repeatable")) {
                expectWord("read");
            } else if (!acceptWord("serializable") && !acceptWord("snapshot")) {
                syntaxError();
            }
            return SetStmt{};
        }
        if (acceptWord("statistics")) {
            if (!acceptWord("io") && !acceptWord("time") && !acceptWord("profile") && !acceptWord("xml"))
                syntaxError();
            if (!acceptWord("on") && !acceptWord("off"))
                syntaxError();
            return SetStmt{};
        }
        if (acceptWord("identity_insert")) {
            do {
                const Token& tk = peek();
                if (tk.kind != TokenKind::Word && tk.kind != TokenKind::BracketIdent)
                    syntaxError();
                ++p_;
            } while (acceptSymbol("."));
            if (!acceptWord("on") && !acceptWord("off"))
                syntaxError();
            return SetStmt{};
        }
        // One option or a list of them, then its value.
        auto option = [&]() -> const Token& {
            const Token& tk = peek();
            if (tk.kind != TokenKind::Word || tk.value[0] == '@' || isWord("on") || isWord("off"))
                syntaxError();
            if (!isSetOption(tk.value))
                failAt(ParseFailure::UnknownSetOption, tk, tk.value);
            ++p_;
            return tk;
        };
        const Token& first = option();
        bool list = false;
        while (acceptSymbol(",")) {
            option();
            list = true;
        }
        if (acceptWord("on") || acceptWord("off"))
            return SetStmt{};
        if (list)
            syntaxError();
        if (equalsIgnoreCase(first.value, "textsize")) {
            // 0 and negative values put the server's default back.
            bool negative = acceptSymbol("-");
            int64_t size = integer();
            return SetStmt{negative || size == 0 ? 4096 : size};
        }
        acceptSymbol("-");
        const Token& v = peek();
        noUndeclaredVariable(v);
        if (v.kind == TokenKind::Number || v.kind == TokenKind::String ||
            (v.kind == TokenKind::Word && v.value[0] != '@' && !isStatementStart())) {
            ++p_;
            return SetStmt{};
        }
        syntaxError();
    }

    // The parts of a table's name in FROM, an omitted one empty (master..sysdatabases), and the
    // name as written.
    std::vector<std::string> tableName(std::string& written) {
        std::vector<std::string> parts;
        auto part = [&] {
            const Token& tk = peek();
            if (tk.kind == TokenKind::Word || tk.kind == TokenKind::BracketIdent ||
                tk.kind == TokenKind::QuotedIdent) {
                ++p_;
                parts.push_back(tk.value);
                written += tk.value;
            } else {
                parts.push_back("");
            }
        };
        part();
        while (acceptSymbol(".")) {
            if (parts.size() >= 3)
                syntaxError();
            written += '.';
            part();
        }
        return parts;
    }

    // sys.master_files or master.sys.master_files.
    static bool isMasterFiles(const std::vector<std::string>& parts) {
        return parts.size() >= 2 && equalsIgnoreCase(parts.back(), "master_files") &&
               equalsIgnoreCase(parts[parts.size() - 2], "sys") &&
               (parts.size() == 2 || equalsIgnoreCase(parts[0], "master"));
    }

    // The table part of FROM: sysdatabases, dbo.sysdatabases, master..sysdatabases,
    // master.dbo.sysdatabases, sys.sysdatabases.
    void checkSysdatabasesName(const std::vector<std::string>& parts) {
        const Token& last = t_[p_ > 0 ? p_ - 1 : 0];
        if (parts.back().empty() || !equalsIgnoreCase(parts.back(), "sysdatabases"))
            syntaxError(last);
        if (parts.size() == 3 && !parts[0].empty() && !equalsIgnoreCase(parts[0], "master"))
            syntaxError(last);
        if (parts.size() >= 2) {
            const std::string& schema = parts[parts.size() - 2];
            if (!schema.empty() && !equalsIgnoreCase(schema, "dbo") && !equalsIgnoreCase(schema, "sys") &&
                !(parts.size() == 2 && equalsIgnoreCase(schema, "master")))
                syntaxError(last);
        }
        if (parts.size() == 2 && parts[0].empty())
            syntaxError(last);
    }

    // What a SELECT without FROM starts with: a constant, a @@ value, SERVERPROPERTY, the login's name
    // or a parameter.
    bool startsConstant() const {
        const Token& tk = peek();
        auto call = [&](const char* name) {
            return isWord(name) && peek(1).kind == TokenKind::Symbol && peek(1).value == "(";
        };
        return tk.kind == TokenKind::Number || tk.kind == TokenKind::String || tk.parameter >= 0 ||
               isSymbol("-") || (tk.kind == TokenKind::Word && tk.value[0] == '@') || isWord("null") ||
               call("serverproperty") || call("suser_sname") || isWord("system_user") || call("cast") ||
               call("databasepropertyex");
    }

    // column = integer or string literal, the conditions joined by AND.
    std::vector<ColumnEquals> whereEquals() {
        std::vector<ColumnEquals> conditions;
        do {
            const Token& col = peek();
            if (!(col.kind == TokenKind::Word || col.kind == TokenKind::BracketIdent) ||
                (col.kind == TokenKind::Word && (isReserved(col.value) || col.value[0] == '@')))
                syntaxError();
            ++p_;
            expectSymbol("=");
            ColumnEquals c;
            c.column = col.value;
            if (peek().kind == TokenKind::String) {
                c.value = stringLiteral();
            } else {
                const bool negative = acceptSymbol("-");
                const int64_t v = integer();
                c.value = negative ? -v : v;
            }
            conditions.push_back(std::move(c));
        } while (acceptWord("and"));
        return conditions;
    }

    Statement select() {
        if (isSymbol("*") || !startsConstant()) {
            std::vector<std::string> columns;
            if (!acceptSymbol("*")) {
                do {
                    const Token& tk = peek();
                    if (tk.kind != TokenKind::Word && tk.kind != TokenKind::BracketIdent)
                        syntaxError();
                    if (tk.kind == TokenKind::Word && isReserved(tk.value))
                        syntaxError();
                    ++p_;
                    columns.push_back(tk.value);
                } while (acceptSymbol(","));
            }
            expectWord("from");
            std::string written;
            const std::vector<std::string> table = tableName(written);
            if (isMasterFiles(table)) {
                SelectMasterFilesStmt s;
                s.objectName = written;
                s.columns = std::move(columns);
                if (acceptWord("where"))
                    s.where = whereEquals();
                return s;
            }
            checkSysdatabasesName(table);
            SelectSysdatabasesStmt s;
            s.columns = std::move(columns);
            if (acceptWord("where")) {
                const Token& col = peek();
                if (!((col.kind == TokenKind::Word || col.kind == TokenKind::BracketIdent) &&
                      equalsIgnoreCase(col.value, "name")))
                    syntaxError();
                ++p_;
                expectSymbol("=");
                s.whereName = stringLiteral();
            }
            return s;
        }
        SelectConstantsStmt s;
        do {
            s.items.push_back(selectItem());
        } while (acceptSymbol(","));
        if (isWord("from"))
            syntaxError();
        return s;
    }

    // CAST's type: a character type with its length (30 when none is given, as SQL Server takes
    // it), or an integer type.
    CastType castType() {
        const Token& tk = peek();
        if (tk.kind != TokenKind::Word)
            syntaxError();
        ++p_;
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
                if (acceptSymbol("(")) {
                    length = acceptWord("max") ? 8000 / n.bytesPerChar : integer(8000 / n.bytesPerChar);
                    expectSymbol(")");
                }
                if (length < 1)
                    syntaxError(t_[p_ - 1]);
                t.maxBytes = static_cast<uint16_t>(length * n.bytesPerChar);
            }
            return t;
        }
        syntaxError(tk);
    }

    SelectItem selectItem() {
        if (acceptWord("cast")) {
            expectSymbol("(");
            if (isWord("cast"))
                syntaxError();
            SelectItem item = selectValue();
            expectWord("as");
            item.cast = castType();
            expectSymbol(")");
            return withAlias(std::move(item));
        }
        return withAlias(selectValue());
    }

    SelectItem selectValue() {
        SelectItem item;
        const Token& tk = peek();
        noUndeclaredVariable(tk);
        if (tk.parameter >= 0) {
            // Every token of the parameter's literal (a sign and its digits) stands for it.
            const ProcedureParameter& parameter = (*parameters_)[static_cast<size_t>(tk.parameter)];
            item.kind = SelectItem::Parameter;
            item.parameterType = parameter.type;
            item.parameterValue = parameter.value;
            int which = tk.parameter;
            while (peek().parameter == which)
                ++p_;
        } else if (tk.kind == TokenKind::Word && tk.value.rfind("@@", 0) == 0) {
            item.kind = SelectItem::ServerVariable;
            item.name = tk.value;
            ++p_;
        } else if (acceptWord("serverproperty")) {
            expectSymbol("(");
            const Token& name = peek();
            noUndeclaredVariable(name);
            if (name.kind != TokenKind::String)
                syntaxError();
            ++p_;
            expectSymbol(")");
            item.kind = SelectItem::Property;
            item.name = name.value;
        } else if (acceptWord("databasepropertyex")) {
            expectSymbol("(");
            item.kind = SelectItem::DatabaseProperty;
            item.text = stringLiteral();
            expectSymbol(",");
            item.name = stringLiteral();
            expectSymbol(")");
        } else if (acceptWord("suser_sname")) {
            expectSymbol("(");
            expectSymbol(")");
            item.kind = SelectItem::LoginName;
        } else if (acceptWord("system_user")) {
            item.kind = SelectItem::LoginName;
        } else if (acceptWord("null")) {
            item.kind = SelectItem::Null;
        } else if (tk.kind == TokenKind::String) {
            item.kind = SelectItem::Text;
            item.text = tk.value;
            item.unicode = tk.unicode;
            ++p_;
        } else {
            bool negative = acceptSymbol("-");
            item.kind = SelectItem::Integer;
            item.integer = integer(std::numeric_limits<int32_t>::max());
            if (negative)
                item.integer = -item.integer;
        }
        return item;
    }

    SelectItem withAlias(SelectItem item) {
        if (acceptWord("as")) {
            const Token& a = peek();
            if (a.kind != TokenKind::Word && a.kind != TokenKind::BracketIdent &&
                a.kind != TokenKind::QuotedIdent && a.kind != TokenKind::String)
                syntaxError();
            ++p_;
            item.alias = a.value;
        } else if ((peek().kind == TokenKind::Word && !isReserved(peek().value) && !isStatementStart() &&
                    peek().value[0] != '@') ||
                   peek().kind == TokenKind::BracketIdent) {
            item.alias = next().value;
        }
        return item;
    }

    uint64_t sizeValue(bool allowPercent, bool* percent) {
        uint64_t v = static_cast<uint64_t>(integer(std::numeric_limits<int32_t>::max()));
        uint64_t unit = uint64_t{1} << 20; // megabytes unless told otherwise
        if (acceptWord("kb")) {
            unit = uint64_t{1} << 10;
        } else if (acceptWord("mb")) {
        } else if (acceptWord("gb")) {
            unit = uint64_t{1} << 30;
        } else if (acceptWord("tb")) {
            unit = uint64_t{1} << 40;
        } else if (allowPercent && acceptSymbol("%")) {
            *percent = true;
            return v;
        }
        if (percent)
            *percent = false;
        if (v > kMaxFileBytes / unit)
            syntaxError(t_[p_ - 1]);
        return v * unit;
    }

    FileSpec fileSpec() {
        expectSymbol("(");
        FileSpec f;
        bool haveFileName = false;
        do {
            if (acceptWord("name")) {
                expectSymbol("=");
                const Token& tk = peek();
                if (tk.kind == TokenKind::String) {
                    ++p_;
                    f.logicalName = tk.value;
                } else {
                    f.logicalName = identifier();
                }
                f.hasLogicalName = true;
            } else if (acceptWord("filename")) {
                expectSymbol("=");
                f.fileName = stringLiteral();
                haveFileName = true;
            } else if (acceptWord("size")) {
                expectSymbol("=");
                f.sizeBytes = sizeValue(false, nullptr);
            } else if (acceptWord("maxsize")) {
                expectSymbol("=");
                if (!acceptWord("unlimited"))
                    f.maxSizeBytes = sizeValue(false, nullptr);
            } else if (acceptWord("filegrowth")) {
                expectSymbol("=");
                bool pct = false;
                f.growth = sizeValue(true, &pct);
                f.growthPercent = pct;
            } else {
                syntaxError();
            }
        } while (acceptSymbol(","));
        expectSymbol(")");
        if (!haveFileName)
            syntaxError(t_[p_ - 1]);
        return f;
    }

    Statement createDatabase() {
        expectWord("database");
        CreateDatabaseStmt s;
        s.name = identifier();
        if (acceptWord("on")) {
            acceptWord("primary");
            s.dataFiles.push_back(fileSpec());
            while (acceptSymbol(",")) {
                if (acceptWord("filegroup"))
                    identifier();
                s.dataFiles.push_back(fileSpec());
            }
        }
        if (acceptWord("log")) {
            expectWord("on");
            s.logFiles.push_back(fileSpec());
            while (acceptSymbol(","))
                s.logFiles.push_back(fileSpec());
        }
        if (acceptWord("collate"))
            identifier();
        return s;
    }

    Statement dropDatabase() {
        expectWord("database");
        DropDatabaseStmt s;
        do {
            s.names.push_back(identifier());
        } while (acceptSymbol(","));
        return s;
    }

    std::string disk() {
        expectWord("disk");
        expectSymbol("=");
        return stringLiteral();
    }

    // FILE = n: which backup set of the file.
    int fileNumber() {
        expectSymbol("=");
        return static_cast<int>(integer(std::numeric_limits<int32_t>::max()));
    }

    // STATS alone means every 10 percent.
    int statsValue() {
        if (!acceptSymbol("="))
            return 10;
        int64_t v = integer(100);
        return v == 0 ? 10 : static_cast<int>(v);
    }

    // Options that change nothing here but that SQL Server accepts.
    bool acceptIgnoredOption() {
        static const char* const kFlags[] = {"nounload",        "unload",
                                             "noskip",          "skip",
                                             "noformat",        "format",
                                             "rewind",          "norewind",
                                             "checksum",        "no_checksum",
                                             "restart",         "copy_only",
                                             "recovery",        "continue_after_error",
                                             "stop_on_error",   "keep_replication",
                                             "restricted_user", "no_truncate",
                                             "compression",     "no_compression"};
        for (const char* f : kFlags)
            if (acceptWord(f))
                return true;
        static const char* const kValued[] = {"mediadescription", "medianame", "retaindays",
                                              "expiredate",       "blocksize", "buffercount",
                                              "maxtransfersize",  "password",  "mediapassword"};
        for (const char* f : kValued)
            if (acceptWord(f)) {
                expectSymbol("=");
                const Token& v = peek();
                if (v.kind != TokenKind::String && v.kind != TokenKind::Number && v.kind != TokenKind::Word)
                    syntaxError();
                ++p_;
                return true;
            }
        return false;
    }

    Statement backupDatabase() {
        expectWord("database");
        BackupDatabaseStmt s;
        s.name = identifierOrVariable();
        expectWord("to");
        s.disk = disk();
        if (acceptWord("with")) {
            do {
                if (acceptWord("init")) {
                    s.init = true;
                } else if (acceptWord("noinit")) {
                    s.init = false;
                } else if (acceptWord("name")) {
                    expectSymbol("=");
                    s.setName = stringLiteral();
                    s.hasSetName = true;
                } else if (acceptWord("description")) {
                    expectSymbol("=");
                    s.description = stringLiteral();
                } else if (acceptWord("stats")) {
                    s.stats = statsValue();
                } else if (!acceptIgnoredOption()) {
                    syntaxError();
                }
            } while (acceptSymbol(","));
        }
        return s;
    }

    Statement restore() {
        if (acceptWord("filelistonly")) {
            expectWord("from");
            RestoreFilelistStmt s;
            s.disk = disk();
            if (acceptWord("with")) {
                do {
                    if (acceptWord("file")) {
                        s.fileNumber = fileNumber();
                    } else if (!acceptIgnoredOption()) {
                        syntaxError();
                    }
                } while (acceptSymbol(","));
            }
            return s;
        }
        if (acceptWord("verifyonly")) {
            expectWord("from");
            RestoreVerifyStmt s;
            s.disk = disk();
            if (acceptWord("with")) {
                do {
                    if (acceptWord("file")) {
                        s.fileNumber = fileNumber();
                    } else if (acceptWord("stats")) {
                        s.stats = statsValue();
                    } else if (acceptWord("move")) {
                        // Where a restore would put the files: a verify writes none.
                        stringLiteral();
                        expectWord("to");
                        stringLiteral();
                    } else if (!acceptWord("loadhistory") && !acceptIgnoredOption()) {
                        syntaxError();
                    }
                } while (acceptSymbol(","));
            }
            return s;
        }
        expectWord("database");
        RestoreDatabaseStmt s;
        s.name = identifierOrVariable();
        expectWord("from");
        s.disk = disk();
        if (acceptWord("with")) {
            do {
                if (acceptWord("replace")) {
                    s.replace = true;
                } else if (acceptWord("norecovery") || acceptWord("standby")) {
                    s.norecovery = true;
                    if (acceptSymbol("="))
                        stringLiteral();
                } else if (acceptWord("move")) {
                    MoveClause m;
                    m.logicalName = stringLiteral();
                    expectWord("to");
                    m.target = stringLiteral();
                    s.moves.push_back(std::move(m));
                } else if (acceptWord("stats")) {
                    s.stats = statsValue();
                } else if (acceptWord("file")) {
                    s.fileNumber = fileNumber();
                } else if (!acceptIgnoredOption()) {
                    syntaxError();
                }
            } while (acceptSymbol(","));
        }
        return s;
    }

    Statement dbcc() {
        const Token& cmd = peek();
        if (cmd.kind != TokenKind::Word)
            syntaxError();
        if (!equalsIgnoreCase(cmd.value, "shrinkdatabase")) {
            ++p_;
            failAt(ParseFailure::BadDbcc, cmd, cmd.value);
        }
        ++p_;
        expectSymbol("(");
        ShrinkDatabaseStmt s;
        const Token& db = peek();
        noUndeclaredVariable(db);
        if (db.kind == TokenKind::Number) {
            s.id = integer(std::numeric_limits<int16_t>::max());
        } else if (db.kind == TokenKind::String) {
            ++p_;
            if (db.value.size() > kMaxIdentifier)
                failAt(ParseFailure::NameTooLong, db, db.value);
            s.name = db.value;
        } else if (db.kind == TokenKind::BracketIdent || db.kind == TokenKind::QuotedIdent ||
                   db.kind == TokenKind::Word) {
            ++p_;
            if (db.kind == TokenKind::Word && db.value[0] == '@')
                syntaxError(db);
            if (db.value.size() > kMaxIdentifier)
                failAt(ParseFailure::NameTooLong, db, db.value);
            s.name = db.value;
        } else {
            syntaxError();
        }
        if (acceptSymbol(",")) {
            if (!acceptWord("notruncate") && !acceptWord("truncateonly")) {
                s.targetPercent = static_cast<int>(integer(100));
                if (acceptSymbol(",") && !acceptWord("notruncate") && !acceptWord("truncateonly"))
                    syntaxError();
            }
        }
        expectSymbol(")");
        if (acceptWord("with")) {
            do {
                if (!acceptWord("no_infomsgs"))
                    syntaxError();
            } while (acceptSymbol(","));
        }
        return s;
    }

    // ALTER DATABASE name SET RECOVERY model [WITH NO_WAIT | ROLLBACK IMMEDIATE | ROLLBACK AFTER n
    // [SECONDS]]: the one database option the emulator keeps.
    Statement alterDatabase() {
        expectWord("database");
        AlterDatabaseStmt s;
        s.name = identifier();
        expectWord("set");
        expectWord("recovery");
        if (acceptWord("simple")) {
            s.recovery = AlterDatabaseStmt::Simple;
        } else if (acceptWord("full")) {
            s.recovery = AlterDatabaseStmt::Full;
        } else if (acceptWord("bulk_logged")) {
            s.recovery = AlterDatabaseStmt::BulkLogged;
        } else {
            syntaxError();
        }
        if (acceptWord("with")) {
            if (acceptWord("rollback")) {
                if (acceptWord("after")) {
                    integer();
                    acceptWord("seconds");
                } else {
                    expectWord("immediate");
                }
            } else {
                expectWord("no_wait");
            }
        }
        return s;
    }

    Statement exec() {
        ExecStmt s;
        auto namePart = [&]() -> std::string {
            const Token& tk = peek();
            if (tk.kind == TokenKind::Word || tk.kind == TokenKind::BracketIdent ||
                tk.kind == TokenKind::QuotedIdent) {
                ++p_;
                return tk.value;
            }
            return "";
        };
        std::string name = namePart();
        int dots = 0;
        while (acceptSymbol(".")) {
            if (++dots > 3)
                syntaxError();
            std::string part = namePart();
            if (!part.empty())
                name = part;
        }
        if (name.empty() || name[0] == '@')
            syntaxError();
        s.procedure = name;
        auto argument = [&] {
            ExecArg a;
            if (peek().kind == TokenKind::Word && peek().value[0] == '@' &&
                peek(1).kind == TokenKind::Symbol && peek(1).value == "=") {
                a.name = next().value;
                ++p_;
            }
            const Token& v = peek();
            bool negative = false;
            if (v.kind == TokenKind::Symbol && v.value == "-") {
                negative = true;
                ++p_;
            }
            const Token& val = peek();
            switch (val.kind) {
            case TokenKind::String:
            case TokenKind::QuotedIdent:
            case TokenKind::BracketIdent:
                if (negative)
                    syntaxError();
                a.value = val.value;
                break;
            case TokenKind::Number:
                a.value = (negative ? "-" : "") + val.value;
                break;
            case TokenKind::Word:
                noUndeclaredVariable(val);
                if (negative || val.value[0] == '@' || isStatementStart())
                    syntaxError();
                if (equalsIgnoreCase(val.value, "null"))
                    a.isNull = true;
                a.value = val.value;
                break;
            default:
                syntaxError();
            }
            ++p_;
            s.args.push_back(std::move(a));
        };
        const Token& first = peek();
        if (first.kind == TokenKind::End || (first.kind == TokenKind::Symbol && first.value == ";") ||
            isStatementStart())
            return s;
        argument();
        while (acceptSymbol(","))
            argument();
        return s;
    }
};

} // namespace

namespace {

int32_t lineAt(std::string_view text, size_t offset) {
    int32_t line = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n')
            ++line;
    return line;
}

// Replaces each @name that a parameter declares by the tokens of its value's literal.
void bindParameters(std::vector<Token>& tokens, const std::vector<ProcedureParameter>& parameters) {
    std::vector<Token> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& tk = tokens[i];
        bool named =
            i + 1 < tokens.size() && tokens[i + 1].kind == TokenKind::Symbol && tokens[i + 1].value == "=";
        int found = -1;
        if (tk.kind == TokenKind::Word && tk.value.size() > 1 && tk.value[0] == '@' && tk.value[1] != '@' &&
            !named)
            for (size_t k = 0; k < parameters.size() && found < 0; ++k)
                if (equalsIgnoreCase(parameters[k].name, tk.value))
                    found = static_cast<int>(k);
        if (found < 0) {
            out.push_back(tk);
            continue;
        }
        const ProcedureParameter& p = parameters[static_cast<size_t>(found)];
        LexResult literal = lexBatch(valueAsLiteral(p.type, p.value));
        literal.tokens.pop_back(); // its End
        for (Token& t : literal.tokens) {
            t.offset = tk.offset;
            t.parameter = found;
            out.push_back(std::move(t));
        }
    }
    tokens = std::move(out);
}

// The offset of the batch's last character that is not blank: where an unclosed literal or
// comment is reported, so that a batch's closing line break does not count as a line of its own.
size_t endOfText(std::string_view text) {
    size_t end = text.size();
    while (end > 0 &&
           (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return end > 0 ? end - 1 : 0;
}

} // namespace

ParsedBatch parseBatch(std::string_view utf8Text, const std::vector<ProcedureParameter>* parameters) {
    ParsedBatch out;
    LexResult lex = lexBatch(utf8Text);
    if (lex.failure == LexFailure::UnclosedQuote) {
        out.failure = ParseFailure{ParseFailure::UnclosedQuote, lex.failureText};
        out.failureLine = lineAt(utf8Text, endOfText(utf8Text));
        return out;
    }
    if (lex.failure == LexFailure::UnclosedComment) {
        out.failure = ParseFailure{ParseFailure::UnclosedComment, ""};
        out.failureLine = lineAt(utf8Text, endOfText(utf8Text));
        return out;
    }
    if (parameters)
        bindParameters(lex.tokens, *parameters);
    Parser parser(std::move(lex.tokens), parameters);
    try {
        out.statements = parser.parseAll();
    } catch (const Failed& f) {
        out.statements.clear();
        out.failure = f.failure;
        out.failureLine = lineAt(utf8Text, f.offset);
        return out;
    }
    // Offsets only grow, so one pass counts every statement's line.
    int32_t line = 1;
    size_t pos = 0;
    for (size_t start : parser.statementOffsets()) {
        for (; pos < start && pos < utf8Text.size(); ++pos)
            if (utf8Text[pos] == '\n')
                ++line;
        out.lines.push_back(line);
    }
    return out;
}

} // namespace sqlemu
