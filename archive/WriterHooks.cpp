#include "archive/WriterHooks.h"

ziparchive::WriterHooks& ziparchive::Hooks() {
    static WriterHooks hooks;
    return hooks;
}
