#include "ops/ConnectionString.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace ops {

namespace {

// ASCII blanks only, whatever the locale: the builder and the parser must
// agree on every byte.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string enclose(const std::string& value, char quote) {
    std::string out(1, quote);
    for (char c : value) {
        out += c;
        if (c == quote)
            out += quote;
    }
    out += quote;
    return out;
}

// Positions are counted from 1 so that the message reads naturally; the text
// around them is never quoted, since it may be part of a password.
[[noreturn]] void malformed(const std::string& what, std::size_t position) {
    throw std::invalid_argument("Sir de conectare invalid: " + what + " la caracterul " +
                                std::to_string(position + 1) + ".");
}

} // namespace

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return s;
}

std::string QuoteConnectionStringValue(const std::string& value) {
    const bool hasDouble = value.find('"') != std::string::npos;
    // A leading "=" would be read back as the escaped "=" of a key.
    const bool needs =
        hasDouble || value.find(';') != std::string::npos || value.find('\'') != std::string::npos ||
        (!value.empty() && (isBlank(value.front()) || isBlank(value.back()) || value.front() == '='));
    if (!needs)
        return value;
    return enclose(value, hasDouble ? '\'' : '"');
}

std::string SqlLoginConnectionString(const std::string& user, const std::string& password,
                                     const std::string& server) {
    return "Provider=SQLOLEDB.1;Persist Security Info=False;User ID=" + QuoteConnectionStringValue(user) +
           ";Password=" + QuoteConnectionStringValue(password) +
           ";Data Source=" + QuoteConnectionStringValue(server) + ";Initial Catalog=master";
}

std::string WindowsSignInConnectionString(const std::string& server) {
    return "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Initial Catalog=master;"
           "Data Source=" +
           QuoteConnectionStringValue(server);
}

void EraseSecret(std::string& text) {
    ::explicit_bzero(text.data(), text.capacity());
    text.clear();
}

ConnectionStringKeys::~ConnectionStringKeys() {
    for (auto& [key, value] : values_)
        EraseSecret(value);
}

void ConnectionStringKeys::Set(const std::string& key, const std::string& value) {
    std::string& held = values_[Lower(key)];
    EraseSecret(held);
    held = value;
}

const std::string& ConnectionStringKeys::Value(const std::string& key) const {
    static const std::string kEmpty;
    auto it = values_.find(Lower(key));
    return it != values_.end() ? it->second : kEmpty;
}

std::optional<std::string> ConnectionStringKeys::Find(const std::string& key) const {
    auto it = values_.find(Lower(key));
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

ConnectionStringKeys ParseConnectionString(const std::string& text) {
    ConnectionStringKeys keys;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        while (i < n && isBlank(text[i]))
            ++i;
        if (i == n)
            break;
        if (text[i] == ';') {
            ++i;
            continue;
        }

        const std::size_t keyStart = i;
        std::string key;
        bool sawEquals = false;
        while (i < n) {
            if (text[i] == '=') {
                if (i + 1 < n && text[i + 1] == '=') {
                    key += '=';
                    i += 2;
                    continue;
                }
                sawEquals = true;
                ++i;
                break;
            }
            if (text[i] == ';')
                break;
            key += text[i++];
        }
        if (!sawEquals)
            malformed("o cheie fara \"=\"", keyStart);
        key = trim(key);
        if (key.empty())
            malformed("o cheie goala", keyStart);

        while (i < n && text[i] != ';' && isBlank(text[i]))
            ++i;
        // Room for the longest value at once, so that no shorter copy of a
        // password is left behind when the text grows.
        std::string value;
        value.reserve(n - i);
        if (i < n && (text[i] == '"' || text[i] == '\'')) {
            const char quote = text[i];
            const std::size_t valueStart = i++;
            bool closed = false;
            while (i < n) {
                if (text[i] == quote) {
                    if (i + 1 < n && text[i + 1] == quote) {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                value += text[i++];
            }
            if (!closed)
                malformed("o valoare intre ghilimele fara ghilimelele de inchidere", valueStart);
            while (i < n && isBlank(text[i]))
                ++i;
            if (i < n && text[i] != ';')
                malformed("text dupa o valoare intre ghilimele", i);
        } else {
            std::size_t valueStart = i;
            while (i < n && text[i] != ';')
                ++i;
            std::size_t valueEnd = i;
            while (valueStart < valueEnd && isBlank(text[valueStart]))
                ++valueStart;
            while (valueEnd > valueStart && isBlank(text[valueEnd - 1]))
                --valueEnd;
            value.assign(text, valueStart, valueEnd - valueStart);
        }
        keys.Set(key, value);
        EraseSecret(value);
        if (i < n)
            ++i; // the ";"
    }
    return keys;
}

ServerAddress ParseDataSource(const std::string& dataSource) {
    std::string rest = trim(dataSource);

    const std::string lower = Lower(rest);
    for (const char* refused : {"np:", "lpc:", "via:", "admin:"}) {
        if (lower.rfind(refused, 0) == 0)
            throw std::invalid_argument(std::string("Data Source: protocolul \"") + refused +
                                        "\" nu este suportat; dati serverul ca host, host,port "
                                        "sau host\\instanta (TCP).");
    }
    if (lower.rfind("tcp:", 0) == 0)
        rest = trim(rest.substr(4));

    ServerAddress address;
    // A bracketed IPv6 address may itself hold commas no more than colons, so
    // the port is looked for after the closing bracket.
    const std::size_t searchFrom = (!rest.empty() && rest.front() == '[') ? rest.find(']') : 0;
    const std::size_t comma = rest.find(',', searchFrom == std::string::npos ? 0 : searchFrom);
    if (comma != std::string::npos) {
        const std::string portText = trim(rest.substr(comma + 1));
        const bool digits = !portText.empty() && portText.size() <= 5 &&
                            std::all_of(portText.begin(), portText.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
        const int port = digits ? std::stoi(portText) : 0;
        if (port < 1 || port > 65535)
            throw std::invalid_argument("Data Source: portul trebuie sa fie un numar de la 1 la 65535.");
        address.port = port;
        rest = trim(rest.substr(0, comma));
    }

    const std::size_t backslash = rest.find('\\');
    if (backslash != std::string::npos) {
        const std::string instance = trim(rest.substr(backslash + 1));
        if (instance.empty())
            throw std::invalid_argument("Data Source: numele instantei de dupa \"\\\" lipseste.");
        // With a port the instance is not looked up: the port already says where it listens.
        if (address.port == 0)
            address.instance = instance;
        rest = trim(rest.substr(0, backslash));
    }

    if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']')
        rest = rest.substr(1, rest.size() - 2);
    const std::string hostLower = Lower(rest);
    if (rest.empty() || rest == "." || hostLower == "(local)")
        rest = "127.0.0.1";
    // Host names, IPv4 and IPv6 addresses (with a zone) need no more; nothing
    // else may reach the resolver or FreeTDS's settings.
    if (!std::all_of(rest.begin(), rest.end(), [](char c) {
            return isAsciiAlphanumeric(c) || std::string_view(".-_:%").find(c) != std::string_view::npos;
        }))
        throw std::invalid_argument(
            "Data Source: numele unui server contine doar litere, cifre, \".\", \"-\", \"_\" "
            "si, intr-o adresa IPv6, \":\" si \"%\".");
    if (!std::all_of(address.instance.begin(), address.instance.end(), [](char c) {
            return isAsciiAlphanumeric(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
        }))
        throw std::invalid_argument(
            "Data Source: numele unei instante contine doar litere, cifre, \"_\" si \"$\".");
    address.host = rest;
    return address;
}

} // namespace ops
