// What every statement family's grammar shares: a cursor over a batch's tokens, the failures it
// throws, and the pieces most statements read (names, literals, integers). Each family's statements
// are read in the file here that bears the family's name and "Grammar" (BackupAndRestoreGrammar.cpp
// reads what engine/BackupAndRestore.cpp runs); SqlParser.cpp picks the family by a statement's
// first word.
#pragma once

#include "emulator/ProcedureCall.h"
#include "emulator/engine/parser/SqlLexer.h"
#include "emulator/engine/parser/SqlParser.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace sqlemu {

inline constexpr size_t kMaxIdentifier = 128;

// Why the batch does not compile; parseBatch catches it and nothing of the batch runs.
struct Failed {
    ParseFailure failure;
    size_t offset = 0; // where the offending token starts
};

class Parser {
public:
    // tokens ends with its End token.
    Parser(std::vector<Token> tokens, const std::vector<ProcedureParameter>* parameters)
        : t_(std::move(tokens)), parameters_(parameters) {}

    const Token& peek(size_t ahead = 0) const {
        size_t i = p_ + ahead;
        return i < t_.size() ? t_[i] : t_.back();
    }
    // The token at hand; the cursor moves past it, but never past the End.
    const Token& next() {
        const Token& tk = peek();
        if (p_ < t_.size() - 1)
            ++p_;
        return tk;
    }
    // Moves past the token at hand, which the caller has looked at.
    void skip() { ++p_; }
    // The token last moved past.
    const Token& previous() const { return t_[p_ > 0 ? p_ - 1 : 0]; }
    // The parameter a token of a bound value stands for (its parameter is not -1).
    const ProcedureParameter& parameter(const Token& tk) const {
        return (*parameters_)[static_cast<size_t>(tk.parameter)];
    }

    [[noreturn]] void syntaxError(const Token& at) const;
    [[noreturn]] void syntaxError() const { syntaxError(peek()); }
    [[noreturn]] static void failAt(ParseFailure::Kind kind, const Token& at, std::string token);
    // A @name where a value belongs that no parameter declares.
    static void noUndeclaredVariable(const Token& tk);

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

    static bool isReserved(std::string_view w);
    // The token at hand begins a statement of its own.
    bool isStatementStart() const;

    // A name as written, refused when empty or longer than an identifier may be.
    static std::string checkedName(const Token& tk);
    // A database name: bare word, [bracketed] or "quoted".
    std::string identifier();
    std::string stringLiteral();
    int64_t integer(int64_t max = std::numeric_limits<int32_t>::max());

private:
    std::vector<Token> t_;
    const std::vector<ProcedureParameter>* parameters_;
    size_t p_ = 0;
};

// Each statement, read from just after its first word, in its family's file.
// CatalogQueriesGrammar.cpp
Statement ParseSelect(Parser& p);
// SessionStatementsGrammar.cpp
Statement ParseUse(Parser& p);
Statement ParseSet(Parser& p);
Statement ParseTransaction(Parser& p); // from its BEGIN, COMMIT or ROLLBACK on
Statement ParseEndOpenTransaction(Parser& p);
// CreateAndDropGrammar.cpp
Statement ParseCreateDatabase(Parser& p);
Statement ParseDropDatabase(Parser& p);
// BackupAndRestoreGrammar.cpp
Statement ParseBackup(Parser& p);
Statement ParseRestore(Parser& p);
// OptionsAndShrinkGrammar.cpp
Statement ParseDbcc(Parser& p);
Statement ParseAlterDatabase(Parser& p);
AlterDatabaseFilesStmt ParseAlterDatabaseFiles(Parser& p, std::string name); // after ALTER DATABASE name ADD
// ProceduresGrammar.cpp
Statement ParseExec(Parser& p); // from the procedure's name on

} // namespace sqlemu
