// The plain edition's caption while a statement runs, and after it.

#include "tests/app/LiveWindow.h"
#include "tests/support/WindowWithServer.h"

#include <chrono>

using namespace std::chrono_literals;

namespace {

class LiveWindowLite : public WindowWithServer {};

TEST_F(LiveWindowLite, TheCaptionTellsOfTheRunAndIsTheEditionsOwnAfterIt) {
    const QString caption = QStringLiteral("Velkora  -  V 1.1");
    createForm();
    intoBackupMode();
    pick("Sales");
    server->delayStatement("DBCC SHRINKDATABASE", 1200ms);
    Captions captions(form.get());
    dialogs.expectMessage("Shrink-ul a fost realizat cu succes.");

    form->sbShrink->click();

    EXPECT_EQ(captions.details(caption, "Shrink").value(0), "0:01");
    captions.expectOnly(caption, {"Shrink"});
    ASSERT_FALSE(captions.seen().isEmpty());
    EXPECT_EQ(captions.seen().back(), caption);
}

} // namespace
