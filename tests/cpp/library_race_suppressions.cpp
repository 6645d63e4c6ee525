// Under ThreadSanitizer the unit tests would fail on races it reports between the
// threads of libx264, which is not built with it: the checker sees only the
// library's calls into the C library (memset, locks), not how its threads order
// their work. A race in our own code, between rendition workers or with the
// driver, still fails. Without the sanitizer nothing calls this.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libx264.so\n";
}
