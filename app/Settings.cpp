// Start-up from backup.ini, and save settings.

#include "app/SettingsFile.h"
#include "app/SettingsLocation.h"
#include "app/Unit1.h"
#include "ui/Application.h"

namespace {

// Blanks and control characters (everything up to the space) go from both ends.
QString trimBlanksAndControls(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= u' ')
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= u' ')
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

QStringList DefaultSettingsLines() {
    return {
        QStringLiteral("CaleFisiereBD=D:\\MSSQL\\DATA\\"),
        QStringLiteral("CaleFisierBak=D:\\KIT\\BAZE DE DATE\\"),
        QStringLiteral(
            "Databases=Contabilitate,Salarii,Stocuri,Facturare,Gestiune,Personal,Clienti,Furnizori,"
            "Productie,MijloaceFixe,Trezorerie,Arhiva"),
        QStringLiteral("Backup=0"),
        QStringLiteral("Zip=0"),
        QStringLiteral("TipServer=2000"),
    };
}

void TForm1::FormCreate(QObject*) {
    Panel1->setText(QString());
    Label2->setText(QString());

    SettingsPath = SettingsFilePath();
    Settings = SettingsLines();
    if (SettingsFileExists(SettingsPath)) {
        ReadSettingsFile(SettingsPath, Settings);
    } else {
        Settings = SettingsLines(DefaultSettingsLines());
        WriteSettingsFile(SettingsPath, Settings);
    }

    RadioGroup1->SetItemIndex(0);
    if (trimBlanksAndControls(Settings.value(QStringLiteral("TipServer"))) == QLatin1String("2005"))
        RadioGroup1->SetItemIndex(1);

    edtServer->setText(Settings.value(QStringLiteral("Server")));
    edtUser->setText(QString());
    edtParola->setText(QString());
    edtCaleBD->setText(Settings.value(QStringLiteral("CaleFisiereBD")));
    edtCaleBak->setText(Settings.value(QStringLiteral("CaleFisierBak")));

    KnownDatabases = Settings.value(QStringLiteral("DataBases"));
    KnownDatabases.replace(u',', QStringLiteral("\r\n"));

    const QString backup = Settings.value(QStringLiteral("Backup"));
    const QString zip = Settings.value(QStringLiteral("Zip"));
    if (zip == QLatin1String("1"))
        cbZip->setChecked(true);
    // A change of state runs cbBackUpClick, so ticking signs in right here.
    cbBackUp->setChecked(backup == QLatin1String("1"));

    // In backup mode the combo box keeps the server's list that the sign-in loaded:
    // the operations of that mode pick their database from it.
    if (!cbBackUp->isChecked())
        ui::SetComboBoxItems(ComboBox1, ui::TextToLines(KnownDatabases));
}

void TForm1::SaveSettings() {
    Settings.setValue(QStringLiteral("CaleFisiereBD"), edtCaleBD->text());
    Settings.setValue(QStringLiteral("CaleFisierBak"), edtCaleBak->text());
    QString list = KnownDatabases;
    list.replace(QStringLiteral("\r\n"), QStringLiteral(","));
    Settings.setValue(QStringLiteral("DataBases"), list);
    WriteSettingsFile(SettingsPath, Settings);
}
