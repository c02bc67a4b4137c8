// Drop database: after two questions, each built afresh from the name in the box.

#include "app/Unit1.h"
#include "app/operations/OperationFrame.h"
#include "ops/SqlText.h"
#include "ui/Application.h"
#include "ui/Dialogs.h"

void TForm1::sbDeleteClick(QObject*) {
    operations::OperationSteps steps;
    steps.activity = sbDelete->text();
    steps.body = [this](operations::OperationRun& run) {
        run.NameCheck();
        ui::ProcessMessages();
        // The name as the characters it holds: no bidirectional override or
        // line break can make the question show another name than the one dropped.
        const auto question = [this] {
            return QStringLiteral("Baza de date ") +
                   ui::WithInvisibleCharactersEscaped(ComboBox1->currentText()) +
                   QStringLiteral(" va fi stearsa definitiv!\r\nDoriti sa continuati?");
        };
        // Asked twice, with no pacing between the two. The second comes up where the
        // first was: the double-click or the doubled Enter that answered the first
        // must not answer it too.
        run.Confirm(question());
        run.Confirm(question(), ui::YesAccepted::AfterDoubleClickInterval);
        ui::ProcessMessages();
        run.Guarded({QStringLiteral("DROP DATABASE ") + ops::SqlIdentifier(ComboBox1->currentText())});
    };
    steps.afterSave = [this] {
        // The name as the characters it holds, and the blank before "!": the text users know.
        ui::ShowPacedMessage(QStringLiteral("Baza de date ") +
                             ui::WithInvisibleCharactersEscaped(ComboBox1->currentText()) +
                             QStringLiteral(" a fost stearsa !"));
    };
    operations::RunOperation(*this, steps);
}
