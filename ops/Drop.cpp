// Drop database: after two questions, each built afresh from the name in the box.

#include "app/Unit1.h"
#include "ops/OperationFrame.h"
#include "ops/SqlText.h"
#include "ui/Application.h"

void TForm1::sbDeleteClick(QObject*) {
    OperationSteps steps;
    steps.activity = sbDelete->text();
    steps.body = [this](OperationRun& run) {
        run.NameCheck();
        ui::ProcessMessages();
        // Asked twice, with no pacing between the two.
        for (int question = 0; question < 2; ++question)
            run.Confirm(QStringLiteral("Baza de date ") + ComboBox1->currentText() +
                        QStringLiteral(" va fi stearsa definitiv!\r\nDoriti sa continuati?"));
        ui::ProcessMessages();
        run.Guarded({QStringLiteral("DROP DATABASE ") + SqlIdentifier(ComboBox1->currentText())});
    };
    steps.afterSave = [this] {
        ShowPacedMessage(QStringLiteral("Baza de date ") + ComboBox1->currentText() +
                         QStringLiteral(" a fost stearsa !"));
    };
    RunOperation(*this, steps);
}
