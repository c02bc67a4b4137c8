// main() of the window tests: GoogleTest inside a QApplication on Qt's offscreen
// platform, so that no display is needed.

#include "tests/support/QtSettingsOfItsOwn.h"

#include <QApplication>
#include <cstring>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (ctest's discovery) needs no application object.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return RUN_ALL_TESTS();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The program shows the system's own texts (strerror's reasons) in the user's
    // language, which QApplication takes from the environment; the tests compare
    // them in one fixed locale, whatever the machine's.
    qputenv("LC_ALL", "C.UTF-8");
    qunsetenv("LANGUAGE");
    QApplication application(argc, argv);
    const QtSettingsOfItsOwn settings;
    return RUN_ALL_TESTS();
}
