// BACKUP DATABASE, and RESTORE DATABASE, FILELISTONLY and VERIFYONLY.
#include "emulator/engine/parser/Parser.h"

namespace sqlemu {

namespace {

// BACKUP and RESTORE take the database's name from a variable too.
std::string identifierOrVariable(Parser& p) {
    // A variable's value stands in the token stream as a String token whose parameter is zero or
    // more, so both tests are needed. A string token without a parameter number falls through to
    // identifier(), like an ordinary name.
    const Token& tk = p.peek();
    if (tk.parameter >= 0 && tk.kind == TokenKind::String) {
        p.skip();
        // The value did not come through identifier(), so it goes through checkedName before it is
        // used as a name.
        return p.checkedName(tk);
    }
    return p.identifier();
}

// Reads a single DISK = '...' device. The caller must already have taken TO or FROM, and whatever
// follows the string is left for the caller.
std::string disk(Parser& p) {
    p.expectWord("disk");
    p.expectSymbol("=");
    return p.stringLiteral();
}

// FILE = n: which backup set of the file.
int fileNumber(Parser& p) {
    p.expectSymbol("=");
    // The limit passed is the int32_t maximum because the int64_t result is narrowed to int.
    return static_cast<int>(p.integer(std::numeric_limits<int32_t>::max()));
}

// STATS alone means every 10 percent.
int statsValue(Parser& p) {
    if (!p.acceptSymbol("="))
        return 10;
    // STATS = 25 gives 25, while STATS = 0 gives 10, the same as STATS with no value.
    int64_t v = p.integer(100);
    return v == 0 ? 10 : static_cast<int>(v);
}

// Options that change nothing here but that SQL Server accepts.
bool acceptIgnoredOption(Parser& p) {
    // Words that stand alone, with no value. Some, such as checksum and copy_only, do matter to
    // certain statements, so those callers must test for them before coming here, or the word is
    // consumed and its meaning lost.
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
        if (p.acceptWord(f))
            return true;
    // Words that must be followed by = and a value. RETAINDAYS = 7 is consumed whole, but the 7 is
    // not kept.
    static const char* const kValued[] = {"mediadescription", "medianame", "retaindays",
                                          "expiredate",       "blocksize", "buffercount",
                                          "maxtransfersize",  "password",  "mediapassword"};
    for (const char* f : kValued)
        if (p.acceptWord(f)) {
            p.expectSymbol("=");
            const Token& v = p.peek();
            // Only the kind of token is checked, not whether it suits the option, so a string, a
            // number or a bare word will do for each of them.
            if (v.kind != TokenKind::String && v.kind != TokenKind::Number && v.kind != TokenKind::Word)
                p.syntaxError();
            p.skip();
            return true;
        }
    return false;
}

// CHECKSUM is true, NO_CHECKSUM false; none for another word.
std::optional<bool> checksumOption(Parser& p) {
    // The result has three states: true, false, and empty when neither word is next. Callers can
    // thus tell an explicit NO_CHECKSUM from an option that was not written.
    if (p.acceptWord("checksum"))
        return true;
    if (p.acceptWord("no_checksum"))
        return false;
    return std::nullopt;
}

// BACKUP's options that SQL Server 2005 brought.
bool isSince2005(const std::string& word) {
    // These words are also in kFlags. This function only compares text and takes no token, so the
    // caller has to parse the option itself.
    static const char* const kSince2005[] = {"checksum", "no_checksum", "copy_only", "continue_after_error",
                                             "stop_on_error"};
    for (const char* w : kSince2005)
        if (equalsIgnoreCase(word, w))
            return true;
    return false;
}

// FROM DISK = '...' [WITH FILE = n, ...]: the statements that read a backup's headers.
template <typename Stmt> Stmt diskAndFile(Parser& p) {
    // Stmt needs a disk and a fileNumber member. CHECKSUM and NO_CHECKSUM are accepted here
    // through acceptIgnoredOption and leave no mark on the statement.
    p.expectWord("from");
    Stmt s;
    s.disk = disk(p);
    if (p.acceptWord("with")) {
        // The body runs before the comma test, so WITH needs at least one option and a comma must
        // be followed by another.
        do {
            if (p.acceptWord("file")) {
                s.fileNumber = fileNumber(p);
            } else if (!acceptIgnoredOption(p)) {
                p.syntaxError();
            }
        } while (p.acceptSymbol(","));
    }
    return s;
}

} // namespace

// Expects BACKUP itself to be consumed already. Options may come in any order, and a repeated one
// overwrites the earlier: WITH INIT, NOINIT leaves init false.
Statement ParseBackup(Parser& p) {
    p.expectWord("database");
    BackupDatabaseStmt s;
    s.name = identifierOrVariable(p);
    p.expectWord("to");
    s.disk = disk(p);
    if (p.acceptWord("with")) {
        do {
            if (p.acceptWord("init")) {
                s.init = true;
            } else if (p.acceptWord("noinit")) {
                s.init = false;
            } else if (p.acceptWord("name")) {
                p.expectSymbol("=");
                s.setName = p.stringLiteral();
                s.hasSetName = true;
            } else if (p.acceptWord("description")) {
                p.expectSymbol("=");
                s.description = p.stringLiteral();
            } else if (p.acceptWord("stats")) {
                s.stats = statsValue(p);
            } else {
                // The word is copied before it is accepted, because afterwards peek() shows the
                // next token and the spelling used in the statement could not be recorded.
                const std::string written = p.peek().text;
                if (p.acceptWord("checksum"))
                    s.checksum = true;
                else if (p.acceptWord("no_checksum"))
                    s.checksum = false;
                else if (p.acceptWord("copy_only"))
                    s.copyOnly = true;
                else if (!acceptIgnoredOption(p))
                    p.syntaxError();
                // Only the first such option is kept: WITH COPY_ONLY, CHECKSUM records COPY_ONLY,
                // though both flags are set. This runs after the ignored options too, so
                // STOP_ON_ERROR is recorded even though it has no field of its own.
                if (s.since2005Option.empty() && isSince2005(written))
                    s.since2005Option = written;
            }
        } while (p.acceptSymbol(","));
    }
    return s;
}

// Expects RESTORE to be consumed already. The next word picks the statement type, and anything but
// the three header and verify forms must be DATABASE.
Statement ParseRestore(Parser& p) {
    if (p.acceptWord("headeronly")) {
        return diskAndFile<RestoreHeaderStmt>(p);
    }
    if (p.acceptWord("filelistonly")) {
        return diskAndFile<RestoreFilelistStmt>(p);
    }
    if (p.acceptWord("verifyonly")) {
        // Has its own loop instead of diskAndFile because it also keeps STATS and CHECKSUM and
        // accepts MOVE and LOADHISTORY.
        p.expectWord("from");
        RestoreVerifyStmt s;
        s.disk = disk(p);
        if (p.acceptWord("with")) {
            do {
                if (p.acceptWord("file")) {
                    s.fileNumber = fileNumber(p);
                } else if (p.acceptWord("stats")) {
                    s.stats = statsValue(p);
                } else if (auto checksum = checksumOption(p)) {
                    // The condition tests whether an option was found, not its value, so
                    // NO_CHECKSUM also enters this branch and stores false.
                    s.checksum = checksum;
                } else if (p.acceptWord("move")) {
                    // Where a restore would put the files: a verify writes none.
                    p.stringLiteral();
                    p.expectWord("to");
                    p.stringLiteral();
                } else if (!p.acceptWord("loadhistory") && !acceptIgnoredOption(p)) {
                    p.syntaxError();
                }
            } while (p.acceptSymbol(","));
        }
        return s;
    }
    p.expectWord("database");
    RestoreDatabaseStmt s;
    s.name = identifierOrVariable(p);
    p.expectWord("from");
    s.disk = disk(p);
    if (p.acceptWord("with")) {
        do {
            if (p.acceptWord("replace")) {
                s.replace = true;
            } else if (p.acceptWord("norecovery") || p.acceptWord("standby")) {
                // STANDBY is folded into norecovery, and the file name that may follow it is read
                // but not kept.
                s.norecovery = true;
                if (p.acceptSymbol("="))
                    p.stringLiteral();
            } else if (p.acceptWord("move")) {
                // Each MOVE 'logical' TO 'target' adds one entry, in the order written. Duplicate
                // logical names are not looked for here.
                MoveClause m;
                m.logicalName = p.stringLiteral();
                p.expectWord("to");
                m.target = p.stringLiteral();
                s.moves.push_back(std::move(m));
            } else if (p.acceptWord("stats")) {
                s.stats = statsValue(p);
            } else if (p.acceptWord("file")) {
                s.fileNumber = fileNumber(p);
            } else if (auto checksum = checksumOption(p)) {
                // This test must come before acceptIgnoredOption, which would also take CHECKSUM
                // and NO_CHECKSUM but store nothing.
                s.checksum = checksum;
            } else if (!acceptIgnoredOption(p)) {
                p.syntaxError();
            }
        } while (p.acceptSymbol(","));
    }
    return s;
}

} // namespace sqlemu
