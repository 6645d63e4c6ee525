"""What a run of tools/test.sh did, from the JUnit reports its pytest parts leave in
REPORTS/<leg>/<part>.xml: the tests each leg passed, skipped, expected to fail and
failed, and the ten slowest tests of the run (setup, call and teardown together,
so that a shared fixture counts against the test that made it).
With --record FILE, instead: each test's seconds are merged into the JSON file that
the suite's conftest orders the next leg's tests by, the longest first."""

import fcntl
import json
import re
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

SLOWEST = 10


def outcome(case):
    for child in case:
        if child.tag in ("failure", "error"):
            return "failed"
        if child.tag == "skipped":
            return "xfailed" if child.get("type") == "pytest.xfail" else "skipped"
    return "passed"


def test_name(case):
    # pytest-xdist adds "@group" to the id of a test it keeps with others.
    name = re.sub(r"@[^\[\]@]*$", "", case.get("name", ""))
    module = case.get("classname", "").replace(".", "/")
    return f"{module}.py::{name}" if module else name


def record(reports, path):
    path = Path(path)
    # Two legs' parts may end at once: each merges into what the other wrote.
    with open(path.with_name(f".{path.name}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            took = json.loads(path.read_text())
        except (OSError, ValueError):
            took = {}
        for report in Path(reports).glob("**/*.xml"):
            for case in ElementTree.parse(report).iter("testcase"):
                took[test_name(case)] = round(float(case.get("time", 0)), 2)
        part = path.with_name(f".{path.name}.part")
        part.write_text(json.dumps(took, indent=0, sort_keys=True))
        part.replace(path)


def main(reports):
    legs, times = {}, []
    for report in sorted(Path(reports).glob("*/*.xml")):
        leg = report.parent.name
        counts = legs.setdefault(leg, {})
        for case in ElementTree.parse(report).iter("testcase"):
            result = outcome(case)
            counts[result] = counts.get(result, 0) + 1
            times.append((float(case.get("time", 0)), leg, report.stem, test_name(case)))
    for leg, counts in legs.items():
        said = ", ".join(f"{counts[k]} {k}" for k in ("passed", "failed", "skipped", "xfailed")
                         if counts.get(k))
        print(f"test_report: {leg}: {said or 'no tests'}")
    if times:
        print(f"test_report: the {min(SLOWEST, len(times))} slowest tests of the run:")
        for seconds, leg, part, name in sorted(times, reverse=True)[:SLOWEST]:
            print(f"  {seconds:7.1f} s  {leg:9} {part:8} {name}")


if __name__ == "__main__":
    if sys.argv[1] == "--record":
        record(sys.argv[2], sys.argv[3])
    else:
        main(sys.argv[1])
