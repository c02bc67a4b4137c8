#include "app/Unit1.h"
#include "ops/OperationFrame.h"
#include "ops/SqlText.h"

void TForm1::sbShrinkClick(QObject*) {
    ops::OperationSteps steps;
    steps.activity = sbShrink->text();
    steps.body = [this](ops::OperationRun& run) {
        run.NameCheck();
        run.Guarded({"DBCC SHRINKDATABASE (" + ops::SqlIdentifier(ComboBox1->currentText()) + ", 10)"});
    };
    steps.afterSave = [] { ui::ShowPacedMessage(QStringLiteral("Shrink-ul a fost realizat cu succes.")); };
    ops::RunOperation(*this, steps);
}
