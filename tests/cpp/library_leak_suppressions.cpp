// Under the leak checker the unit tests would fail on two leaks inside the
// libraries themselves, on failure paths the tests take on purpose: libx264 keeps
// what it parsed when x264_encoder_open refuses its settings, and the hls muxer
// keeps the buffer of its inner MPEG-TS writer when its header cannot be written
// (a key-info file that cannot be read). Neither is ours to free, and each is
// matched by the library call it comes from, so a leak of our own still fails.
// Without the sanitizers nothing calls these.

// Libraries built without frame pointers cut the fast unwinder's stacks short of
// the calls the suppressions name.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:x264_encoder_open\n"
           "leak:avio_open_dyn_buf\n";
}
