// Building and reading OLE DB connection strings, and the Data Source forms.
#include "ops/ConnectionString.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(ConnectionStringTest, PlainValuesAreJoinedAsTheWindowJoinsThem) {
    EXPECT_EQ(ops::SqlLoginConnectionString("sa", "secret", "SRV\\SQL2005"),
              "Provider=SQLOLEDB.1;Persist Security Info=False;User ID=sa;Password=secret;"
              "Data Source=SRV\\SQL2005;Initial Catalog=master");
    EXPECT_EQ(ops::WindowsSignInConnectionString("db01,1433"),
              "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
              "Initial Catalog=master;Data Source=db01,1433");
    EXPECT_EQ(ops::SqlLoginConnectionString("", "", ""),
              "Provider=SQLOLEDB.1;Persist Security Info=False;User "
              "ID=;Password=;Data Source=;Initial Catalog=master");
}

TEST(ConnectionStringTest, ValuesAreEnclosedByTheOleDbRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"a=b", "a=b"},
        {"", ""},
        {"a;b", "\"a;b\""},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both '' and \"'"},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"in side", "in side"},
        // A leading "=" would read as the key's escaped "=".
        {"=x", "\"=x\""},
        {"=a=b", "\"=a=b\""},
        {"==", "\"==\""},
        {"=", "\"=\""},
        {"x=", "x="},
    };
    for (const auto& [value, quoted] : cases)
        EXPECT_EQ(ops::QuoteConnectionStringValue(value), quoted) << value;
}

// Whatever the window's fields hold, the string reads back as the same three
// values and nothing else: no field can add or replace a key.
TEST(ConnectionStringTest, NoFieldCanChangeAnotherKey) {
    const std::vector<std::string> values = {
        "a;Data Source=elsewhere",
        "x;Initial Catalog=evil;User ID=sa",
        "p\";User ID=sa;x=\"",
        "p';Data Source='evil",
        "'",
        "\"",
        "''",
        "  ",
        " both ; \" ' ",
        "=;==;",
        "=Parola7",
        "=a=b",
        "==",
        "=",
        "= lead",
        "\t",
        "plain",
        "",
    };
    for (const std::string& v : values) {
        for (int field = 0; field < 3; ++field) {
            const std::string user = field == 0 ? v : "user";
            const std::string password = field == 1 ? v : "pass";
            const std::string server = field == 2 ? v : "srv";
            const ops::ConnectionStringKeys keys =
                ops::ParseConnectionString(ops::SqlLoginConnectionString(user, password, server));
            EXPECT_EQ(keys.Size(), 6u) << v;
            EXPECT_EQ(keys.Find("User ID"), user) << v;
            EXPECT_EQ(keys.Find("Password"), password) << v;
            EXPECT_EQ(keys.Find("Data Source"), server) << v;
            EXPECT_EQ(keys.Find("Initial Catalog"), "master") << v;
            EXPECT_EQ(keys.Find("Provider"), "SQLOLEDB.1") << v;
        }
        const ops::ConnectionStringKeys windows =
            ops::ParseConnectionString(ops::WindowsSignInConnectionString(v));
        EXPECT_EQ(windows.Size(), 5u) << v;
        EXPECT_EQ(windows.Find("Data Source"), v) << v;
        EXPECT_EQ(windows.Find("Initial Catalog"), "master") << v;
        EXPECT_EQ(windows.Find("Integrated Security"), "SSPI") << v;
    }
}

TEST(ConnectionStringTest, ParsingIgnoresCaseOfKeysAndBlanksAroundThem) {
    const ops::ConnectionStringKeys keys = ops::ParseConnectionString(
        "  provider = SQLOLEDB ;;USER id=  bob  ; password=\" two  words \" ;Data Source='a\"b''c';"
        "Odd==Key=1;initial catalog=first;Initial Catalog=second;");
    EXPECT_EQ(keys.Find("Provider"), "SQLOLEDB");
    EXPECT_EQ(keys.Find("user id"), "bob");
    EXPECT_EQ(keys.Find("Password"), " two  words ");
    EXPECT_EQ(keys.Find("DATA SOURCE"), "a\"b'c");
    EXPECT_EQ(keys.Find("odd=key"), "1");
    EXPECT_EQ(keys.Find("Initial Catalog"), "second");
    EXPECT_FALSE(keys.Has("Integrated Security"));
}

TEST(ConnectionStringTest, MalformedStringsAreRefusedWithoutRepeatingTheirText) {
    const std::vector<std::string> malformed = {
        "Provider=SQLOLEDB.1;Password=\"s3cret;Data Source=x",    // quote never closed
        "Provider=SQLOLEDB.1;Password=\"s3cret\"x;Data Source=x", // text after the quote
        "Provider=SQLOLEDB.1;s3cret;Data Source=x",               // no "="
        "Provider=SQLOLEDB.1; =s3cret",                           // empty key
    };
    for (const std::string& text : malformed) {
        try {
            ops::ParseConnectionString(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("Sir de conectare invalid"), std::string::npos) << e.what();
        }
    }
}

TEST(ConnectionStringTest, DataSourcesThatCannotBeReachedOverTcpAreRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"np:\\\\db01\\pipe\\sql\\query", "protocolul \"np:\" nu este suportat"},
        {"lpc:.", "protocolul \"lpc:\" nu este suportat"},
        {"db01,abc", "portul trebuie sa fie un numar"},
        {"db01,0", "portul trebuie sa fie un numar"},
        {"db01,70000", "portul trebuie sa fie un numar"},
        {"db01,", "portul trebuie sa fie un numar"},
        {"db01\\", "numele instantei"},
        // Nothing but a name reaches FreeTDS's settings or the resolver.
        {"db01\n\tdump file = /tmp/session.log", "numele unui server contine doar"},
        {"db 01", "numele unui server contine doar"},
        {"db01#x,1500", "numele unui server contine doar"},
        {"[db01];x", "numele unui server contine doar"},
        {"db01\\inst\nport = 1", "numele unei instante contine doar"},
        {"db01\\in st", "numele unei instante contine doar"},
        {"db01\\in#st", "numele unei instante contine doar"},
    };
    for (const auto& [dataSource, message] : cases) {
        try {
            ops::ParseDataSource(dataSource);
            ADD_FAILURE() << "accepted: " << dataSource;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos)
                << dataSource << ": " << e.what();
        }
    }
}

} // namespace
