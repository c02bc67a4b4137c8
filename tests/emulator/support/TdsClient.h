// A FreeTDS db-lib client for the emulator's tests: logs in, runs a batch and
// collects what came back (server messages, result sets as text, dbcount).
// One TdsClient is one connection; use it from one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct tds_dblib_dbprocess;
typedef struct tds_dblib_dbprocess DBPROCESS;

namespace sqlemu::testing {

// An INFO or ERROR as db-lib's message handler receives it.
struct ServerMessage {
    int number = 0;
    int state = 0;
    int severity = 0;
    std::string text;
    std::string server;
    std::string procedure;
    int line = 0;
};

// A client-side error as db-lib's error handler receives it (SYBESMSG, SYBETIME, ...).
struct ClientError {
    int number = 0;
    int severity = 0;
    std::string text;
};

struct ResultSet {
    std::vector<std::string> columns;
    std::vector<int> types; // dbcoltype() of each column (SYBINT2, SYBVARCHAR ...)
    std::vector<std::vector<std::optional<std::string>>> rows; // nullopt: NULL
    long count = -1;                                           // dbcount() after the rows
};

struct BatchResult {
    bool ok = true; // false when dbsqlexec or a dbresults failed (a DONE with DONE_ERROR)
    std::vector<ResultSet> resultSets;
    std::vector<ServerMessage> messages;
    std::vector<ClientError> errors;
    std::vector<int> returnStatuses;
    long lastCount = -1; // dbcount() after the last statement
    bool connectionDead = false;

    // The messages' numbers, in order.
    std::vector<int> numbers() const;
    bool hasMessage(int number) const;
};

struct LoginOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string user;
    std::string password;
    std::string database;   // empty: the login's default
    std::string tdsVersion; // "7.0" to "7.4"; empty: FreeTDS's choice (TDSVER, freetds.conf)
    int packetSize = 0;     // 0: FreeTDS's default
    int loginTimeoutSeconds = 20;
    std::string appName = "emulator-tests";
};

// Thrown by TdsClient's constructor when dbopen fails.
struct LoginFailed : std::exception {
    std::vector<ServerMessage> messages;
    std::vector<ClientError> errors;
    std::string what_;
    const char* what() const noexcept override { return what_.c_str(); }
};

class TdsClient {
public:
    // Logs in; throws LoginFailed with what the server and db-lib reported.
    explicit TdsClient(const LoginOptions& options);
    ~TdsClient();
    TdsClient(const TdsClient&) = delete;
    TdsClient& operator=(const TdsClient&) = delete;

    // Sends the batch and reads every result of it.
    BatchResult run(const std::string& sql);

    // For attention tests: sends the batch without reading the answer, then cancels it.
    void send(const std::string& sql);
    // dbcancel: sends an attention and reads up to its acknowledgement. True on success.
    bool cancel();

    // The messages the login produced (5701, 5703 ...).
    const std::vector<ServerMessage>& loginMessages() const { return loginMessages_; }
    // The TDS version db-lib agreed on, as dbtds() reports it (DBTDS_7_1 ...).
    int tdsVersion() const;
    // The server process id db-lib took from the login reply's packets.
    int spid() const;
    // The current database as db-lib tracks it from the server's ENVCHANGE tokens.
    std::string currentDatabase() const;
    DBPROCESS* handle() const { return dbproc_; }

private:
    DBPROCESS* dbproc_ = nullptr;
    std::vector<ServerMessage> loginMessages_;
};

// Whether a server answers a login on host:port, for tests of the program.
bool canLogIn(const LoginOptions& options);

} // namespace sqlemu::testing
