"""A worker thread that cannot be started ends the call cleanly: the workers
already running are waited for, and the caller gets RuntimeError, not a crash."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import lumarin
from conftest import make_clip

NOBODY = 65534

# The thread limit counts every process of the user it binds.
pytestmark = pytest.mark.alone


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the call as another user")
def test_a_thread_that_cannot_start_raises_runtime_error_after_joining_the_others():
    # The thread limit binds only users without privileges, so the call runs as
    # nobody, allowed its main thread and one worker: the second worker cannot start
    # while the first still runs, and an unjoined thread would abort the process.
    folder = Path(tempfile.mkdtemp())
    try:
        folder.chmod(0o777)
        clip = make_clip(folder / "clip.mp4", size="160x90", seconds=1)
        # nobody may not be able to read the checkout the module was built in.
        shutil.copy(lumarin.__file__, folder)
        environment = dict(os.environ, PYTHONPATH=str(folder))
        script = textwrap.dedent(f"""
            import lumarin
            try:
                lumarin.hls_encoder({str(clip)!r}, {str(folder / 'master.m3u8')!r},
                                    ["360p", "480p"], [])
            except RuntimeError as error:
                print(type(error).__name__, error)
        """)

        def as_nobody_with_two_threads():
            import resource
            resource.setrlimit(resource.RLIMIT_NPROC, (2, 2))
            os.setgid(NOBODY)
            os.setuid(NOBODY)

        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                preexec_fn=as_nobody_with_two_threads, env=environment,
                                timeout=120)
        assert result.returncode == 0, result.stderr
        assert result.stdout.startswith("RuntimeError thread constructor failed: "), result.stdout
        assert not (folder / "master.m3u8").exists()
    finally:
        subprocess.run(["rm", "-rf", str(folder)], check=True)
