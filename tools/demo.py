"""Makes a real HLS ladder from a generated sample clip and shows what came out.

Everything lands in demo/: the clip, a fresh AES-128 key with its key-info file,
and the ladder in demo/ladder/ (master.m3u8 beside the four renditions).

With --serve it then serves the ladder on 127.0.0.1 with a small hls.js player page
until Ctrl-C (--port picks the port; 0 takes any free one)."""

import argparse
import secrets
import shutil
import subprocess
import sys
import time
from pathlib import Path

import lumarin
from ladder_server import address, make_server

DEMO = Path("demo")
SECONDS = 8
REPO = Path(__file__).resolve().parents[1]
PLAYER_PAGE = REPO / "tools" / "player.html"
# Installed by the dev script from env/js/package-lock.json.
HLS_JS = REPO / "build" / "js" / "node_modules" / "hls.js" / "dist" / "hls.min.js"


def make_sample_clip(path):
    # A moving test picture with a tone; the ffmpeg tool only makes the input.
    subprocess.run([
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-t", str(SECONDS), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-ac", "2", str(path),
    ], check=True)


def make_key_info(folder):
    key = folder / "enc.key"
    key.write_bytes(secrets.token_bytes(16))
    info = folder / "enc.keyinfo"
    # Line 1: the key's URI as players will fetch it, relative to the playlists.
    # Line 2: where the muxer reads the key. Line 3: the IV.
    info.write_text(f"enc.key\n{key.resolve()}\n{secrets.token_hex(16)}\n")
    return info


def serve(ladder, port):
    try:
        server = make_server(ladder, {"/": PLAYER_PAGE, "/hls.js": HLS_JS}, port)
    except OSError as error:
        sys.exit(f"cannot serve on 127.0.0.1:{port}: {error.strerror} (try --port 0)")
    with server:
        print(f"serving {ladder} with a player page at {address(server)}/  (Ctrl-C stops)",
              flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            print("\nstopped")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serve", action="store_true",
                        help="serve the ladder with a player page until Ctrl-C")
    parser.add_argument("--port", type=int, default=8000, help="port for --serve (default 8000)")
    args = parser.parse_args()
    if args.serve and not HLS_JS.is_file():
        sys.exit(f"no hls.js at {HLS_JS}: ./dev demo installs it with the host's npm")

    shutil.rmtree(DEMO, ignore_errors=True)
    ladder = DEMO / "ladder"
    ladder.mkdir(parents=True)
    clip = DEMO / "sample.mp4"
    make_sample_clip(clip)
    key_info = make_key_info(ladder)

    started = time.monotonic()
    lumarin.hls_encoder(str(clip), str(ladder / "master.m3u8"), key=str(key_info))
    took = time.monotonic() - started

    print(f"made a {SECONDS} s 1280x720 sample clip and its HLS ladder in {took:.1f} s:\n")
    for path in sorted(ladder.iterdir()):
        print(f"  {path}  ({path.stat().st_size} bytes)")
    print(f"\n{ladder / 'master.m3u8'}:\n")
    print((ladder / "master.m3u8").read_text())
    if args.serve:
        serve(ladder, args.port)


if __name__ == "__main__":
    sys.exit(main())
