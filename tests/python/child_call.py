"""One call of the module in a child process, for tests that change the process
itself (resource limits, a preloaded shim) or that a regression could hang."""

import json
import subprocess
import sys

CHILD = """
import json, sys
import lumarin
arguments = json.loads(sys.argv[1])
try:
    lumarin.hls_encoder(**arguments)
    print(json.dumps(None))
except Exception as error:
    print(json.dumps([type(error).__name__, str(error)]))
"""


def call_in_child(clip, master, info, resolution, bitrate=(), env=None, preexec_fn=None,
                  timeout=120):
    """None when the call returned, else (exception type name, message)."""
    arguments = {"input": str(clip), "output": str(master), "resolution": list(resolution),
                 "bitrate": list(bitrate), "key": str(info)}
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(arguments)],
                          capture_output=True, text=True, env=env, preexec_fn=preexec_fn,
                          timeout=timeout, check=False)
    assert done.returncode == 0, f"the child ended with {done.returncode}: {done.stderr}"
    outcome = json.loads(done.stdout)
    return tuple(outcome) if outcome else None
