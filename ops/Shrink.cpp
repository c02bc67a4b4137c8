#include "app/Unit1.h"
#include "ops/OperationFrame.h"
#include "ops/SqlText.h"

void TForm1::sbShrinkClick(QObject*) {
    OperationSteps steps;
    steps.activity = sbShrink->text();
    steps.body = [this](OperationRun& run) {
        run.NameCheck();
        run.Guarded({"DBCC SHRINKDATABASE (" + SqlIdentifier(ComboBox1->currentText()) + ", 10)"});
    };
    steps.afterSave = [] { ui::ShowPacedMessage(QStringLiteral("Shrink-ul a fost realizat cu succes.")); };
    RunOperation(*this, steps);
}
