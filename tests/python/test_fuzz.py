"""Hostile input: a short mutation fuzz run, and every input that an earlier run
found failing, replayed as it was found (./dev fuzz makes the long runs)."""

import os

import pytest

from conftest import write_key_info
from fuzz_hls_encoder import KEPT, TIME_LIMIT, fuzz, kept_case
from hostile_call import call_in_child

pytestmark = pytest.mark.end_to_end

# The same seeds every run, so that the suite does not fail by chance on a fault
# that was there all along; ./dev fuzz tries fresh ones.
SHORT_RUN = 40


def test_a_short_fuzz_run_finds_nothing(tmp_path):
    jobs = min(4, len(os.sched_getaffinity(0)))
    summary = fuzz(SHORT_RUN, first_seed=0, jobs=jobs, work=tmp_path, keep=tmp_path / "kept")
    if summary.failures:
        seed = summary.failures[0].case.seed
        pytest.fail(f"{summary.report()}\n`./dev fuzz --first-seed {seed} --count 1` keeps the "
                    f"first in tests/fuzz_regressions for the replay below", pytrace=False)


@pytest.mark.parametrize("kept", sorted(KEPT.iterdir()), ids=lambda path: path.name)
def test_a_kept_input_completes_or_raises_a_documented_error(tmp_path, kept):
    folder = tmp_path / "out"
    folder.mkdir()
    verdict = call_in_child(kept, folder, write_key_info(tmp_path)[0], kept_case(kept),
                            TIME_LIMIT)
    if verdict.failed:
        pytest.fail(f"{verdict.failure}: {verdict.outcome}\n{verdict.detail}", pytrace=False)
