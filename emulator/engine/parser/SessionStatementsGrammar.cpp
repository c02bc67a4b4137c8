// USE, SET, and BEGIN, COMMIT and ROLLBACK of a transaction.
#include "emulator/engine/parser/Parser.h"

namespace sqlemu {

namespace {

bool isSetOption(std::string_view w) {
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

} // namespace

Statement ParseUse(Parser& p) {
    return UseStmt{p.identifier()};
}

Statement ParseSet(Parser& p) {
    if (p.acceptWord("transaction")) {
        p.expectWord("isolation");
        p.expectWord("level");
        if (p.acceptWord("read")) {
            if (!p.acceptWord("committed") && !p.acceptWord("uncommitted"))
                p.syntaxError();
        } else if (p.acceptWord("repeatable")) {
            p.expectWord("read");
        } else if (!p.acceptWord("serializable") && !p.acceptWord("snapshot")) {
            p.syntaxError();
        }
        return SetStmt{};
    }
    if (p.acceptWord("statistics")) {
        if (!p.acceptWord("io") && !p.acceptWord("time") && !p.acceptWord("profile") && !p.acceptWord("xml"))
            p.syntaxError();
        if (!p.acceptWord("on") && !p.acceptWord("off"))
            p.syntaxError();
        return SetStmt{};
    }
    if (p.acceptWord("identity_insert")) {
        do {
            const Token& tk = p.peek();
            if (tk.kind != TokenKind::Word && tk.kind != TokenKind::BracketIdent)
                p.syntaxError();
            p.skip();
        } while (p.acceptSymbol("."));
        if (!p.acceptWord("on") && !p.acceptWord("off"))
            p.syntaxError();
        return SetStmt{};
    }
    // One option or a list of them, then its value.
    auto option = [&]() -> const Token& {
        const Token& tk = p.peek();
        if (tk.kind != TokenKind::Word || tk.value[0] == '@' || p.isWord("on") || p.isWord("off"))
            p.syntaxError();
        if (!isSetOption(tk.value))
            p.failAt(ParseFailure::UnknownSetOption, tk, tk.value);
        p.skip();
        return tk;
    };
    const Token& first = option();
    bool list = false;
    while (p.acceptSymbol(",")) {
        option();
        list = true;
    }
    if (p.acceptWord("on") || p.acceptWord("off"))
        return SetStmt{};
    if (list)
        p.syntaxError();
    if (equalsIgnoreCase(first.value, "textsize")) {
        // 0 and negative values put the server's default back.
        bool negative = p.acceptSymbol("-");
        int64_t size = p.integer();
        return SetStmt{negative || size == 0 ? 4096 : size};
    }
    p.acceptSymbol("-");
    const Token& v = p.peek();
    p.noUndeclaredVariable(v);
    if (v.kind == TokenKind::Number || v.kind == TokenKind::String ||
        (v.kind == TokenKind::Word && v.value[0] != '@' && !p.isStatementStart())) {
        p.skip();
        return SetStmt{};
    }
    p.syntaxError();
}

Statement ParseTransaction(Parser& p) {
    TransactionStmt s;
    if (p.acceptWord("begin")) {
        s.kind = TransactionStmt::Begin;
        if (!p.acceptWord("tran") && !p.acceptWord("transaction"))
            p.syntaxError();
    } else {
        s.kind = p.acceptWord("commit") ? TransactionStmt::Commit : (p.next(), TransactionStmt::Rollback);
        if (!p.acceptWord("tran") && !p.acceptWord("transaction"))
            p.acceptWord("work");
    }
    // An optional transaction name.
    if (p.peek().kind == TokenKind::Word && !p.isReserved(p.peek().value) && !p.isStatementStart())
        p.skip();
    return s;
}

// Clients end a transaction that may or may not be open with
// IF @@TRANCOUNT > 0 COMMIT (or ROLLBACK); no other IF is understood.
Statement ParseEndOpenTransaction(Parser& p) {
    p.expectWord("@@trancount");
    p.expectSymbol(">");
    if (p.integer() != 0 || !(p.isWord("commit") || p.isWord("rollback")))
        p.syntaxError();
    Statement st = ParseTransaction(p);
    std::get<TransactionStmt>(st).onlyWhenOpen = true;
    return st;
}

} // namespace sqlemu
