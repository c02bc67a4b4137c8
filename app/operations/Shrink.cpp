#include "app/Unit1.h"
#include "app/operations/OperationFrame.h"
#include "ops/SqlText.h"

void TForm1::sbShrinkClick(QObject*) {
    operations::OperationSteps steps;
    steps.activity = sbShrink->text();
    steps.body = [this](operations::OperationRun& run) {
        run.NameCheck();
        run.Guarded({"DBCC SHRINKDATABASE (" + ops::SqlIdentifier(ComboBox1->currentText()) + ", 10)"});
    };
    steps.afterSave = [] { ui::ShowPacedMessage(QStringLiteral("Shrink-ul a fost realizat cu succes.")); };
    operations::RunOperation(*this, steps);
}
