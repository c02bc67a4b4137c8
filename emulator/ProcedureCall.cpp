#include "emulator/ProcedureCall.h"

#include <cstdio>

namespace sqlemu {

namespace {

std::string quoted(const std::string& text, bool unicode) {
    std::string out = unicode ? "N'" : "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Days since 1900-01-01 as a civil date (the proleptic Gregorian calendar).
void civilFromDays(int64_t days, int& year, unsigned& month, unsigned& day) {
    int64_t z = days + 693901; // 1900-01-01 counted from 0000-03-01
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (month <= 2));
}

std::string numericText(const NumericValue& n, uint8_t scale) {
    std::string digits;
    unsigned __int128 m = n.magnitude;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m > 0);
    if (scale > 0) {
        while (digits.size() <= scale)
            digits.insert(digits.begin(), '0');
        digits.insert(digits.end() - scale, '.');
    }
    return (n.negative ? "-" : "") + digits;
}

} // namespace

std::string wellKnownProcedureName(uint16_t id) {
    static const char* const kNames[] = {"",
                                         "sp_cursor",
                                         "sp_cursoropen",
                                         "sp_cursorprepare",
                                         "sp_cursorexecute",
                                         "sp_cursorprepexec",
                                         "sp_cursorunprepare",
                                         "sp_cursorfetch",
                                         "sp_cursoroption",
                                         "sp_cursorclose",
                                         "sp_executesql",
                                         "sp_prepare",
                                         "sp_execute",
                                         "sp_prepexec",
                                         "sp_prepexecrpc",
                                         "sp_unprepare"};
    return id < std::size(kNames) ? kNames[id] : "";
}

std::string valueAsLiteral(const ColumnDef& type, const Value& value) {
    if (std::holds_alternative<std::monostate>(value))
        return "NULL";
    if (const auto* i = std::get_if<int64_t>(&value))
        return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        return buf;
    }
    if (const auto* s = std::get_if<std::string>(&value))
        return quoted(*s, type.type != SqlType::VarChar && type.type != SqlType::Char);
    if (const auto* n = std::get_if<NumericValue>(&value))
        return numericText(*n, type.scale);
    if (const auto* t = std::get_if<DateTimeValue>(&value)) {
        int year = 0;
        unsigned month = 0, day = 0;
        civilFromDays(t->days, year, month, day);
        uint64_t ms = (static_cast<uint64_t>(t->ticks) * 10 + 1) / 3; // 1/300 s, rounded to ms
        char buf[40];
        std::snprintf(buf, sizeof buf, "'%04d-%02u-%02u %02u:%02u:%02u.%03u'", year, month, day,
                      static_cast<unsigned>(ms / 3600000), static_cast<unsigned>(ms / 60000 % 60),
                      static_cast<unsigned>(ms / 1000 % 60), static_cast<unsigned>(ms % 1000));
        return buf;
    }
    if (const auto* b = std::get_if<std::vector<uint8_t>>(&value)) {
        static const char kHex[] = "0123456789ABCDEF";
        std::string out = "0x";
        for (uint8_t c : *b) {
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        return out;
    }
    if (const auto* g = std::get_if<GuidValue>(&value)) {
        // The first three groups travel little-endian.
        static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        static const char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (int i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10)
                out += '-';
            uint8_t c = g->bytes[static_cast<size_t>(kOrder[i])];
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        return "'" + out + "'";
    }
    if (const auto* v = std::get_if<VariantValue>(&value)) {
        if (const auto* i = std::get_if<int64_t>(&v->value))
            return std::to_string(*i);
        return quoted(std::get<std::string>(v->value), true);
    }
    return "NULL";
}

std::string callAsText(const ProcedureCall& call) {
    std::string out = "EXEC " + call.procedure;
    bool first = true;
    for (const auto& p : call.parameters) {
        out += first ? " " : ", ";
        first = false;
        if (!p.name.empty())
            out += p.name + " = ";
        out += valueAsLiteral(p.type, p.value);
        if (p.output)
            out += " OUTPUT";
    }
    return out;
}

} // namespace sqlemu
