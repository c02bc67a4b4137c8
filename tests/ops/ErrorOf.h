#pragma once

// The DatabaseError a call raises, or a test failure when it raises none.
//
//   const DatabaseError e = ErrorOf([&] { connection.Open(); });

#include "ops/Connection.h"

#include <gtest/gtest.h>

template <typename F> ops::DatabaseError ErrorOf(F&& f) {
    try {
        f();
    } catch (const ops::DatabaseError& e) {
        return e;
    }
    ADD_FAILURE() << "no DatabaseError was raised";
    return ops::DatabaseError("");
}
