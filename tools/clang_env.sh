# Sourced: the toolchain of the clang leg, set as a user on Android sets it for
# `pip install .` (clang and LLVM's libc++ 19); the tests that compile a helper of
# their own take it too, so the helper's C++ runtime is the module's.
export CC=clang-19 CXX=clang++-19
export CXXFLAGS=-stdlib=libc++ LDFLAGS=-stdlib=libc++
