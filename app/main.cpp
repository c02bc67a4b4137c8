#include "app/SettingsLocation.h"
#include "app/Unit1.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
#if VELKORA_PACKAGED
    SetSettingsPlace(SettingsPlace::UserConfigFolder);
#endif
    TForm1 form;
    form.show();
    return application.exec();
}
