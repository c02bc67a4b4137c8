#include "emulator/engine/parser/Parser.h"

namespace sqlemu {

namespace {

bool isVariable(const Token& tk) {
    return tk.kind == TokenKind::Word && tk.value[0] == '@' && tk.value.rfind("@@", 0) != 0;
}

} // namespace

void Parser::syntaxError(const Token& at) const {
    // At the end of the batch SQL Server names the last token it read, on its line.
    const Token& named = at.kind == TokenKind::End && p_ > 0 ? t_[p_ - 1] : at;
    throw Failed{ParseFailure{ParseFailure::Syntax, named.text}, named.offset};
}

void Parser::failAt(ParseFailure::Kind kind, const Token& at, std::string token) {
    throw Failed{ParseFailure{kind, std::move(token)}, at.offset};
}

void Parser::noUndeclaredVariable(const Token& tk) {
    if (isVariable(tk))
        failAt(ParseFailure::UndeclaredVariable, tk, tk.value);
}

bool Parser::isReserved(std::string_view w) {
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

bool Parser::isStatementStart() const {
    static const char* const kStarts[] = {"select", "set",     "use",      "create", "drop",
                                          "backup", "restore", "dbcc",     "exec",   "execute",
                                          "begin",  "commit",  "rollback", "if",     "alter"};
    for (const char* k : kStarts)
        if (isWord(k))
            return true;
    return false;
}

std::string Parser::checkedName(const Token& tk) {
    if (tk.value.empty())
        failAt(ParseFailure::EmptyName, tk, "");
    if (tk.value.size() > kMaxIdentifier)
        failAt(ParseFailure::NameTooLong, tk, tk.value);
    return tk.value;
}

std::string Parser::identifier() {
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

std::string Parser::stringLiteral() {
    const Token& tk = peek();
    noUndeclaredVariable(tk);
    if (tk.kind != TokenKind::String)
        syntaxError();
    ++p_;
    return tk.value;
}

int64_t Parser::integer(int64_t max) {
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

} // namespace sqlemu
