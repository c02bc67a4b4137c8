// DBCC SHRINKDATABASE, and ALTER DATABASE ... SET RECOVERY.
#include "emulator/engine/parser/Parser.h"

namespace sqlemu {

Statement ParseDbcc(Parser& p) {
    const Token& cmd = p.peek();
    if (cmd.kind != TokenKind::Word)
        p.syntaxError();
    if (!equalsIgnoreCase(cmd.value, "shrinkdatabase")) {
        p.skip();
        p.failAt(ParseFailure::BadDbcc, cmd, cmd.value);
    }
    p.skip();
    p.expectSymbol("(");
    ShrinkDatabaseStmt s;
    const Token& db = p.peek();
    p.noUndeclaredVariable(db);
    if (db.kind == TokenKind::Number) {
        s.id = p.integer(std::numeric_limits<int16_t>::max());
    } else if (db.kind == TokenKind::String) {
        p.skip();
        if (db.value.size() > kMaxIdentifier)
            p.failAt(ParseFailure::NameTooLong, db, db.value);
        s.name = db.value;
    } else if (db.kind == TokenKind::BracketIdent || db.kind == TokenKind::QuotedIdent ||
               db.kind == TokenKind::Word) {
        p.skip();
        if (db.kind == TokenKind::Word && db.value[0] == '@')
            p.syntaxError(db);
        if (db.value.size() > kMaxIdentifier)
            p.failAt(ParseFailure::NameTooLong, db, db.value);
        s.name = db.value;
    } else {
        p.syntaxError();
    }
    if (p.acceptSymbol(",")) {
        if (!p.acceptWord("notruncate") && !p.acceptWord("truncateonly")) {
            s.targetPercent = static_cast<int>(p.integer(100));
            if (p.acceptSymbol(",") && !p.acceptWord("notruncate") && !p.acceptWord("truncateonly"))
                p.syntaxError();
        }
    }
    p.expectSymbol(")");
    if (p.acceptWord("with")) {
        do {
            if (!p.acceptWord("no_infomsgs"))
                p.syntaxError();
        } while (p.acceptSymbol(","));
    }
    return s;
}

// ALTER DATABASE name SET RECOVERY model [WITH NO_WAIT | ROLLBACK IMMEDIATE | ROLLBACK AFTER n
// [SECONDS]]: the one database option the emulator keeps.
Statement ParseAlterDatabase(Parser& p) {
    p.expectWord("database");
    AlterDatabaseStmt s;
    s.name = p.identifier();
    if (p.acceptWord("add"))
        return ParseAlterDatabaseFiles(p, s.name);
    p.expectWord("set");
    p.expectWord("recovery");
    if (p.acceptWord("simple")) {
        s.recovery = AlterDatabaseStmt::Simple;
    } else if (p.acceptWord("full")) {
        s.recovery = AlterDatabaseStmt::Full;
    } else if (p.acceptWord("bulk_logged")) {
        s.recovery = AlterDatabaseStmt::BulkLogged;
    } else {
        p.syntaxError();
    }
    if (p.acceptWord("with")) {
        if (p.acceptWord("rollback")) {
            if (p.acceptWord("after")) {
                p.integer();
                p.acceptWord("seconds");
            } else {
                p.expectWord("immediate");
            }
        } else {
            p.expectWord("no_wait");
        }
    }
    return s;
}

} // namespace sqlemu
