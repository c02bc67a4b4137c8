#include "archive/WriterHooks.h"

archive::WriterHooks& archive::Hooks() {
    static WriterHooks hooks;
    return hooks;
}

void archive::Reach(Stage stage) {
    if (const auto& hook = Hooks().stage)
        hook(stage);
}
