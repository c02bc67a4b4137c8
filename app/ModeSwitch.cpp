// Restore mode and backup mode, and the sign-in that the switch into backup mode makes.

#include "app/Unit1.h"
#include "ops/ConnectionString.h"
#include "ui/Controls.h"
#include "ui/Dialogs.h"
#include "ui/InputHold.h"

#include <QColor>

int TForm1::ConnectToServer(const QString& User, const QString& Parola, const QString& Server) {
    const std::string connectionString =
        ops::SqlLoginConnectionString(User.toStdString(), Parola.toStdString(), Server.toStdString());
    ADOConnection.Close();
    // SQL Server 2005 always encrypts the login: with "2005" chosen, none leaves without TLS.
    ADOConnection.SetEncryptionRequired(RadioGroup1->ItemIndex() == 1);
    ADOConnection.SetConnectionString(connectionString);
    try {
        ADOConnection.Open();
    } catch (const ops::CallAbandoned&) {
        // The window is closing: the switch ends here, with nothing to say.
        throw;
    } catch (...) {
        // Whatever the reason, the switch says only that the parameters are wrong.
        return -1;
    }
    return 0;
}

void TForm1::cbBackUpClick(QObject*) {
    if (cbBackUp->isChecked()) {
        // As in a run: nothing typed or clicked while the switch signs in and reads
        // the list acts on the window before it has ended.
        ui::InputHold hold = HoldRunInput();
        if (ConnectToServer(edtUser->text(), edtParola->text(), edtServer->text()) == -1) {
            ui::ShowPacedMessage(QStringLiteral("Parametrii de conectare sunt incorecti."));
            // The change of state runs this handler again, which puts the window back into restore mode.
            cbBackUp->setChecked(false);
            return;
        }
        cbZip->setEnabled(true);
        sbShrink->setEnabled(true);
        sbDelete->setEnabled(true);
        sbBackUp->show();
        sbRestore->hide();
        ComboBox1->clear();
        ui::SetComboBoxStyle(ComboBox1, ui::ComboStyle::csDropDownList);
        // What was typed was meant for the editable box; in the list it would pick a name.
        hold.DropHeld(ComboBox1);
        sbCaleBD->setEnabled(false);
        edtCaleBD->setEnabled(false);
        ui::SetControlColor(edtCaleBD, QColor(238, 238, 238));

        ADOQuery.Close();
        ADOQuery.SetSQL("SELECT * FROM sysdatabases");
        ADOQuery.Open();
        while (!ADOQuery.Eof()) {
            ComboBox1->addItem(QString::fromStdString(ADOQuery.FieldAsString("Name")));
            // A pick-only box selects the first name added to it; the user picks one instead.
            ComboBox1->setCurrentIndex(-1);
            ADOQuery.Next();
        }
        ADOQuery.Close();
    } else {
        cbZip->setEnabled(false);
        sbShrink->setEnabled(false);
        sbDelete->setEnabled(false);
        sbBackUp->hide();
        sbRestore->show();
        sbCaleBD->setEnabled(true);
        edtCaleBD->setEnabled(true);
        ui::SetControlColor(edtCaleBD, ui::clWindow());
        ui::SetComboBoxItems(ComboBox1, ui::TextToLines(KnownDatabases));
        ui::SetComboBoxStyle(ComboBox1, ui::ComboStyle::csDropDown);
    }
}
