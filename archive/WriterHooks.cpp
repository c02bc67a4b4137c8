#include "archive/WriterHooks.h"

archive::WriterHooks& archive::Hooks() {
    static WriterHooks hooks;
    return hooks;
}
