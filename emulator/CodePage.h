// The server's code page, 1252, that of its collation SQL_Latin1_General_CP1_CI_AS: every text
// outside Unicode (a string literal without N, a char or varchar value) is held in it.
#pragma once

#include <string>
#include <string_view>

namespace sqlemu {

// The text as the code page's bytes, converted as Windows converts it: a character the code page
// lacks becomes its best fit (ă a, ş s, Ţ T), or '?' where it has none. The conversion goes by
// UTF-16 code units, so a character beyond U+FFFF becomes "??".
std::string toCodePage(std::string_view utf8);
// The code page's bytes as UTF-8.
std::string fromCodePage(std::string_view bytes);
// What is left of a text once it has been through the code page: the value of a plain literal.
std::string throughCodePage(std::string_view utf8);

} // namespace sqlemu
