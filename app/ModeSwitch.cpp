// Restore mode and backup mode, and the sign-in that the switch into backup mode makes.

#include "app/Unit1.h"
#include "ops/ConnectionString.h"
#include "ui/Controls.h"
#include "ui/Dialogs.h"
#include "ui/InputHold.h"

#include <QColor>

bool TForm1::Is2005Chosen() const {
    return RadioGroup1->ItemIndex() == 1;
}

int TForm1::ConnectToServer(const QString& User, const QString& Parola, const QString& Server,
                            SignInFallback fallback) {
    const std::string server = Server.toStdString();
    ADOConnection.Close();
    // SQL Server 2005 always encrypts the login: with "2005" chosen, none leaves without TLS,
    // the Windows account's included.
    ADOConnection.SetEncryptionRequired(Is2005Chosen());
    ADOConnection.SetConnectionString(
        ops::SqlLoginConnectionString(User.toStdString(), Parola.toStdString(), server));
    // Whatever the reason a sign-in fails, the caller says only that it did; but a window
    // that is closing ends the caller at once, with no second sign-in and nothing to say.
    const auto open = [this] {
        try {
            ADOConnection.Open();
        } catch (const ops::CallAbandoned&) {
            throw;
        } catch (...) {
            return false;
        }
        return true;
    };
    if (open())
        return 0;
    if (fallback == SignInFallback::None)
        return -1;
    ADOConnection.Close();
    ADOConnection.SetConnectionString(ops::WindowsSignInConnectionString(server));
    return open() ? 0 : -1;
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
        // Every database the server has, master and the other system ones too: the list is
        // the server's, and sysdatabases answers on 2000 as on every later version.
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
