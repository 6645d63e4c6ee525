#!/usr/bin/env bash
# Runs inside the build root while the dev script makes it: the public headers of
# the FFmpeg 8 runtime libraries installed there beside FFmpeg 9, from their own
# Debian source, and a pkg-config folder naming those headers and the .so.62 files.
# The module and the C++ tests of the FFmpeg 8 leg build against that folder; the
# ffmpeg and ffprobe tools stay FFmpeg 9's.
set -euo pipefail
prefix=/opt/ffmpeg8
libs="avformat avcodec avfilter swscale swresample avutil"
multiarch=$(gcc -print-multiarch)
# The source of exactly the libraries that are installed, whatever sid's current
# ffmpeg source is.
version=$(dpkg-query -W -f='${source:Version}' libavcodec62)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get source -q -o APT::Sandbox::User=root --only-source "ffmpeg=$version" >/dev/null
cd ffmpeg-*/
# configure only makes avconfig.h, ffversion.h and the .pc files here: nothing is
# compiled, so everything it would probe for is left out.
./configure --prefix="$prefix" --libdir="$prefix/lib" --incdir="$prefix/include" \
    --enable-shared --disable-static --disable-autodetect --disable-x86asm \
    --disable-programs --disable-doc >/dev/null
make -s install-headers >/dev/null
for lib in $libs; do
    major=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion "lib$lib" | cut -d. -f1)
    so=/usr/lib/$multiarch/lib$lib.so.$major
    [ -e "$so" ] || { echo "ffmpeg8-headers.sh: $so is missing" >&2; exit 1; }
    ln -sf "$so" "$prefix/lib/lib$lib.so"
done
