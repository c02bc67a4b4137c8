// Options the sanitizers read at start-up, built into every test program, so
// that they hold however the program is started (ctest, by hand, a debugger).
// Unused in a build without sanitizers.

extern "C" {

// Process-wide caches of libraries we do not own, freed only at exit or never.
const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n"
           "leak:libQt6Gui\n"
           "leak:libdbus\n";
}

const char* __asan_default_options() {
    return "detect_leaks=1";
}

const char* __ubsan_default_options() {
    return "print_stacktrace=1";
}
}
