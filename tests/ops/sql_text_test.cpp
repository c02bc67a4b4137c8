// How statements embed the window's values: bracketed identifiers and string literals.

#include "ops/SqlText.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

TEST(SqlText, IdentifiersDoubleTheClosingBracketAndLiteralsTheQuote) {
    struct Case {
        QString value;
        QString identifier;
        QString literal;
    };
    const std::vector<Case> cases = {
        {"Sales", "[Sales]", "'Sales'"},
        {"a]b", "[a]]b]", "'a]b'"},
        {"O'Brien", "[O'Brien]", "'O''Brien'"},
        {"]'", "[]]']", "']'''"},
        {"]]''", "[]]]]'']", "']]'''''"},
        {"[x]", "[[x]]]", "'[x]'"},
        {"", "[]", "''"},
        {QString::fromUtf8("Bucure\xc8\x99ti"), QString::fromUtf8("[Bucure\xc8\x99ti]"),
         QString::fromUtf8("'Bucure\xc8\x99ti'")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ops::SqlIdentifier(c.value), c.identifier);
        EXPECT_EQ(ops::SqlLiteral(c.value), c.literal);
        EXPECT_EQ(ops::SqlUnicodeLiteral(c.value), u'N' + c.literal);
    }
}

} // namespace
