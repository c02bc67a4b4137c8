// Which server the emulator plays, and what a connection carries into the statement engine.
#pragma once

#include <string>

namespace sqlemu {

enum class ServerVersion { V2000, V2005, V2012 };

// What a login may do: sysadmin everything, dbcreator create/restore/drop, public neither.
enum class Role { Sysadmin, Dbcreator, Public };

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
};

} // namespace sqlemu
