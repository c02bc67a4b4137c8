#include "app/SettingsLocation.h"

#include "app/Edition.h"
#include "ui/Application.h"

#include <QDir>
#include <QStandardPaths>

namespace {

SettingsPlace settingsPlace = SettingsPlace::ExecutableFolder;

} // namespace

void SetSettingsPlace(SettingsPlace place) {
    settingsPlace = place;
}

QString SettingsFilePath() {
    if (settingsPlace == SettingsPlace::ExecutableFolder)
        return ui::ExecutableFolder() + QStringLiteral("/backup.ini");
    // The platform's rule: $XDG_CONFIG_HOME, or ~/.config when it is unset or empty.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u'/' +
                           QLatin1String(edition::kSettingsFolderName);
    QDir().mkpath(folder);
    return folder + QStringLiteral("/backup.ini");
}
