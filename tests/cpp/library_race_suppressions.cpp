// Under ThreadSanitizer the unit tests would fail on races it reports inside the
// libraries, which are not built with it: the checker sees only their calls into
// the C library (memcpy, memset, free, locks), not the atomics by which their
// threads order their work. That covers the threads of libx264 and the H.264
// decoder's frame threads, which hand pictures to the rendition thread through
// libavutil's reference-counted buffers. What our own code reads and writes is
// still checked, so a race between rendition workers or with the driver still
// fails. Without the sanitizer nothing calls this.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libx264.so\n"
           "called_from_lib:libavcodec.so\n"
           "called_from_lib:libavutil.so\n";
}
