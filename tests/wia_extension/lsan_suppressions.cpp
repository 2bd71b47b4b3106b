// Fontconfig keeps a few blocks of Qt's font database until the process ends, out of our reach;
// LeakSanitizer asks the program for its suppressions through this hook.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
