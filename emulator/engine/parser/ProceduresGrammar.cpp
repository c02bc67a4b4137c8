// EXEC of a procedure with its arguments, and a batch's first statement that names a procedure
// alone.
#include "emulator/engine/parser/Parser.h"

namespace sqlemu {

Statement ParseExec(Parser& p) {
    ExecStmt s;
    auto namePart = [&]() -> std::string {
        const Token& tk = p.peek();
        if (tk.kind == TokenKind::Word || tk.kind == TokenKind::BracketIdent ||
            tk.kind == TokenKind::QuotedIdent) {
            p.skip();
            return tk.value;
        }
        return "";
    };
    std::string name = namePart();
    int dots = 0;
    while (p.acceptSymbol(".")) {
        if (++dots > 3)
            p.syntaxError();
        std::string part = namePart();
        if (!part.empty())
            name = part;
    }
    if (name.empty() || name[0] == '@')
        p.syntaxError();
    s.procedure = name;
    auto argument = [&] {
        ExecArg a;
        if (p.peek().kind == TokenKind::Word && p.peek().value[0] == '@' &&
            p.peek(1).kind == TokenKind::Symbol && p.peek(1).value == "=") {
            a.name = p.next().value;
            p.skip();
        }
        const Token& v = p.peek();
        bool negative = false;
        if (v.kind == TokenKind::Symbol && v.value == "-") {
            negative = true;
            p.skip();
        }
        const Token& val = p.peek();
        switch (val.kind) {
        case TokenKind::String:
        case TokenKind::QuotedIdent:
        case TokenKind::BracketIdent:
            if (negative)
                p.syntaxError();
            a.value = val.value;
            break;
        case TokenKind::Number:
            a.value = (negative ? "-" : "") + val.value;
            break;
        case TokenKind::Word:
            p.noUndeclaredVariable(val);
            if (negative || val.value[0] == '@' || p.isStatementStart())
                p.syntaxError();
            if (equalsIgnoreCase(val.value, "null"))
                a.isNull = true;
            a.value = val.value;
            break;
        default:
            p.syntaxError();
        }
        p.skip();
        s.args.push_back(std::move(a));
    };
    const Token& first = p.peek();
    if (first.kind == TokenKind::End || (first.kind == TokenKind::Symbol && first.value == ";") ||
        p.isStatementStart())
        return s;
    argument();
    while (p.acceptSymbol(","))
        argument();
    return s;
}

} // namespace sqlemu
