#pragma once

// GoogleTest printers for Qt's text types, so that a failed comparison shows the
// text (UTF-8, quoted, with control characters escaped) instead of raw bytes.
// Included by every support header of the window tests, so that each test
// program prints them the same way.

#include <QByteArray>
#include <QString>
#include <ostream>

inline void PrintQuotedBytes(const QByteArray& bytes, std::ostream* os) {
    *os << '"';
    for (const char c : bytes) {
        switch (c) {
        case '\r':
            *os << "\\r";
            break;
        case '\n':
            *os << "\\n";
            break;
        case '\t':
            *os << "\\t";
            break;
        case '"':
            *os << "\\\"";
            break;
        case '\\':
            *os << "\\\\";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static const char digits[] = "0123456789abcdef";
                *os << "\\x" << digits[(c >> 4) & 0xf] << digits[c & 0xf];
            } else {
                *os << c;
            }
        }
    }
    *os << '"';
}

inline void PrintTo(const QString& text, std::ostream* os) {
    PrintQuotedBytes(text.toUtf8(), os);
}

inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    PrintQuotedBytes(bytes, os);
}
