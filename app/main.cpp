#include "app/SettingsLocation.h"
#include "app/Unit1.h"

#include <QApplication>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

// The password lives in this process's memory while it runs: no core file is
// written of it, and no debugger running as the same user may attach to read it.
void keepMemoryPrivate() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace

int main(int argc, char** argv) {
    keepMemoryPrivate();
    QApplication application(argc, argv);
#if VELKORA_PACKAGED
    SetSettingsPlace(SettingsPlace::UserConfigFolder);
#endif
    TForm1 form;
    form.show();
    return application.exec();
}
