#pragma once

// The archive writer's hooks for one scope: whatever a test sets in them is
// gone again at its end.
//
//   WriterHooksScope hooks;
//   hooks->refuseUnnamedFiles = true;

#include "archive/WriterHooks.h"

class WriterHooksScope {
public:
    WriterHooksScope() { archive::Hooks() = {}; }
    ~WriterHooksScope() { archive::Hooks() = {}; }
    WriterHooksScope(const WriterHooksScope&) = delete;
    WriterHooksScope& operator=(const WriterHooksScope&) = delete;
    archive::WriterHooks* operator->() const { return &archive::Hooks(); }
};
