// CREATE DATABASE with its files, and DROP DATABASE.
#include "emulator/engine/parser/Parser.h"

namespace sqlemu {

namespace {

constexpr uint64_t kMaxFileBytes = uint64_t{16} << 40; // a data file's ceiling

uint64_t sizeValue(Parser& p, bool allowPercent, bool* percent) {
    uint64_t v = static_cast<uint64_t>(p.integer(std::numeric_limits<int32_t>::max()));
    uint64_t unit = uint64_t{1} << 20; // megabytes unless told otherwise
    if (p.acceptWord("kb")) {
        unit = uint64_t{1} << 10;
    } else if (p.acceptWord("mb")) {
    } else if (p.acceptWord("gb")) {
        unit = uint64_t{1} << 30;
    } else if (p.acceptWord("tb")) {
        unit = uint64_t{1} << 40;
    } else if (allowPercent && p.acceptSymbol("%")) {
        *percent = true;
        return v;
    }
    if (percent)
        *percent = false;
    if (v > kMaxFileBytes / unit)
        p.syntaxError(p.previous());
    return v * unit;
}

FileSpec fileSpec(Parser& p) {
    p.expectSymbol("(");
    FileSpec f;
    bool haveFileName = false;
    do {
        if (p.acceptWord("name")) {
            p.expectSymbol("=");
            const Token& tk = p.peek();
            if (tk.kind == TokenKind::String) {
                p.skip();
                f.logicalName = tk.value;
            } else {
                f.logicalName = p.identifier();
            }
            f.hasLogicalName = true;
        } else if (p.acceptWord("filename")) {
            p.expectSymbol("=");
            f.fileName = p.stringLiteral();
            haveFileName = true;
        } else if (p.acceptWord("size")) {
            p.expectSymbol("=");
            f.sizeBytes = sizeValue(p, false, nullptr);
        } else if (p.acceptWord("maxsize")) {
            p.expectSymbol("=");
            if (!p.acceptWord("unlimited"))
                f.maxSizeBytes = sizeValue(p, false, nullptr);
        } else if (p.acceptWord("filegrowth")) {
            p.expectSymbol("=");
            bool pct = false;
            f.growth = sizeValue(p, true, &pct);
            f.growthPercent = pct;
        } else {
            p.syntaxError();
        }
    } while (p.acceptSymbol(","));
    p.expectSymbol(")");
    if (!haveFileName)
        p.syntaxError(p.previous());
    return f;
}

} // namespace

Statement ParseCreateDatabase(Parser& p) {
    p.expectWord("database");
    CreateDatabaseStmt s;
    s.name = p.identifier();
    if (p.acceptWord("on")) {
        p.acceptWord("primary");
        s.dataFiles.push_back(fileSpec(p));
        while (p.acceptSymbol(",")) {
            if (p.acceptWord("filegroup"))
                p.identifier();
            s.dataFiles.push_back(fileSpec(p));
        }
    }
    if (p.acceptWord("log")) {
        p.expectWord("on");
        s.logFiles.push_back(fileSpec(p));
        while (p.acceptSymbol(","))
            s.logFiles.push_back(fileSpec(p));
    }
    if (p.acceptWord("collate"))
        p.identifier();
    return s;
}

Statement ParseDropDatabase(Parser& p) {
    p.expectWord("database");
    DropDatabaseStmt s;
    do {
        s.names.push_back(p.identifier());
    } while (p.acceptSymbol(","));
    return s;
}

} // namespace sqlemu
