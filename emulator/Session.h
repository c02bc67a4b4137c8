// Which server the emulator plays, and what a connection carries into the statement engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace sqlemu {

// In the order of their release, so that "2012 and later" can be asked.
enum class ServerVersion { V2000, V2005, V2012, V2016, V2022 };

inline bool atLeast(ServerVersion version, ServerVersion release) {
    return static_cast<int>(version) >= static_cast<int>(release);
}

// "2000" ... "2022", as --version takes them; nothing for any other text.
std::optional<ServerVersion> serverVersionNamed(const std::string& year);

// What a login may do: sysadmin everything, dbcreator create/restore/drop, public neither.
enum class Role { Sysadmin, Dbcreator, Public };

// A statement prepared by sp_prepare or sp_prepexec, run again by sp_execute with its handle.
struct PreparedStatement {
    std::string declarations; // "@P1 int, @P2 nvarchar(10)"
    std::string text;
};

struct Session {
    std::string login;
    Role role = Role::Sysadmin;
    std::string database = "master";
    int spid = 51;
    // @@TRANCOUNT: user transactions opened by BEGIN TRAN or by the client's transaction manager
    // requests. Nothing is undone on rollback, but statements SQL Server refuses inside a
    // transaction are refused while it is above 0.
    int tranCount = 0;
    bool inUserTransaction() const { return tranCount > 0; }
    // @@TEXTSIZE, as SET TEXTSIZE leaves it.
    int64_t textSize = 4096;
    // @@ERROR and @@ROWCOUNT: what the last statement ended with.
    int32_t lastError = 0;
    int64_t lastRowCount = 0;
    // The connection's prepared statements, by handle.
    std::map<int32_t, PreparedStatement> prepared{};
    int32_t nextHandle = 1;
};

} // namespace sqlemu
