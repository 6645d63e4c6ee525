# Sourced: the environment in which Python runs the sanitizer build of the module.
# The interpreter itself is not instrumented, so the runtimes go in first. Leaks
# are left to the native tests: CPython keeps its objects alive at exit, which a
# leak checker would blame on whatever made them.
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
