#include "emulator/engine/parser/SqlParser.h"

#include "emulator/engine/parser/Parser.h"
#include "emulator/engine/parser/SqlLexer.h"

namespace sqlemu {

namespace {

// A statement by its first word, read by its family's grammar (the *Grammar.cpp files here).
Statement statement(Parser& p, bool firstInBatch) {
    if (p.acceptWord("select"))
        return ParseSelect(p);
    if (p.acceptWord("set"))
        return ParseSet(p);
    if (p.acceptWord("use"))
        return ParseUse(p);
    if (p.acceptWord("create"))
        return ParseCreateDatabase(p);
    if (p.acceptWord("drop"))
        return ParseDropDatabase(p);
    if (p.acceptWord("backup"))
        return ParseBackup(p);
    if (p.acceptWord("restore"))
        return ParseRestore(p);
    if (p.acceptWord("dbcc"))
        return ParseDbcc(p);
    if (p.acceptWord("alter"))
        return ParseAlterDatabase(p);
    if (p.acceptWord("exec") || p.acceptWord("execute"))
        return ParseExec(p);
    if (p.isWord("begin") || p.isWord("commit") || p.isWord("rollback"))
        return ParseTransaction(p);
    if (p.acceptWord("if"))
        return ParseEndOpenTransaction(p);
    // A batch may start with a procedure's name alone.
    if (firstInBatch && p.peek().kind == TokenKind::Word && !p.isReserved(p.peek().value) &&
        p.peek().value[0] != '@')
        return ParseExec(p);
    p.syntaxError();
}

// Every statement of the batch, and the offset each starts at.
std::vector<Statement> statements(Parser& p, std::vector<size_t>& starts) {
    std::vector<Statement> out;
    bool first = true;
    while (true) {
        while (p.isSymbol(";"))
            p.skip();
        if (p.peek().kind == TokenKind::End)
            break;
        starts.push_back(p.peek().offset);
        out.push_back(statement(p, first));
        first = false;
    }
    return out;
}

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
    std::vector<size_t> starts;
    try {
        out.statements = statements(parser, starts);
    } catch (const Failed& f) {
        out.statements.clear();
        out.failure = f.failure;
        out.failureLine = lineAt(utf8Text, f.offset);
        return out;
    }
    // Offsets only grow, so one pass counts every statement's line.
    int32_t line = 1;
    size_t pos = 0;
    for (size_t start : starts) {
        for (; pos < start && pos < utf8Text.size(); ++pos)
            if (utf8Text[pos] == '\n')
                ++line;
        out.lines.push_back(line);
    }
    return out;
}

} // namespace sqlemu
