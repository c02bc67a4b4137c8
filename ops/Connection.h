// The window's database connection and its query, over FreeTDS db-lib. They
// take the OLE DB connection string as it is, map its keys onto a FreeTDS
// login, and raise every failure as a DatabaseError carrying the provider's
// own text: the server's message, or FreeTDS's when the client side failed.
#pragma once

#include "ops/DatabaseError.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ops {

// A message of severity 10 or below: progress and notices, never an error.
struct DatabaseMessage {
    int number = 0;
    int state = 0;
    int severity = 0;
    std::string text;
};

class DatabaseConnection {
public:
    static constexpr int kDefaultTimeoutSeconds = 3600;
    // A command time-out of 0: the statement waits for the server as long as it takes.
    static constexpr int kNoTimeout = 0;
    // What one call (a sign-in, a statement) keeps of the server's reply at most, whatever the
    // server sends: SQL Server has at most 32,767 databases. Rows count whether kept or not; bytes
    // are what the rows, their values and the messages would take to hold. A reply past either
    // ends the call with a DatabaseError and the connection closed, since nothing else stops a
    // server that never ends its reply.
    static constexpr std::size_t kMaxRowsPerCall = 100000;
    static constexpr std::size_t kMaxReplyBytesPerCall = 64u << 20;
    // What one call of an open connection reads of the server at most, every token counted as it
    // comes over the network, those that reach no handler of ours (ENVCHANGE) too: twice what it
    // may hold, since text travels in UTF-16. Past it the call ends as past the bounds above.
    static constexpr std::size_t kMaxReplyWireBytesPerCall = 2 * kMaxReplyBytesPerCall;

    DatabaseConnection();
    ~DatabaseConnection();
    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    // Only while closed: callers close first. Throws DatabaseError otherwise.
    void SetConnectionString(const std::string& connectionString);
    const std::string& ConnectionString() const { return connectionString_; }

    // Held like the connection string, for every later opening. Not required, the login goes inside
    // TLS whenever the server offers it and in the clear to a server that says it cannot encrypt
    // (SQL Server 2000 without a certificate). Required, nothing is signed in without TLS: a server,
    // or anything between, that refuses it gets no login, and the opening fails.
    void SetEncryptionRequired(bool required) { encryptionRequired_ = required; }
    bool EncryptionRequired() const { return encryptionRequired_; }

    // Opens with the held string; no effect when open. Never prompts. The sign-in
    // waits for the server for at most ConnectionTimeout() seconds (0: without end).
    void Open();
    // From any thread: a sign-in that waits for the server now gives up within a
    // second, a statement that only reads (a SELECT, RESTORE FILELISTONLY or
    // VERIFYONLY) at once, its connection closed, which ends it on the server; and
    // every later call raises CallAbandoned at once. For a program that is closing;
    // a statement that may write, already running, is not touched.
    void GiveUp();
    // No effect when closed.
    void Close();
    bool Connected() const;

    // Each opens a closed connection with the held string first.
    void Execute(const std::string& sql);
    // With a command time-out of its own (kNoTimeout: none) in place of CommandTimeout().
    void Execute(const std::string& sql, int commandTimeout);
    // The provider's count of affected rows: for a query, the rows the server
    // counted in its DONE; summed over the statements of a batch; -1 when the
    // server gave no count at all.
    int ExecuteWithCount(const std::string& sql);

    int ConnectionTimeout() const { return connectionTimeout_; }
    void SetConnectionTimeout(int seconds) { connectionTimeout_ = seconds; }
    int CommandTimeout() const { return commandTimeout_; }
    void SetCommandTimeout(int seconds) { commandTimeout_ = seconds; }
    bool LoginPrompt() const { return false; }

    // FreeTDS turns TCP keepalive on for its socket (40 s idle, probes 2 s apart, the system's
    // count of probes), which is what ends a statement without a time-out when the server's
    // machine or the network is gone. Set, these values replace FreeTDS's from the next opening on.
    struct KeepAlive {
        int idleSeconds = 0;
        int intervalSeconds = 0;
        int probes = 0;
    };
    void SetKeepAlive(std::optional<KeepAlive> keepAlive) { keepAlive_ = keepAlive; }

    // Informational messages reach the caller only here, each as it arrives,
    // and are not kept. Whatever the callback throws is dropped, since it runs
    // inside FreeTDS.
    void SetMessageCallback(std::function<void(const DatabaseMessage&)> callback) {
        messageCallback_ = std::move(callback);
    }

    // Every FreeTDS call that waits on the server (the sign-in, a statement and
    // its results, a cancel) is handed to the runner, with what it waits for,
    // and the runner returns once the call has and raises whatever it raised.
    // Without one the call runs in place; the window runs it on a thread of its
    // own. FreeTDS's handlers, and so the message callback, run on the thread
    // that runs the call. A statement that only reads, which GiveUp ends, waits
    // as ReadingStatement; one that may write as Statement.
    enum class Wait { SignIn, ReadingStatement, Statement };
    using BlockingCallRunner = std::function<void(Wait wait, const std::function<void()>& call)>;
    void SetBlockingCallRunner(BlockingCallRunner runner) { blockingCallRunner_ = std::move(runner); }

    // A result set as the query component reads it: every value as text,
    // NULL as an empty optional.
    struct ResultSet {
        std::vector<std::string> columns;
        std::vector<std::vector<std::optional<std::string>>> rows;
    };
    // Runs sql and keeps its first result set. Throws when it returns none.
    ResultSet Query(const std::string& sql, int commandTimeout);

    // Called by the process-wide FreeTDS handlers. False once the reply has
    // grown past what one call may hold: the connection must stop reading.
    bool OnServerMessage(int number, int state, int severity, const char* text);
    // Returns what FreeTDS is to do: INT_CANCEL, or INT_TIMEOUT to cancel a
    // statement that has run out of time on the server and wait for it.
    int OnClientError(int severity, int dberr, int oserr, const char* dberrstr, const char* oserrstr);

private:
    enum class Rows { Discard, KeepFirstSet };
    struct Outcome {
        std::optional<ResultSet> resultSet;
        int count = -1;
    };
    Outcome Run(const std::string& sql, int commandTimeout, Rows rows);
    void BeginCapture();
    void ThrowIfReplyTooLarge();
    void RunBlocking(Wait wait, const std::function<void()>& call);
    // A statement's call, watched: see CallWatch.
    void RunWatched(Wait wait, const std::function<void()>& call);
    bool SignInTimeLeft() const;
    [[noreturn]] void ThrowCaptured(const char* fallback);

    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::string connectionString_;
    bool encryptionRequired_ = false;
    int connectionTimeout_ = kDefaultTimeoutSeconds;
    int commandTimeout_ = kDefaultTimeoutSeconds;
    std::optional<KeepAlive> keepAlive_;
    std::function<void(const DatabaseMessage&)> messageCallback_;
    BlockingCallRunner blockingCallRunner_;

    // The first thing that went wrong during the FreeTDS call in progress:
    // later errors (a server's "... terminating abnormally.", FreeTDS's notes
    // on the same failure) only follow from it.
    struct Failure {
        std::string text;
        bool fromServer = false;
        int number = 0;
        int severity = 0;
        int state = 0;
    };
    std::optional<Failure> failure_;
    bool timedOut_ = false;
    bool cancelSent_ = false;
    bool statementRunning_ = false;
    // The sign-in in progress: when it ends at the latest, and whether its last
    // connect() ran out of its slice of time.
    bool signingIn_ = false;
    std::optional<std::chrono::steady_clock::time_point> signInDeadline_;
    bool connectSliceSpent_ = false;
    std::atomic<bool> givenUp_{false};
    // The statement's call in progress, for GiveUp to end when it only reads.
    class CallWatch;
    std::mutex watchMutex_;
    CallWatch* watch_ = nullptr;
    bool watchedReads_ = false;

    // Raises a flag for its lifetime.
    class FlagRaised {
    public:
        explicit FlagRaised(bool& flag) : flag_(flag) { flag_ = true; }
        ~FlagRaised() { flag_ = false; }
        FlagRaised(const FlagRaised&) = delete;
        FlagRaised& operator=(const FlagRaised&) = delete;

    private:
        bool& flag_;
    };
};

// The query component: bound to one connection, it reads the first result set
// of its statement whole when opened.
class DatabaseQuery {
public:
    explicit DatabaseQuery(DatabaseConnection& connection) : connection_(connection) {}

    // Changing the statement closes an open query.
    void SetSQL(const std::string& sql);
    const std::string& SQL() const { return sql_; }
    // Opens a closed connection first; no effect when already open.
    void Open();
    void Close();
    bool Active() const { return active_; }

    // True when closed, when there are no rows, or after the last row.
    bool Eof() const;
    void Next();
    // The column of that name, compared without regard to case, as text;
    // NULL reads as "". Throws DatabaseError for a name the result lacks.
    std::string FieldAsString(const std::string& name) const;
    // Whether the open query's result has a column of that name, compared without regard to case.
    bool HasField(const std::string& name) const;

    int CommandTimeout() const { return commandTimeout_; }
    void SetCommandTimeout(int seconds) { commandTimeout_ = seconds; }

private:
    DatabaseConnection& connection_;
    std::string sql_;
    int commandTimeout_ = DatabaseConnection::kDefaultTimeoutSeconds;
    bool active_ = false;
    DatabaseConnection::ResultSet result_;
    std::size_t position_ = 0;
};

} // namespace ops
