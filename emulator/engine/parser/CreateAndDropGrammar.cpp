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

// FILEGROUP's name and what it contains, after the word FILEGROUP.
void fileGroupHeading(Parser& p, std::string& name, char& kind) {
    name = p.identifier();
    kind = 'R';
    if (p.acceptWord("contains")) {
        if (p.acceptWord("filestream"))
            kind = 'S';
        else if (p.acceptWord("memory_optimized_data"))
            kind = 'M';
        else
            p.syntaxError();
    }
    p.acceptWord("default");
}

Statement parseCreateFulltextCatalog(Parser& p) {
    p.expectWord("catalog");
    CreateFulltextCatalogStmt s;
    s.name = p.identifier();
    if (p.acceptWord("on")) { // ON FILEGROUP g: where its metadata lives
        p.expectWord("filegroup");
        p.identifier();
    }
    if (p.acceptWord("in")) {
        p.expectWord("path");
        s.path = p.stringLiteral();
    }
    if (p.acceptWord("with")) {
        p.expectWord("accent_sensitivity");
        p.expectSymbol("=");
        if (!p.acceptWord("on"))
            p.expectWord("off");
    }
    if (p.acceptWord("as"))
        p.expectWord("default");
    return s;
}

} // namespace

Statement ParseCreateDatabase(Parser& p) {
    if (p.acceptWord("fulltext"))
        return parseCreateFulltextCatalog(p);
    p.expectWord("database");
    CreateDatabaseStmt s;
    s.name = p.identifier();
    if (p.acceptWord("on")) {
        std::string group;
        char kind = 'R';
        p.acceptWord("primary");
        auto dataFile = [&] {
            FileSpec f = fileSpec(p);
            f.fileGroup = group;
            f.groupKind = kind;
            s.dataFiles.push_back(std::move(f));
        };
        if (p.acceptWord("filegroup")) // a secondary group needs PRIMARY's file first
            p.syntaxError(p.previous());
        dataFile();
        while (p.acceptSymbol(",")) {
            if (p.acceptWord("filegroup"))
                fileGroupHeading(p, group, kind);
            dataFile();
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

AlterDatabaseFilesStmt ParseAlterDatabaseFiles(Parser& p, std::string name) {
    AlterDatabaseFilesStmt s;
    s.name = std::move(name);
    if (p.acceptWord("filegroup")) {
        s.kind = AlterDatabaseFilesStmt::AddFileGroup;
        fileGroupHeading(p, s.fileGroup, s.groupKind);
        return s;
    }
    s.kind = p.acceptWord("log") ? AlterDatabaseFilesStmt::AddLogFile : AlterDatabaseFilesStmt::AddFile;
    p.expectWord("file");
    do {
        s.files.push_back(fileSpec(p));
    } while (p.acceptSymbol(","));
    if (s.kind == AlterDatabaseFilesStmt::AddFile && p.acceptWord("to")) {
        p.expectWord("filegroup");
        s.fileGroup = p.identifier();
    }
    for (auto& f : s.files)
        f.fileGroup = s.fileGroup;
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
