#include "emulator/engine/parser/SqlLexer.h"

#include "emulator/CodePage.h"

namespace sqlemu {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isWordStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' || c == '#' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool isWordChar(char c) {
    return isWordStart(c) || isDigit(c) || c == '$';
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

namespace {

// Reads up to the closing delimiter, a doubled one standing for itself; false
// when the text ends first.
bool readDelimited(std::string_view s, size_t& i, char close, std::string& value) {
    while (i < s.size()) {
        if (s[i] == close) {
            if (i + 1 < s.size() && s[i + 1] == close) {
                value += close;
                i += 2;
                continue;
            }
            ++i;
            return true;
        }
        value += s[i++];
    }
    return false;
}

} // namespace

LexResult lexBatch(std::string_view s) {
    LexResult r;
    size_t i = 0;
    const size_t n = s.size();
    auto fail = [&](LexFailure f, std::string text) {
        r.failure = f;
        r.failureText = std::move(text);
    };
    while (i < n && r.failure == LexFailure::None) {
        char c = s[i];
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            while (i < n && s[i] != '\n')
                ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            // Block comments nest in T-SQL.
            size_t depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
            if (depth > 0)
                fail(LexFailure::UnclosedComment, "");
            continue;
        }
        Token t;
        t.offset = i;
        size_t start = i;
        bool unicode = (c == 'N' || c == 'n') && i + 1 < n && s[i + 1] == '\'';
        if (c == '\'' || unicode) {
            t.kind = TokenKind::String;
            t.unicode = unicode;
            i += unicode ? 2 : 1;
            if (!readDelimited(s, i, '\'', t.value)) {
                fail(LexFailure::UnclosedQuote, t.value);
                break;
            }
            // Without its N, a literal is text of the code page: what it lacks is lost here.
            if (!unicode)
                t.value = throughCodePage(t.value);
        } else if (c == '[' || c == '"') {
            const char close = c == '[' ? ']' : '"';
            t.kind = c == '[' ? TokenKind::BracketIdent : TokenKind::QuotedIdent;
            ++i;
            if (!readDelimited(s, i, close, t.value)) {
                fail(LexFailure::UnclosedQuote, t.value);
                break;
            }
        } else if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(s[i + 1]))) {
            t.kind = TokenKind::Number;
            while (i < n && (isDigit(s[i]) || s[i] == '.'))
                ++i;
            t.value = std::string(s.substr(start, i - start));
        } else if (isWordStart(c)) {
            t.kind = TokenKind::Word;
            while (i < n && isWordChar(s[i]))
                ++i;
            t.value = std::string(s.substr(start, i - start));
        } else {
            t.kind = TokenKind::Symbol;
            ++i;
            t.value = std::string(1, c);
        }
        t.text = std::string(s.substr(start, i - start));
        r.tokens.push_back(std::move(t));
    }
    Token end;
    end.offset = n;
    r.tokens.push_back(end);
    return r;
}

} // namespace sqlemu
