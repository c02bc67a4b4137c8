// Splits a T-SQL batch into tokens: words, bracketed and quoted identifiers,
// string literals (N-prefixed or not), numbers and single-character symbols.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sqlemu {

enum class TokenKind {
    Word,         // bare identifier or keyword, @@VERSION included
    BracketIdent, // [name] with "]]" undone
    QuotedIdent,  // "name" with doubled quotes undone
    String,       // 'text' (in the server's code page) or N'text', with "''" undone
    Number,       // digits, possibly with a decimal point
    Symbol,       // any other single character
    End,
};

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;  // as written in the batch
    std::string value; // identifier or literal content
    bool unicode = false;
    size_t offset = 0;
    int parameter = -1; // the procedure parameter whose value this token stands for
};

enum class LexFailure { None, UnclosedQuote, UnclosedComment };

struct LexResult {
    std::vector<Token> tokens; // always ends with an End token
    LexFailure failure = LexFailure::None;
    std::string failureText; // the unterminated literal's content
};

LexResult lexBatch(std::string_view text);

// Case-insensitive comparison of ASCII letters, the way keywords match.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

} // namespace sqlemu
