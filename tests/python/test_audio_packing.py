"""How the sound is packed into MPEG-TS: several AAC frames to a PES packet, as the
ffmpeg tool packs them, not one frame each with a PES header and padding of its own."""

from conftest import run_ffmpeg, write_key_info
from hls_checks import Ladder, probe

TS_PACKET = 188


def pes_starts(ts_path, pid):
    """How many PES packets of `pid` begin in an MPEG-TS file."""
    data = ts_path.read_bytes()
    count = 0
    for offset in range(0, len(data) - TS_PACKET + 1, TS_PACKET):
        header = data[offset:offset + 4]
        assert header[0] == 0x47, f"{ts_path}: lost sync at byte {offset}"
        if ((header[1] & 0x1F) << 8 | header[2]) == pid and header[1] & 0x40:
            count += 1
    return count


def audio_pes_per_frame(ts_path):
    audio = probe(ts_path, "-select_streams", "a", "-show_streams",
                  "-show_entries", "packet=pts")
    frames = len(audio["packets"])
    return pes_starts(ts_path, int(audio["streams"][0]["id"], 16)), frames


def test_aac_frames_share_pes_packets_as_the_tool_packs_them(tmp_path, landscape_clip):
    ours = Ladder.at(tmp_path / "module", write_key_info(tmp_path)).encode(
        landscape_clip, resolution=["360p"]).rendition("360p")
    ours_pes, ours_frames = audio_pes_per_frame(ours.ts)

    tool = tmp_path / "tool"
    tool.mkdir()
    run_ffmpeg("-i", str(landscape_clip), "-s", "640x360", "-c:v", "libx264", "-b:v", "400k",
               "-c:a", "aac", "-b:a", "128k", "-ar", "44100", "-ac", "2",
               "-f", "mpegts", str(tool / "360p.ts"))
    tool_pes, tool_frames = audio_pes_per_frame(tool / "360p.ts")

    assert ours_frames == tool_frames
    assert ours_pes < ours_frames / 4, f"{ours_pes} PES packets for {ours_frames} AAC frames"
    assert abs(ours_pes - tool_pes) <= max(2, tool_pes // 10), \
        f"{ours_pes} audio PES packets against the tool's {tool_pes}"
