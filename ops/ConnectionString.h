// OLE DB connection strings: the two the window builds, and reading one back
// into its keys. Values are enclosed by the OLE DB rules, so that a password
// or server name holding ";" or a quote stays one value.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace ops {

// A value as it must stand after "Key=": unchanged when it is plain; in double
// quotes when it holds ";", a quote or leading or trailing blanks, or begins
// with "="; in single quotes when it holds a double quote. The enclosing quote
// is doubled inside.
std::string QuoteConnectionStringValue(const std::string& value);

std::string SqlLoginConnectionString(const std::string& user, const std::string& password,
                                     const std::string& server);
std::string WindowsSignInConnectionString(const std::string& server);

// Overwrites every byte of the text's buffer, then empties it: a copy of a
// password that is no longer needed does not linger in freed memory.
void EraseSecret(std::string& text);

// The keys of a connection string, looked up without regard to case. When a
// key occurs more than once the last occurrence counts. The values are erased
// with the keys: one of them is the password.
class ConnectionStringKeys {
public:
    ConnectionStringKeys() = default;
    ~ConnectionStringKeys();
    ConnectionStringKeys(const ConnectionStringKeys&) = default;
    ConnectionStringKeys(ConnectionStringKeys&&) = default;
    ConnectionStringKeys& operator=(const ConnectionStringKeys&) = default;
    ConnectionStringKeys& operator=(ConnectionStringKeys&&) = default;

    void Set(const std::string& key, const std::string& value);
    std::optional<std::string> Find(const std::string& key) const;
    // The value itself, no copy of it; empty text when the key is missing.
    const std::string& Value(const std::string& key) const;
    bool Has(const std::string& key) const { return Find(key).has_value(); }
    std::size_t Size() const { return values_.size(); }

private:
    std::map<std::string, std::string> values_; // by lower-case key
};

// Splits a connection string into its keys. Blanks around keys and around
// unquoted values are dropped; "==" in a key stands for "="; quoted values
// keep everything between their quotes. Throws std::invalid_argument for a
// string that breaks the rules; the message never repeats any value.
ConnectionStringKeys ParseConnectionString(const std::string& text);

// Where a Data Source points, in SQL Server's own syntax: "host", "host,port",
// "host\instance", with an optional "tcp:" prefix; "(local)", "." and an empty
// name mean this machine. The connection writes it into the freetds.conf of
// its own that each sign-in reads.
struct ServerAddress {
    std::string host;     // a name, an IPv4 address or a bare IPv6 address
    int port = 0;         // 0 when not given
    std::string instance; // empty for the default instance, and whenever a port is given
};

inline constexpr int kDefaultSqlServerPort = 1433;

// Throws std::invalid_argument with a clear text for a name it cannot use
// (named pipes, shared memory, VIA, the admin connection, a bad port, a
// character that no host or instance name holds).
ServerAddress ParseDataSource(const std::string& dataSource);

// ASCII letters in lower case, whatever the locale: keys, protocol prefixes and
// column names are compared so.
std::string Lower(std::string s);

} // namespace ops
