#include "app/BrowseForFolderU.h"

#include "app/Unit1.h"
#include "ops/ServerPaths.h"
#include "ui/Dialogs.h"

namespace {

// The initial folder of the browse in progress; one browse at a time, since the
// browser is modal on the one user-interface thread.
QString browseInitialFolder;

bool isRoot(const QString& path) {
    if (path == QLatin1String("/") || path == QLatin1String("\\"))
        return true;
    return path.size() == 3 && path.at(0).isLetter() && path.at(1) == u':' &&
           (path.at(2) == u'\\' || path.at(2) == u'/');
}

// The folder the browser opens with selected: the initial folder without its
// trailing separators, as the shell selects "D:\MSSQL\DATA\". A text that
// names a place on the server's machine cannot be shown here, so the browser
// opens as it does for an empty one, with nothing selected.
QString folderToSelect(const QString& initialFolder) {
    if (ops::IsServerMachinePath(initialFolder))
        return QString();
    QString folder = initialFolder;
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    return folder;
}

} // namespace

QString BrowseForFolder(const QString& Title, const QString& InitialFolder) {
    browseInitialFolder = InitialFolder;
    const std::optional<QString> chosen =
        ui::Dialogs().browseForFolder(Form1, Title, folderToSelect(browseInitialFolder));
    if (!chosen)
        return QString();
    QString path = *chosen;
    while (path.size() > 1 && !isRoot(path) && (path.endsWith(u'/') || path.endsWith(u'\\')))
        path.chop(1);
    return path;
}
