#include "tests/emulator/support/TdsClient.h"

#include <sybdb.h>

#include <algorithm>
#include <mutex>

namespace sqlemu::testing {

namespace {

// db-lib's handlers are process-wide; each thread collects into what it is running.
struct Collector {
    std::vector<ServerMessage> messages;
    std::vector<ClientError> errors;
};
thread_local Collector* current = nullptr;

struct Collecting {
    explicit Collecting(Collector& c) : previous(current) { current = &c; }
    ~Collecting() { current = previous; }
    Collector* previous;
};

int onError(DBPROCESS*, int severity, int dberr, int, char* dberrstr, char*) {
    if (current) {
        current->errors.push_back(ClientError{dberr, severity, dberrstr ? dberrstr : ""});
    }
    return INT_CANCEL;
}

int onMessage(DBPROCESS*, DBINT msgno, int msgstate, int severity, char* msgtext, char* srvname,
              char* procname, int line) {
    if (current) {
        current->messages.push_back(ServerMessage{static_cast<int>(msgno), msgstate, severity,
                                                  msgtext ? msgtext : "", srvname ? srvname : "",
                                                  procname ? procname : "", line});
    }
    return 0;
}

void initialiseDbLib() {
    static std::once_flag once;
    std::call_once(once, [] {
        dbinit();
        dberrhandle(onError);
        dbmsghandle(onMessage);
        // A hung test fails instead of waiting for ever.
        dbsettime(120);
    });
}

BYTE versionCode(const std::string& v) {
    if (v == "7.0") {
        return DBVERSION_70;
    }
    if (v == "7.1") {
        return DBVERSION_71;
    }
    if (v == "7.2") {
        return DBVERSION_72;
    }
    if (v == "7.3") {
        return DBVERSION_73;
    }
    if (v == "7.4") {
        return DBVERSION_74;
    }
    return DBVERSION_UNKNOWN;
}

std::optional<std::string> columnText(DBPROCESS* dbproc, int col) {
    BYTE* data = dbdata(dbproc, col);
    DBINT length = dbdatlen(dbproc, col);
    if (!data && length == 0) {
        return std::nullopt;
    }
    int type = dbcoltype(dbproc, col);
    if (type == SYBCHAR || type == SYBVARCHAR || type == SYBTEXT) {
        return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    std::vector<BYTE> buffer(static_cast<size_t>(length) * 2 + 256);
    DBINT n =
        dbconvert(dbproc, type, data, length, SYBCHAR, buffer.data(), static_cast<DBINT>(buffer.size()));
    if (n < 0) {
        return std::string("<unconvertible>");
    }
    std::string s(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) {
        s.pop_back();
    }
    return s;
}

} // namespace

std::vector<int> BatchResult::numbers() const {
    std::vector<int> n;
    for (const auto& m : messages) {
        n.push_back(m.number);
    }
    return n;
}

bool BatchResult::hasMessage(int number) const {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const ServerMessage& m) { return m.number == number; });
}

TdsClient::TdsClient(const LoginOptions& options) {
    initialiseDbLib();
    Collector collected;
    Collecting scope(collected);
    LOGINREC* login = dblogin();
    DBSETLUSER(login, options.user.c_str());
    DBSETLPWD(login, options.password.c_str());
    DBSETLAPP(login, options.appName.c_str());
    DBSETLCHARSET(login, "UTF-8");
    if (!options.database.empty()) {
        DBSETLDBNAME(login, options.database.c_str());
    }
    if (!options.tdsVersion.empty()) {
        dbsetlversion(login, versionCode(options.tdsVersion));
    }
    if (options.packetSize > 0) {
        DBSETLPACKET(login, options.packetSize);
    }
    dbsetlogintime(options.loginTimeoutSeconds);
    std::string server = options.host + ":" + std::to_string(options.port);
    dbproc_ = dbopen(login, server.c_str());
    dbloginfree(login);
    if (!dbproc_) {
        LoginFailed failure;
        failure.messages = collected.messages;
        failure.errors = collected.errors;
        failure.what_ = "login to " + server + " failed";
        for (const auto& m : collected.messages) {
            failure.what_ += "; " + std::to_string(m.number) + ": " + m.text;
        }
        for (const auto& e : collected.errors) {
            failure.what_ += "; db-lib " + std::to_string(e.number) + ": " + e.text;
        }
        throw failure;
    }
    loginMessages_ = collected.messages;
}

TdsClient::~TdsClient() {
    if (dbproc_) {
        Collector ignored;
        Collecting scope(ignored);
        dbclose(dbproc_);
    }
}

BatchResult TdsClient::run(const std::string& sql) {
    BatchResult result;
    Collector collected;
    Collecting scope(collected);
    auto finish = [&] {
        result.messages = collected.messages;
        result.errors = collected.errors;
        result.connectionDead = DBDEAD(dbproc_);
        return result;
    };
    if (DBDEAD(dbproc_) || dbcmd(dbproc_, sql.c_str()) == FAIL) {
        result.ok = false;
        return finish();
    }
    if (dbsqlexec(dbproc_) == FAIL) {
        result.ok = false;
        if (DBDEAD(dbproc_)) {
            return finish();
        }
    }
    for (int guard = 0; guard < 10000; ++guard) {
        RETCODE rc = dbresults(dbproc_);
        if (rc == NO_MORE_RESULTS) {
            break;
        }
        if (rc == FAIL) {
            result.ok = false;
            if (DBDEAD(dbproc_)) {
                break;
            }
            continue;
        }
        int columns = dbnumcols(dbproc_);
        if (columns > 0) {
            ResultSet set;
            for (int c = 1; c <= columns; ++c) {
                set.columns.emplace_back(dbcolname(dbproc_, c));
                set.types.push_back(dbcoltype(dbproc_, c));
            }
            for (;;) {
                STATUS row = dbnextrow(dbproc_);
                if (row == NO_MORE_ROWS || row == FAIL || row == BUF_FULL) {
                    break;
                }
                std::vector<std::optional<std::string>> values;
                for (int c = 1; c <= columns; ++c) {
                    values.push_back(columnText(dbproc_, c));
                }
                set.rows.push_back(std::move(values));
            }
            set.count = dbcount(dbproc_);
            result.resultSets.push_back(std::move(set));
        }
        if (dbhasretstat(dbproc_)) {
            result.returnStatuses.push_back(dbretstatus(dbproc_));
        }
        result.lastCount = dbcount(dbproc_);
    }
    return finish();
}

void TdsClient::send(const std::string& sql) {
    Collector ignored;
    Collecting scope(ignored);
    dbcmd(dbproc_, sql.c_str());
    dbsqlsend(dbproc_);
}

bool TdsClient::cancel() {
    Collector ignored;
    Collecting scope(ignored);
    return dbcancel(dbproc_) == SUCCEED && !DBDEAD(dbproc_);
}

int TdsClient::tdsVersion() const {
    return dbtds(dbproc_);
}

int TdsClient::spid() const {
    return dbspid(dbproc_);
}

std::string TdsClient::currentDatabase() const {
    const char* name = dbname(dbproc_);
    return name ? name : "";
}

bool canLogIn(const LoginOptions& options) {
    try {
        TdsClient client(options);
        return true;
    } catch (const LoginFailed&) {
        return false;
    }
}

} // namespace sqlemu::testing
