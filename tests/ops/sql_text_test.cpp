// How statements embed the window's values: bracketed identifiers and Unicode literals.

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
        {"Sales", "[Sales]", "N'Sales'"},
        {"a]b", "[a]]b]", "N'a]b'"},
        {"O'Brien", "[O'Brien]", "N'O''Brien'"},
        {"]'", "[]]']", "N']'''"},
        {"]]''", "[]]]]'']", "N']]'''''"},
        {"[x]", "[[x]]]", "N'[x]'"},
        {"", "[]", "N''"},
        {QString::fromUtf8("Bucure\xc8\x99ti"), QString::fromUtf8("[Bucure\xc8\x99ti]"),
         QString::fromUtf8("N'Bucure\xc8\x99ti'")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ops::SqlIdentifier(c.value), c.identifier);
        EXPECT_EQ(ops::SqlUnicodeLiteral(c.value), c.literal);
    }
}

} // namespace
