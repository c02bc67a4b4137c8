// The plain edition's packaged program keeps backup.ini in a folder of its own.

#include "app/SettingsLocation.h"
#include "app/Unit1.h"
#include "tests/support/EnvironmentScope.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

namespace {

TEST(SettingsLocationLiteTest, ConfigurationFolderIsVelkoraLite) {
    TempFolder exe;
    TempFolder config;
    ScriptedDialogs dialogs;
    EnvironmentScope scope("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    SetSettingsPlace(SettingsPlace::UserConfigFolder);
    { auto f = CreateFormIn<TForm1>(exe.path()); }
    SetSettingsPlace(SettingsPlace::ExecutableFolder);
    EXPECT_TRUE(config.exists("velkora-lite/backup.ini"));
    EXPECT_EQ(config.entries(), QStringList{"velkora-lite"});
    EXPECT_EQ(exe.entries(), QStringList{});
}

} // namespace
