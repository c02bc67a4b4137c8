// The Windows sign-in's credentials: the Kerberos ticket of the account that
// runs the program, as kinit gets it. FreeTDS cannot tell a missing ticket from
// a server that is not there, so the connection looks for the ticket first.
#pragma once

namespace ops {

// Throws DatabaseError with a plain reason (no ticket, or an expired one)
// unless the process holds a Kerberos ticket it can sign in with. Never asks
// for a password.
void RequireKerberosTicket();

} // namespace ops
