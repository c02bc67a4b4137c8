// The two "..." buttons: pick the data folder and the backup file.

#include "app/BrowseForFolderU.h"
#include "app/Unit1.h"

namespace {

// Everything up to and including the last separator or a drive's colon. Not
// FolderPart (ops/ServerPaths.h), which splits a backup's name for its archive at
// any ":": the open dialog starts in a folder, and only a drive's colon ends one
// ("/srv/a:b.bak" starts in "/srv/").
QString folderPart(const QString& path) {
    qsizetype end = -1;
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        if (path.at(i) == u'\\' || path.at(i) == u'/') {
            end = i;
            break;
        }
    }
    if (end < 0 && path.size() >= 2 && path.at(1) == u':' && path.at(0).isLetter())
        end = 1;
    return path.left(end + 1);
}

} // namespace

void TForm1::sbCaleBDClick(QObject*) {
    const QString folder =
        BrowseForFolder(QStringLiteral("Alege calea spre fisierele Bazei de date"), edtCaleBD->text());
    if (!folder.isEmpty())
        edtCaleBD->setText(folder);
}

void TForm1::sbCaleBakClick(QObject*) {
    od->InitialDir = folderPart(edtCaleBak->text());
    if (od->Execute())
        edtCaleBak->setText(od->FileName);
}
