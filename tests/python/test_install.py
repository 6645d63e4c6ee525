"""`pip install .` into a fresh virtual environment gives a module that imports and works."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def test_pip_install_gives_a_working_module(tmp_path, landscape_clip):
    venv = tmp_path / "venv"
    # Debian's scikit-build-core and pybind11 serve as the build backend: no network here.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-build-isolation",
                    "--no-deps", "--no-index", str(REPO)], check=True, env=env, cwd=tmp_path)
    script = textwrap.dedent(f"""
        import lumarin, pathlib, sys
        assert pathlib.Path(lumarin.__file__).is_relative_to({str(venv)!r}), lumarin.__file__
        lumarin.hls_encoder({str(landscape_clip)!r}, "master.m3u8", resolution=["4k"])
        print(pathlib.Path("master.m3u8").read_text(), end="")
    """)
    result = subprocess.run([python, "-c", script], check=True, env=env, cwd=tmp_path,
                            capture_output=True, text=True)
    assert result.stdout == "#EXTM3U\n#EXT-X-VERSION:3\n"
