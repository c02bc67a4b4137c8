// Any user, password and server text, built into either connection string and
// parsed back, comes back exactly and changes no other key; any text at all is
// parsed or refused with std::invalid_argument, never anything worse; a Data
// Source that is accepted names a host and instance that nothing can read as
// more than a name.
#include "ops/ConnectionString.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "connection string property broken: %s\n", what);
    std::abort();
}

void Expect(bool holds, const char* what) {
    if (!holds)
        Broken(what);
}

bool IsNameCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > ' ' && u != 0x7F && c != ';' && c != '#' && c != '[' && c != ']' && c != '=' && c != '\\';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string user = input.ConsumeRandomLengthString();
    const std::string password = input.ConsumeRandomLengthString();
    const std::string server = input.ConsumeRemainingBytesAsString();

    try {
        const ops::ConnectionStringKeys login =
            ops::ParseConnectionString(ops::SqlLoginConnectionString(user, password, server));
        Expect(login.Size() == 6, "the SQL-login string has six keys");
        Expect(login.Find("User ID") == user, "User ID reads back");
        Expect(login.Find("Password") == password, "Password reads back");
        Expect(login.Find("Data Source") == server, "Data Source reads back");
        Expect(login.Find("Provider") == "SQLOLEDB.1", "Provider stays");
        Expect(login.Find("Persist Security Info") == "False", "Persist Security Info stays");
        Expect(login.Find("Initial Catalog") == "master", "Initial Catalog stays");

        const ops::ConnectionStringKeys windows =
            ops::ParseConnectionString(ops::WindowsSignInConnectionString(server));
        Expect(windows.Size() == 5, "the Windows sign-in string has five keys");
        Expect(windows.Find("Data Source") == server, "Data Source reads back");
        Expect(windows.Find("Integrated Security") == "SSPI", "Integrated Security stays");
        Expect(windows.Find("Initial Catalog") == "master", "Initial Catalog stays");
    } catch (const std::invalid_argument&) {
        Broken("a built string is refused by the parser");
    }

    // The whole input as a connection string of its own.
    try {
        (void)ops::ParseConnectionString(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {
    }

    try {
        const ops::ServerAddress address = ops::ParseDataSource(server);
        Expect(!address.host.empty(), "a host is named");
        for (const char c : address.host)
            Expect(IsNameCharacter(c), "the host is a name only");
        for (const char c : address.instance)
            Expect(IsNameCharacter(c) || static_cast<unsigned char>(c) >= 0x80,
                   "the instance is a name only");
        Expect(address.port >= 0 && address.port <= 65535, "the port is a port");
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
