// What every failure of the database connection raises, apart from the connection
// itself, so that what it stands on (the Kerberos ticket's check) can raise it too.
#pragma once

#include <stdexcept>
#include <string>

namespace ops {

// what() is the text the user is shown. An error the server sent also carries
// its message number, severity and state; a client-side one has number 0.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& text) : std::runtime_error(text) {}
    DatabaseError(const std::string& text, int number, int severity, int state)
        : std::runtime_error(text), number_(number), severity_(severity), state_(state), fromServer_(true) {}

    bool FromServer() const { return fromServer_; }
    int Number() const { return number_; }
    int Severity() const { return severity_; }
    int State() const { return state_; }

private:
    int number_ = 0;
    int severity_ = 0;
    int state_ = 0;
    bool fromServer_ = false;
};

// A sign-in, or a statement that only reads, given up on while it waited for the
// server (GiveUp), and every call after it: nothing more is sent. The program is
// closing, so nobody is told.
class CallAbandoned : public DatabaseError {
public:
    CallAbandoned() : DatabaseError("The call was given up.") {}
};

} // namespace ops
