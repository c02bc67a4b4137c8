#include "app/SettingsLocation.h"
#include "app/Unit1.h"

#include <QApplication>

#include <csignal>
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

// Under a file-size limit a write past it would kill the program, leaving half a
// temporary file; ignored, the write fails with EFBIG and is reported as any failed save.
void keepWritesFromKilling() {
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace

int main(int argc, char** argv) {
    keepMemoryPrivate();
    keepWritesFromKilling();
    QApplication application(argc, argv);
#if VELKORA_PACKAGED
    SetSettingsPlace(SettingsPlace::UserConfigFolder);
#endif
    TForm1 form;
    form.show();
    return application.exec();
}
