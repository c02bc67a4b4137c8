#include "ops/Connection.h"

#include "ops/ConnectionString.h"
#include "ops/KerberosTicket.h"
#include "ops/ReceivedBytes.h"

#include <sybfront.h> // must precede sybdb.h

#include <sybdb.h>
#include <syberror.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stop_token>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ops {

namespace {

// FreeTDS calls its handlers with the DBPROCESS concerned, which carries its
// connection as user data. While dbopen runs there is no DBPROCESS to carry
// it yet (and some errors come with none at all), so the connection that made
// the call is also kept here for the length of every call into FreeTDS.
thread_local DatabaseConnection* callingConnection = nullptr;

class CallingConnection {
public:
    explicit CallingConnection(DatabaseConnection* connection) : previous_(callingConnection) {
        callingConnection = connection;
    }
    ~CallingConnection() { callingConnection = previous_; }
    CallingConnection(const CallingConnection&) = delete;
    CallingConnection& operator=(const CallingConnection&) = delete;

private:
    DatabaseConnection* previous_;
};

DatabaseConnection* connectionFor(DBPROCESS* dbproc) {
    if (dbproc != nullptr) {
        if (auto* owner = reinterpret_cast<DatabaseConnection*>(dbgetuserdata(dbproc)))
            return owner;
    }
    return callingConnection;
}

// FreeTDS reads a stream of messages without returning to the caller in
// between, so a reply that has outgrown its bound is stopped from the handler:
// with the socket shut, FreeTDS's next read fails and the call returns.
void stopReading(DBPROCESS* dbproc) {
    if (const int socket = dbiordesc(dbproc); socket >= 0)
        ::shutdown(socket, SHUT_RDWR);
}

int handleMessage(DBPROCESS* dbproc, DBINT msgno, int msgstate, int severity, char* msgtext,
                  char* /*srvname*/, char* /*procname*/, int /*line*/) {
    // Nothing may unwind through FreeTDS's C frames.
    try {
        if (DatabaseConnection* connection = connectionFor(dbproc)) {
            if (!connection->OnServerMessage(msgno, msgstate, severity, msgtext) && dbproc != nullptr)
                stopReading(dbproc);
        }
    } catch (...) {
    }
    return 0;
}

int handleError(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr, char* oserrstr) {
    try {
        if (DatabaseConnection* connection = connectionFor(dbproc))
            return connection->OnClientError(severity, dberr, oserr, dberrstr, oserrstr);
    } catch (...) {
    }
    // The call in progress fails and returns; the process never exits on
    // FreeTDS's behalf.
    return INT_CANCEL;
}

// What FreeTDS would read besides what the program gives it: these variables,
// freetds.conf files (the machine's, the user's, $FREETDSCONF's, $FREETDS's)
// and interfaces files. The configuration is backup.ini alone, so none of them
// may redirect a server, change the protocol or write the session to a file.
constexpr const char* kFreeTdsVariables[] = {"FREETDS", "FREETDSCONF", "SYBASE",   "TDSDUMP", "TDSDUMPCONFIG",
                                             "TDSHOST", "TDSPORT",     "TDSQUERY", "DSQUERY", "TDSVER"};

void forgetFreeTdsVariables() {
    for (const char* name : kFreeTdsVariables)
        ::unsetenv(name);
}

// A freetds.conf of our own for one dbopen. It holds a section for the one
// server name dbopen is given, and FreeTDS reads the file it is given first,
// so it looks at no other configuration file. Only host names and instance
// names that ParseDataSource has checked ever reach it.
class PrivateFreeTdsConfiguration {
public:
    static constexpr const char* kServerName = "velkora";
    // Encryption as the provider asks for it: the login always inside TLS when the server can, the
    // whole session when the server forces it, plain against a server without encryption. Required,
    // the whole session is encrypted and a server that says it cannot gets no login at all. Like the
    // provider, FreeTDS accepts the server's certificate unchecked (no "ca file"), which is what the
    // self-signed certificate of a server without one needs. TLS 1.0 stays enabled: SQL Server 2005
    // speaks nothing newer.
    static constexpr const char* kEncryptionRequested = "\tencryption = request\n\tenable tls v1 = yes\n";
    static constexpr const char* kEncryptionRequired = "\tencryption = require\n\tenable tls v1 = yes\n";

    PrivateFreeTdsConfiguration(const ServerAddress& address, bool encryptionRequired) {
        std::string folder = (std::filesystem::temp_directory_path() / "velkora-freetds-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr)
            throw DatabaseError(
                "The connection's settings could not be written: " + std::string(std::strerror(errno)) + ".");
        folder_ = folder;
        file_ = folder_ + "/freetds.conf";
        std::string text = std::string("[") + kServerName + "]\n\thost = " + address.host + "\n";
        if (!address.instance.empty() && address.port == 0)
            text += "\tinstance = " + address.instance + "\n";
        else
            text +=
                "\tport = " + std::to_string(address.port != 0 ? address.port : kDefaultSqlServerPort) + "\n";
        text += encryptionRequired ? kEncryptionRequired : kEncryptionRequested;
        std::FILE* out = std::fopen(file_.c_str(), "wx");
        const bool written = out != nullptr && std::fputs(text.c_str(), out) >= 0;
        if (out == nullptr || std::fclose(out) != 0 || !written) {
            const int error = errno;
            Remove();
            throw DatabaseError(
                "The connection's settings could not be written: " + std::string(std::strerror(error)) + ".");
        }
        dbsetifile(file_.data());
    }
    // FreeTDS keeps the file's name, but reads the file only inside dbopen.
    ~PrivateFreeTdsConfiguration() { Remove(); }
    PrivateFreeTdsConfiguration(const PrivateFreeTdsConfiguration&) = delete;
    PrivateFreeTdsConfiguration& operator=(const PrivateFreeTdsConfiguration&) = delete;

private:
    void Remove() {
        if (!file_.empty())
            ::unlink(file_.c_str());
        ::rmdir(folder_.c_str());
    }

    std::string folder_;
    std::string file_;
};

void initialiseFreeTds() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        forgetFreeTdsVariables();
        if (dbinit() == FAIL)
            return;
        dberrhandle(handleError);
        dbmsghandle(handleMessage);
        ready = true;
    });
    if (!ready)
        throw DatabaseError("Biblioteca FreeTDS nu a putut fi initializata.");
}

bool setKeepAlive(int socket, const DatabaseConnection::KeepAlive& keepAlive) {
    const int on = 1;
    return socket >= 0 && ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &keepAlive.idleSeconds, sizeof(int)) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &keepAlive.intervalSeconds, sizeof(int)) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &keepAlive.probes, sizeof(int)) == 0;
}

// How long a sign-in waits for the server before FreeTDS asks whether to go on:
// as long as a sign-in given up on takes to end.
constexpr int kSignInSliceSeconds = 1;

// The login record holds the password: it is cleared before it is freed.
struct LoginDeleter {
    void operator()(LOGINREC* login) const {
        DBSETLPWD(login, "");
        dbloginfree(login);
    }
};
using LoginPtr = std::unique_ptr<LOGINREC, LoginDeleter>;

struct ProcessDeleter {
    void operator()(DBPROCESS* dbproc) const { dbclose(dbproc); }
};
using ProcessPtr = std::unique_ptr<DBPROCESS, ProcessDeleter>;

bool isTextType(int type) {
    switch (type) {
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
        return true;
    default:
        return false;
    }
}

std::optional<std::string> readColumn(DBPROCESS* dbproc, int column) {
    const BYTE* data = dbdata(dbproc, column);
    const DBINT length = dbdatlen(dbproc, column);
    if (data == nullptr)
        return std::nullopt;
    const int type = dbcoltype(dbproc, column);
    if (isTextType(type))
        return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    // Numbers, dates, GUIDs and binary as db-lib spells them; binary takes two
    // characters a byte, everything else far less than the margin.
    std::string text(static_cast<std::size_t>(length) * 2 + 64, '\0');
    const DBINT written = dbconvert(dbproc, type, data, length, SYBCHAR, reinterpret_cast<BYTE*>(text.data()),
                                    static_cast<DBINT>(text.size()));
    if (written < 0)
        throw DatabaseError("Valoarea coloanei " + std::to_string(column) + " nu poate fi citita ca text.");
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// What the reply of the call in progress has cost so far, counted as Velkora
// would hold it, against the bounds of one call.
class ReplyBudget {
public:
    void Reset() {
        rows_ = 0;
        bytes_ = 0;
        exceeded_ = false;
    }
    // False from the first spending that goes past a bound on.
    bool Spend(std::size_t bytes, std::size_t rows = 0) {
        constexpr std::size_t kMaxBytes = DatabaseConnection::kMaxReplyBytesPerCall;
        rows_ += rows;
        bytes_ = bytes > kMaxBytes - std::min(bytes_, kMaxBytes) ? kMaxBytes + 1 : bytes_ + bytes;
        if (rows_ > DatabaseConnection::kMaxRowsPerCall || bytes_ > kMaxBytes)
            exceeded_ = true;
        return !exceeded_;
    }
    bool Exceeded() const { return exceeded_; }
    void Exceed() { exceeded_ = true; }

private:
    std::size_t rows_ = 0;
    std::size_t bytes_ = 0;
    bool exceeded_ = false;
};

constexpr const char* kReplyTooLarge = "Raspunsul serverului este mai mare decat accepta Velkora.";
constexpr std::size_t kUnaffordable = DatabaseConnection::kMaxReplyBytesPerCall + 1;

// FreeTDS reads a value of these whole, however long the server says it is
// (text, ntext and image up to 2 GB, sql_variant, a CLR type, xml), before any
// bound could look at it. No reply Velkora reads holds one.
bool hasNoSizeLimit(int type) {
    constexpr int kVariant = 98;
    constexpr int kUserDefined = 240;
    constexpr int kXml = 241;
    return type == SYBTEXT || type == SYBNTEXT || type == SYBIMAGE || type == kVariant ||
           type == kUserDefined || type == kXml;
}

// A result set's columns as they would be held; unaffordable when one row of
// it could outgrow the bound, since FreeTDS reads a row whole.
std::size_t resultSetCost(DBPROCESS* dbproc, int columns) {
    std::size_t cost = sizeof(DatabaseConnection::ResultSet);
    std::size_t widestRow = 0;
    for (int c = 1; c <= columns; ++c) {
        if (hasNoSizeLimit(dbcoltype(dbproc, c)))
            return kUnaffordable;
        const char* name = dbcolname(dbproc, c);
        cost += sizeof(std::string) + (name != nullptr ? std::strlen(name) : 0);
        widestRow += static_cast<std::size_t>(std::max<DBINT>(dbcollen(dbproc, c), 0));
    }
    return widestRow > DatabaseConnection::kMaxReplyBytesPerCall ? kUnaffordable : cost;
}

constexpr std::size_t kRowCost = sizeof(std::vector<std::optional<std::string>>);
constexpr std::size_t kValueCost = sizeof(std::optional<std::string>);

// Reads every result of the batch in turn, keeping the first result set when
// asked to, and adds up the row counts of the DONEs that carry one. Stops
// reading as soon as the reply is past the budget.
void readResults(DBPROCESS* dbproc, bool keepFirstSet, std::optional<DatabaseConnection::ResultSet>& firstSet,
                 int& count, bool& failed, ReplyBudget& budget) {
    while (!failed && !budget.Exceeded()) {
        const RETCODE rc = dbresults(dbproc);
        if (rc == NO_MORE_RESULTS)
            break;
        if (rc == FAIL) {
            failed = true;
            break;
        }
        const int columns = dbnumcols(dbproc);
        if (!budget.Spend(resultSetCost(dbproc, columns)))
            break;
        const bool keep = keepFirstSet && !firstSet && columns > 0;
        DatabaseConnection::ResultSet set;
        if (keep) {
            for (int c = 1; c <= columns; ++c) {
                const char* name = dbcolname(dbproc, c);
                set.columns.emplace_back(name != nullptr ? name : "");
            }
        }
        for (;;) {
            const STATUS status = dbnextrow(dbproc);
            if (status == NO_MORE_ROWS)
                break;
            if (status == FAIL) {
                failed = true;
                break;
            }
            std::size_t cost = kRowCost;
            if (keep && status == REG_ROW) {
                auto& row = set.rows.emplace_back();
                for (int c = 1; c <= columns; ++c) {
                    row.push_back(readColumn(dbproc, c));
                    cost += kValueCost + (row.back() ? row.back()->size() : 0);
                }
            } else {
                for (int c = 1; c <= columns; ++c)
                    cost += kValueCost + static_cast<std::size_t>(std::max<DBINT>(dbdatlen(dbproc, c), 0));
            }
            if (!budget.Spend(cost, 1))
                break;
        }
        if (failed || budget.Exceeded())
            break;
        if (keep)
            firstSet = std::move(set);
        if (const DBINT done = dbcount(dbproc); done >= 0)
            count = (count < 0 ? 0 : count) + done;
    }
}

// Whether a statement of the program's own only reads: a close request may end it.
bool readsOnly(const std::string& sql) {
    const std::string lower = Lower(sql.substr(0, 24));
    return lower.rfind("select ", 0) == 0 || lower.rfind("restore filelistonly ", 0) == 0 ||
           lower.rfind("restore verifyonly ", 0) == 0;
}

} // namespace

// Watches one call of an open connection from a thread of its own. The bytes the server sends
// count against the reply's bound whatever their tokens: FreeTDS takes ENVCHANGE tokens, say,
// without a word to any handler of ours, and a server that sends them without end would hold the
// call for ever. A call past the bound, or given up on (End), ends at once: its socket is shut
// down, which FreeTDS finds closed. The socket is watched through a descriptor of the watch's own,
// so that one FreeTDS closes meanwhile is never taken for another file that gets its number.
class DatabaseConnection::CallWatch {
public:
    explicit CallWatch(DBPROCESS* dbproc) {
        const int fd = dbiordesc(dbproc);
        if (fd >= 0)
            fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        start_ = bytesReceived();
        thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    }
    ~CallWatch() {
        thread_ = {};
        if (fd_ >= 0)
            ::close(fd_);
    }
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    void End() {
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }
    bool Exceeded() const { return exceeded_; }

private:
    uint64_t bytesReceived() const { return ReceivedBytes(fd_).value_or(0); }
    void watch(std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait_for(lock, stop, std::chrono::milliseconds(10), [] { return false; });
            if (stop.stop_requested())
                return;
            if (bytesReceived() - start_ > kMaxReplyWireBytesPerCall) {
                exceeded_ = true;
                End();
                return;
            }
        }
    }

    int fd_ = -1;
    uint64_t start_ = 0;
    std::atomic<bool> exceeded_{false};
    std::jthread thread_;
};

struct DatabaseConnection::Handles {
    ProcessPtr dbproc;
    ReplyBudget budget;
};

DatabaseConnection::DatabaseConnection() : handles_(std::make_unique<Handles>()) {}

DatabaseConnection::~DatabaseConnection() {
    Close();
    EraseSecret(connectionString_);
}

void DatabaseConnection::SetConnectionString(const std::string& connectionString) {
    if (Connected())
        throw DatabaseError("Sirul de conectare nu poate fi schimbat cat timp conexiunea este deschisa.");
    if (&connectionString == &connectionString_)
        return;
    // The string it replaces may hold a password that nothing needs any more.
    EraseSecret(connectionString_);
    connectionString_ = connectionString;
}

bool DatabaseConnection::Connected() const {
    return handles_->dbproc != nullptr;
}

void DatabaseConnection::Close() {
    if (!handles_->dbproc)
        return;
    CallingConnection calling(this);
    handles_->dbproc.reset();
}

void DatabaseConnection::RunBlocking(Wait wait, const std::function<void()>& call) {
    // The handlers find the connection through the thread that runs the call.
    const auto inPlace = [this, &call] {
        CallingConnection calling(this);
        call();
    };
    if (blockingCallRunner_)
        blockingCallRunner_(wait, inPlace);
    else
        inPlace();
}

void DatabaseConnection::RunWatched(Wait wait, const std::function<void()>& call) {
    CallWatch watch(handles_->dbproc.get());
    {
        std::lock_guard lock(watchMutex_);
        watch_ = &watch;
        watchedReads_ = wait == Wait::ReadingStatement;
    }
    // Given up on just before the watch began, the call does not begin.
    if (givenUp_ && wait == Wait::ReadingStatement)
        watch.End();
    try {
        RunBlocking(wait, call);
    } catch (...) {
        std::lock_guard lock(watchMutex_);
        watch_ = nullptr;
        throw;
    }
    std::lock_guard lock(watchMutex_);
    watch_ = nullptr;
    if (watch.Exceeded())
        handles_->budget.Exceed();
}

void DatabaseConnection::GiveUp() {
    givenUp_ = true;
    std::lock_guard lock(watchMutex_);
    if (watch_ != nullptr && watchedReads_)
        watch_->End();
}

bool DatabaseConnection::SignInTimeLeft() const {
    return !signInDeadline_ || std::chrono::steady_clock::now() < *signInDeadline_;
}

void DatabaseConnection::BeginCapture() {
    failure_.reset();
    timedOut_ = false;
    cancelSent_ = false;
    handles_->budget.Reset();
}

void DatabaseConnection::ThrowIfReplyTooLarge() {
    if (!handles_->budget.Exceeded())
        return;
    // What is left of the reply is never read: the connection is closed.
    Close();
    throw DatabaseError(kReplyTooLarge);
}

void DatabaseConnection::ThrowCaptured(const char* fallback) {
    if (!failure_)
        throw DatabaseError(fallback);
    if (failure_->fromServer)
        throw DatabaseError(failure_->text, failure_->number, failure_->severity, failure_->state);
    throw DatabaseError(failure_->text);
}

bool DatabaseConnection::OnServerMessage(int number, int state, int severity, const char* text) {
    const std::string message = text != nullptr ? text : "";
    if (!handles_->budget.Spend(sizeof(DatabaseMessage) + message.size()))
        return false;
    if (severity > 10) {
        if (!failure_)
            failure_ = Failure{message, true, number, severity, state};
        return true;
    }
    if (messageCallback_) {
        try {
            messageCallback_(DatabaseMessage{number, state, severity, message});
        } catch (...) {
            // A progress display that fails must not fail the statement.
        }
    }
    return true;
}

int DatabaseConnection::OnClientError(int severity, int dberr, int oserr, const char* dberrstr,
                                      const char* oserrstr) {
    // A sign-in's slice of time is over: the wait for the server's reply goes on
    // while time is left, and a connect() that did not complete is started anew.
    if (signingIn_ && dberr == SYBETIME && !givenUp_ && SignInTimeLeft())
        return INT_CONTINUE;
    if (signingIn_ && dberr == SYBECONN && oserr == ETIMEDOUT)
        connectSliceSpent_ = true;
    // A statement that runs too long is cancelled on the server (an attention),
    // so that a backup or restore given up on does not go on there; FreeTDS
    // then waits for the server's acknowledgement. Should that not come within
    // another time-out, the connection is dropped.
    int action = INT_CANCEL;
    if (dberr == SYBETIME) {
        timedOut_ = true;
        if (statementRunning_ && !cancelSent_) {
            cancelSent_ = true;
            action = INT_TIMEOUT;
        }
    }
    // SYBESMSG only says that the server sent an error, which the message
    // handler has already taken; informational notices are no failure.
    if (dberr == SYBESMSG || severity == EXINFO || failure_)
        return action;
    std::string text = dberrstr != nullptr ? dberrstr : "";
    if (oserr != DBNOERR && oserr != 0 && oserrstr != nullptr && *oserrstr != '\0')
        text += " (" + std::string(oserrstr) + ")";
    failure_ = Failure{text, false, 0, severity, 0};
    return action;
}

void DatabaseConnection::Open() {
    if (Connected())
        return;
    if (givenUp_)
        throw CallAbandoned();
    // FreeTDS takes C strings: a NUL would cut the password, or any other
    // value, and sign in with the part before it.
    if (connectionString_.find('\0') != std::string::npos)
        throw DatabaseError("Sirul de conectare contine un caracter NUL.");
    initialiseFreeTds();

    ConnectionStringKeys keys;
    ServerAddress address;
    try {
        keys = ParseConnectionString(connectionString_);
        address = ParseDataSource(keys.Find("Data Source").value_or(""));
    } catch (const std::invalid_argument& e) {
        throw DatabaseError(e.what());
    }

    const std::string provider = Lower(keys.Find("Provider").value_or(""));
    if (provider.empty())
        throw DatabaseError("Sirul de conectare nu numeste niciun furnizor.");
    if (provider != "sqloledb.1" && provider != "sqloledb")
        throw DatabaseError("Furnizorul nu este suportat: doar SQLOLEDB este disponibil.");

    bool integrated = false;
    if (const auto security = keys.Find("Integrated Security"); security && !security->empty()) {
        if (Lower(*security) != "sspi")
            throw DatabaseError("Integrated Security: doar valoarea SSPI este suportata.");
        integrated = true;
    }
    // FreeTDS turns an empty user name into a Kerberos sign-in and one holding
    // "\\" into an NTLM sign-in; a SQL Server login with such a name must fail
    // as the server fails it, never sign in silently as a Windows account.
    const std::string user = keys.Find("User ID").value_or("");
    if (!integrated && (user.empty() || user.find('\\') != std::string::npos))
        throw DatabaseError("Login failed for user '" + user + "'.");
    const std::string catalog = keys.Find("Initial Catalog").value_or("");
    if (integrated)
        RequireKerberosTicket();

    CallingConnection calling(this);
    BeginCapture();

    LoginPtr login(dblogin());
    if (!login)
        ThrowCaptured("Inregistrarea de conectare FreeTDS nu a putut fi creata.");
    DBSETLAPP(login.get(), "Velkora");
    // Statements are UTF-8 here; FreeTDS sends them on as UTF-16 (TDS 7+).
    DBSETLCHARSET(login.get(), "UTF-8");
    // The version both SQL Server 2000 and 2005 speak. Asked for 7.4, FreeTDS
    // waits for more of a 2000's refusal than it sends, when that server keeps
    // the socket open after refusing a login.
    DBSETLVERSION(login.get(), DBVERSION_71);
    if (integrated) {
        // No user name: FreeTDS signs in with the Kerberos credentials of the
        // account that runs the program.
        DBSETLNETWORKAUTH(login.get(), TRUE);
    } else {
        DBSETLUSER(login.get(), user.c_str());
        DBSETLPWD(login.get(), keys.Value("Password").c_str());
    }
    if (!catalog.empty())
        DBSETLDBNAME(login.get(), catalog.c_str());

    // The connection's time-out is taken in slices of a second, so that a sign-in given up on ends
    // within one: at the end of each slice of a wait for the server's reply FreeTDS asks the error
    // handler, which lets the wait go on while time is left, and a connect() that has not completed
    // within its slice is started anew.
    dbsetlogintime(kSignInSliceSeconds);
    dbsettime(commandTimeout_);
    signInDeadline_.reset();
    if (connectionTimeout_ > 0)
        signInDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(connectionTimeout_);
    DBPROCESS* dbproc = nullptr;
    {
        forgetFreeTdsVariables();
        PrivateFreeTdsConfiguration configuration(address, encryptionRequired_);
        FlagRaised signingIn(signingIn_);
        RunBlocking(Wait::SignIn, [&] {
            for (;;) {
                if (givenUp_)
                    break;
                connectSliceSpent_ = false;
                dbproc = dbopen(login.get(), PrivateFreeTdsConfiguration::kServerName);
                if (dbproc != nullptr || !connectSliceSpent_ || givenUp_ || !SignInTimeLeft())
                    break;
                BeginCapture();
            }
        });
    }
    handles_->dbproc.reset(dbproc);
    // Asked while the reply was on its way, it still counts: the program is closing.
    if (givenUp_) {
        Close();
        throw CallAbandoned();
    }
    ThrowIfReplyTooLarge();
    if (dbproc == nullptr)
        ThrowCaptured("Conexiunea la server nu a putut fi deschisa.");
    dbsetuserdata(dbproc, reinterpret_cast<BYTE*>(this));
    if (keepAlive_ && !setKeepAlive(dbiordesc(dbproc), *keepAlive_)) {
        const int error = errno;
        Close();
        throw DatabaseError(
            "Keepalive-ul conexiunii nu a putut fi setat: " + std::string(std::strerror(error)) + ".");
    }

    if (failure_ && failure_->fromServer) {
        Close();
        ThrowCaptured("Conexiunea la server nu a putut fi deschisa.");
    }
}

DatabaseConnection::Outcome DatabaseConnection::Run(const std::string& sql, int commandTimeout, Rows rows) {
    // dbcmd takes a C string: the statement would end at the NUL, and the
    // server run only the part before it.
    if (sql.find('\0') != std::string::npos)
        throw DatabaseError("Instructiunea contine un caracter NUL.");
    if (givenUp_)
        throw CallAbandoned();
    Open();
    const Wait wait = readsOnly(sql) ? Wait::ReadingStatement : Wait::Statement;
    DBPROCESS* dbproc = handles_->dbproc.get();
    CallingConnection calling(this);
    BeginCapture();

    dbsettime(commandTimeout);
    dbfreebuf(dbproc);
    Outcome outcome;
    FlagRaised running(statementRunning_);
    bool failed = false;
    try {
        RunWatched(wait, [&] {
            failed = dbcmd(dbproc, sql.c_str()) == FAIL || dbsqlexec(dbproc) == FAIL;
            readResults(dbproc, rows == Rows::KeepFirstSet, outcome.resultSet, outcome.count, failed,
                        handles_->budget);
        });
    } catch (...) {
        // A value that could not be read: the rest of the reply is dropped so
        // that the connection stays usable.
        RunWatched(wait, [&] { dbcancel(dbproc); });
        ThrowIfReplyTooLarge();
        if (dbdead(dbproc))
            Close();
        throw;
    }
    ThrowIfReplyTooLarge();
    // Ended by GiveUp: what the connection got is not looked at.
    if (givenUp_ && wait == Wait::ReadingStatement) {
        Close();
        throw CallAbandoned();
    }

    if (dbdead(dbproc)) {
        // The server or the network ended the connection: it is closed here,
        // and the next statement opens it anew with the held string.
        Close();
        ThrowCaptured("Conexiunea la server s-a pierdut.");
    }
    if (failed || timedOut_ || (failure_ && failure_->fromServer)) {
        RunWatched(wait, [&] { dbcancel(dbproc); });
        ThrowIfReplyTooLarge();
        if (dbdead(dbproc))
            Close();
        ThrowCaptured("Instructiunea a esuat.");
    }
    return outcome;
}

void DatabaseConnection::Execute(const std::string& sql) {
    Run(sql, commandTimeout_, Rows::Discard);
}

void DatabaseConnection::Execute(const std::string& sql, int commandTimeout) {
    Run(sql, commandTimeout, Rows::Discard);
}

int DatabaseConnection::ExecuteWithCount(const std::string& sql) {
    return Run(sql, commandTimeout_, Rows::Discard).count;
}

DatabaseConnection::ResultSet DatabaseConnection::Query(const std::string& sql, int commandTimeout) {
    Outcome outcome = Run(sql, commandTimeout, Rows::KeepFirstSet);
    if (!outcome.resultSet)
        throw DatabaseError("Instructiunea nu a intors niciun set de rezultate.");
    return std::move(*outcome.resultSet);
}

void DatabaseQuery::SetSQL(const std::string& sql) {
    Close();
    sql_ = sql;
}

void DatabaseQuery::Open() {
    if (active_)
        return;
    result_ = connection_.Query(sql_, commandTimeout_);
    position_ = 0;
    active_ = true;
}

void DatabaseQuery::Close() {
    active_ = false;
    result_ = {};
    position_ = 0;
}

bool DatabaseQuery::Eof() const {
    return !active_ || position_ >= result_.rows.size();
}

void DatabaseQuery::Next() {
    if (!Eof())
        ++position_;
}

std::string DatabaseQuery::FieldAsString(const std::string& name) const {
    if (!active_)
        throw DatabaseError("The query is not open.");
    const std::string wanted = Lower(name);
    for (std::size_t c = 0; c < result_.columns.size(); ++c) {
        if (Lower(result_.columns[c]) != wanted)
            continue;
        if (result_.rows.empty())
            return "";
        // Past the last row the last row stays current.
        const auto& row = result_.rows[std::min(position_, result_.rows.size() - 1)];
        return row[c].value_or("");
    }
    throw DatabaseError("Field '" + name + "' not found.");
}

bool DatabaseQuery::HasField(const std::string& name) const {
    const std::string wanted = Lower(name);
    for (const std::string& column : result_.columns)
        if (Lower(column) == wanted)
            return active_;
    return false;
}

} // namespace ops
