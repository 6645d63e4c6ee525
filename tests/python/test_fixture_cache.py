"""The fixture cache makes a recipe's file once, for every worker that asks at the same
time, and again whenever the recipe changes: its arguments, the bytes of a file it
names, or the tool's version."""

import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import fixture_cache


@pytest.fixture
def tool(tmp_path, monkeypatch):
    """A stand-in for the ffmpeg tool that logs each run and writes its arguments, and
    later the contents of every file they name, to its last one."""
    monkeypatch.setattr(fixture_cache, "CACHE", tmp_path / "cache")
    fixture_cache.tool_version.cache_clear()
    log = tmp_path / "runs"
    script = tmp_path / "tool"
    script.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        if [ "$1" = -version ]; then cat {tmp_path}/version; exit; fi
        echo run >> {log}
        for last; do :; done
        for arg; do [ "$arg" = "$last" ] || {{ echo "$arg"; [ -f "$arg" ] && cat "$arg"; }}; done > "$last"
    """))
    script.chmod(0o755)
    (tmp_path / "version").write_text("tool version 1\n")

    def runs():
        return len(log.read_text().splitlines()) if log.exists() else 0
    return script, runs


def test_a_recipe_is_made_once_and_again_when_any_part_of_it_changes(tool, tmp_path):
    script, runs = tool
    source = tmp_path / "source.txt"
    source.write_text("first")

    def make(name, *args):
        out = tmp_path / name
        fixture_cache.run_kept(str(script), ("-y",), (*args, str(out)))
        return out.read_text()

    made = make("a.mp4", "-i", str(source), "-t", "2")
    assert runs() == 1 and "first" in made
    # Another output path, the same recipe: a copy of the kept file.
    assert make("b.mp4", "-i", str(source), "-t", "2") == made and runs() == 1
    # Another name for the same bytes is the same recipe too.
    moved = tmp_path / "moved.txt"
    moved.write_text("first")
    make("c.mp4", "-i", str(moved), "-t", "2")
    assert runs() == 1
    for change in ("arguments", "input", "version", "suffix"):
        before = runs()
        if change == "arguments":
            make("d.mp4", "-i", str(source), "-t", "3")
        elif change == "input":
            source.write_text("second")
            assert "second" in make("e.mp4", "-i", str(source), "-t", "2")
        elif change == "version":
            (tmp_path / "version").write_text("tool version 2\n")
            fixture_cache.tool_version.cache_clear()
            make("f.mp4", "-i", str(source), "-t", "2")
        else:
            make("g.mkv", "-i", str(source), "-t", "2")
        assert runs() == before + 1, change


def test_a_spoilt_copy_leaves_the_kept_file_whole(tool, tmp_path):
    script, runs = tool
    first = tmp_path / "first.mp4"
    fixture_cache.run_kept(str(script), (), ("-t", "2", str(first)))
    made = first.read_text()
    first.write_text("spoilt")
    second = tmp_path / "second.mp4"
    fixture_cache.run_kept(str(script), (), ("-t", "2", str(second)))
    assert second.read_text() == made and runs() == 1


def test_workers_asking_at_once_wait_for_one_maker(tool, tmp_path):
    script, runs = tool
    outputs = [tmp_path / f"out{i}.ts" for i in range(8)]
    with ThreadPoolExecutor(len(outputs)) as pool:
        list(pool.map(lambda out: fixture_cache.run_kept(str(script), (), ("-t", "1", str(out))),
                      outputs))
    assert runs() == 1
    assert len({out.read_text() for out in outputs}) == 1


@pytest.mark.parametrize("args", [("-f", "hls", "out.m3u8"), ("-f", "null", "-"),
                                  ("frame%03d.png",)], ids=["hls", "null", "pattern"])
def test_commands_that_write_many_files_or_none_run_every_time(tool, tmp_path, args, monkeypatch):
    script, runs = tool
    monkeypatch.chdir(tmp_path)
    for _ in range(2):
        fixture_cache.run_kept(str(script), (), args)
    assert runs() == 2
    assert not (tmp_path / "cache").exists()
