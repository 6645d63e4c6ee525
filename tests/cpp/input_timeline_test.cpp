#include "rendition/input/input_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace lumarin {
namespace {

constexpr AVRational ts_clock{1, 90000};
constexpr int ts_bits = 33;
constexpr int64_t second = 90000;
constexpr int64_t picture = second / 30;
constexpr int64_t audio_frame = 1920;  // 1024 samples at 48 kHz, in 1/90000 s

input_timeline ts_timeline(bool discontinuities) {
    input_timeline timeline;
    timeline.discontinuities = discontinuities;
    for (timeline_stream* stream : {&timeline.video, &timeline.audio}) {
        stream->time_base = ts_clock;
        stream->wrap_bits = ts_bits;
    }
    return timeline;
}

struct packet {
    bool video;
    int64_t pts;
    int64_t dts;
    int64_t duration;
};

// Places the packets in read order as the read loop does, each seeing those after it
// as the packets ahead, and gives their pts; unless `mended`, each packet's pts and
// dts move together.
std::vector<int64_t> placed(input_timeline& timeline, const std::vector<packet>& packets,
                            bool mended = false) {
    std::vector<int64_t> pts;
    for (size_t i = 0; i < packets.size(); ++i) {
        const packet& p = packets[i];
        packet_times times{p.pts, p.dts, p.duration};
        const packets_ahead ahead = [&](size_t index) -> std::optional<later_packet> {
            if (i + 1 + index >= packets.size()) return std::nullopt;
            const packet& later = packets[i + 1 + index];
            return later_packet{later.video, later.pts, later.dts};
        };
        place_on_timeline(timeline, p.video ? timeline.video : timeline.audio, times, ahead);
        // Together, but for a wrap one of them has passed and the other not yet.
        if (!mended) {
            EXPECT_EQ(((times.pts - p.pts) - (times.dts - p.dts)) % (int64_t{1} << ts_bits), 0);
        }
        pts.push_back(times.pts);
    }
    return pts;
}

// A piece of `pictures` pictures and as many audio frames, starting at `start`.
std::vector<packet> piece(int64_t start, int pictures) {
    std::vector<packet> packets;
    for (int i = 0; i < pictures; ++i) {
        packets.push_back({true, start + i * picture, start + i * picture, picture});
        packets.push_back({false, start + i * audio_frame, start + i * audio_frame, audio_frame});
    }
    return packets;
}

std::vector<int64_t> pts_of(const std::vector<packet>& packets) {
    std::vector<int64_t> pts;
    for (const packet& p : packets) pts.push_back(p.pts);
    return pts;
}

TEST(input_timeline, leaves_an_even_clock_as_it_is) {
    input_timeline timeline = ts_timeline(true);
    const auto packets = piece(126000, 90);
    EXPECT_EQ(placed(timeline, packets), pts_of(packets));
}

TEST(input_timeline, places_a_restarted_piece_where_the_last_one_ended) {
    input_timeline timeline = ts_timeline(true);
    placed(timeline, piece(126000, 90));
    // Video ends at 1.4 s + 90 pictures; that is where the second piece starts.
    const int64_t end = 126000 + 90 * picture;
    const auto next = placed(timeline, piece(126000, 30));
    EXPECT_EQ(next[0], end);           // its first picture
    EXPECT_EQ(next[1], end);           // and its first sound, together
    EXPECT_EQ(next[2], end + picture);
    EXPECT_EQ(next[3], end + audio_frame);
}

TEST(input_timeline, places_a_piece_that_jumps_far_ahead_where_the_last_one_ended) {
    input_timeline timeline = ts_timeline(true);
    placed(timeline, piece(0, 30));
    const auto next = placed(timeline, piece(30 * second + 3600 * second, 2));
    EXPECT_EQ(next[0], 30 * picture);
}

TEST(input_timeline, leaves_steps_under_the_thresholds_to_the_paths) {
    input_timeline timeline = ts_timeline(true);
    placed(timeline, piece(10 * second, 30));
    // The sound half a second back, then the pictures five seconds ahead with the
    // sound there too, each carrying on from there: an overlap and a hole.
    std::vector<packet> steps;
    for (int i = 0; i < 3; ++i) {
        const int64_t sound = 10 * second + i * audio_frame;
        steps.push_back({false, sound, sound, audio_frame});
    }
    for (int i = 0; i < 3; ++i) {
        const int64_t video = 16 * second + i * picture;
        const int64_t sound = 16 * second + i * audio_frame;
        steps.push_back({true, video, video, picture});
        steps.push_back({false, sound, sound, audio_frame});
    }
    EXPECT_EQ(placed(timeline, steps), pts_of(steps));
}

TEST(input_timeline, leaves_a_stream_that_resumes_after_a_hole_of_its_own) {
    for (const bool sound_resumes : {true, false}) {
        input_timeline timeline = ts_timeline(true);
        std::vector<packet> packets = piece(0, 30);
        // Fifteen seconds of the other stream alone, then the first one again, a
        // little behind the other as interleaving has it.
        for (int i = 0; i < 15 * 30; ++i) {
            const int64_t t = (30 + i) * picture;
            packets.push_back({!sound_resumes, t, t, picture});
        }
        const int64_t back = 16 * second - second / 2;
        packets.push_back({sound_resumes, back, back, audio_frame});
        packets.push_back({!sound_resumes, 16 * second, 16 * second, picture});
        EXPECT_EQ(placed(timeline, packets), pts_of(packets)) << sound_resumes;
    }
}

// A timeline for MPEG-TS (33-bit clock, discontinuities) or for a format with a
// clock that neither wraps nor restarts, counting in the same ticks.
input_timeline timeline_of(bool ts) {
    input_timeline timeline = ts_timeline(ts);
    if (!ts) timeline.video.wrap_bits = timeline.audio.wrap_bits = 64;
    return timeline;
}

// `seconds` of pictures and, with `sound`, of audio frames, in decoding order as a
// muxer interleaves them.
std::vector<packet> recording(int64_t seconds, bool sound = true) {
    std::vector<packet> packets;
    int64_t video = 0;
    int64_t audio = sound ? 0 : INT64_MAX;
    while (std::min(video, audio) < seconds * second) {
        if (video <= audio) {
            packets.push_back({true, video, video, picture});
            video += picture;
        } else {
            packets.push_back({false, audio, audio, audio_frame});
            audio += audio_frame;
        }
    }
    return packets;
}

// The packets with `by` added to the timestamps of those `which` picks.
template <typename Which>
std::vector<packet> moved(std::vector<packet> packets, Which which, int64_t by) {
    for (size_t i = 0; i < packets.size(); ++i) {
        if (!which(i, packets[i])) continue;
        packets[i].pts += by;
        packets[i].dts += by;
    }
    return packets;
}

constexpr int64_t minute = 60 * second;
constexpr int64_t year = 365 * 24 * 60 * minute;

TEST(input_timeline, puts_a_broken_timestamp_where_its_stream_was_due) {
    struct broken {
        const char* what;
        bool video;  // the broken packet's stream
        bool sound;  // whether the input has sound at all
        int64_t by;
    };
    const broken cases[] = {
        {"picture +600 s", true, true, 10 * minute},
        {"picture +1 year", true, true, year},
        {"picture -600 s", true, true, -10 * minute},
        {"picture +60 s, within a kept gap", true, true, minute},
        {"sound +600 s", false, true, 10 * minute},
        {"sound -600 s", false, true, -10 * minute},
        {"picture +600 s, no sound", true, false, 10 * minute},
        {"picture +60 s, no sound", true, false, minute},
        {"picture -600 s, no sound", true, false, -10 * minute},
    };
    for (const broken& c : cases) {
        for (const bool ts : {false, true}) {
            input_timeline timeline = timeline_of(ts);
            const std::vector<packet> clean = recording(4, c.sound);
            int seen = 0;
            const auto fortieth = [&](size_t, const packet& p) {
                return p.video == c.video && seen++ == 40;
            };
            // A TS clock counts the year in 33 bits, as the muxer writes it.
            const int64_t by = ts ? c.by % (int64_t{1} << ts_bits) : c.by;
            EXPECT_EQ(placed(timeline, moved(clean, fortieth, by)), pts_of(clean))
                << c.what << (ts ? " in MPEG-TS" : "");
        }
    }
}

TEST(input_timeline, starts_a_stream_far_from_the_other_where_the_other_has_got_to) {
    // The first sound a year after the pictures around it, the rest in its place.
    for (const bool ts : {false, true}) {
        input_timeline timeline = timeline_of(ts);
        const std::vector<packet> clean = recording(2);
        bool first = true;
        const auto first_sound = [&](size_t, const packet& p) {
            return !p.video && std::exchange(first, false);
        };
        const std::vector<int64_t> pts = placed(timeline, moved(clean, first_sound, minute * 60));
        const size_t sound = std::ranges::find_if(clean, [](const packet& p) {
                                 return !p.video;
                             }) - clean.begin();
        const std::vector<int64_t> expected = pts_of(clean);
        EXPECT_LE(std::abs(pts[sound] - expected[sound]), picture) << ts;
        EXPECT_EQ(std::vector(pts.begin() + sound + 1, pts.end()),
                  std::vector(expected.begin() + sound + 1, expected.end()))
            << ts;
    }
}

// `seconds` of pictures coded with two B-pictures between references as x264 codes
// them (decoded I0 P3 B1 B2 P6 B4 B5 ..., each decoding time two pictures behind the
// presentation it takes the place of), with sound, in decoding order.
std::vector<packet> reordered_recording(int64_t seconds) {
    const int64_t pictures = seconds * second / picture;
    std::vector<int64_t> shown = {0};
    for (int64_t i = 1; i < pictures;) {
        if (i + 2 < pictures) {
            shown.insert(shown.end(), {i + 2, i, i + 1});
            i += 3;
        } else {
            shown.push_back(i++);
        }
    }
    std::vector<packet> packets;
    int64_t audio = 0;
    for (size_t k = 0; k < shown.size(); ++k) {
        const int64_t dts = (static_cast<int64_t>(k) - 2) * picture;
        for (; audio <= dts; audio += audio_frame)
            packets.push_back({false, audio, audio, audio_frame});
        packets.push_back({true, shown[k] * picture, dts, picture});
    }
    for (; audio < seconds * second; audio += audio_frame)
        packets.push_back({false, audio, audio, audio_frame});
    return packets;
}

// The index of the `nth` packet of one stream (counted from the end when negative).
size_t nth_of(const std::vector<packet>& packets, bool video, int nth) {
    std::vector<size_t> found;
    for (size_t i = 0; i < packets.size(); ++i)
        if (packets[i].video == video) found.push_back(i);
    return found[nth >= 0 ? nth : static_cast<int>(found.size()) + nth];
}

// The packets with `by` added to every timestamp from `from` on: time without packets
// from there. A decoding time is the presentation time of a picture shown earlier,
// so it moves once that picture's does.
std::vector<packet> with_gap(std::vector<packet> packets, int64_t from, int64_t by) {
    for (packet& p : packets) {
        if (p.pts >= from) p.pts += by;
        if (p.dts >= from) p.dts += by;
    }
    return packets;
}

TEST(input_timeline, shows_a_broken_presentation_time_where_the_pictures_around_it_leave_room) {
    struct broken {
        const char* what;
        bool reordered;  // B-pictures, else every picture shown as it is decoded
        bool video;      // the broken packet's stream
        int nth;         // which of its packets, from the end when negative
        bool both;       // its decoding time broken alike (a container that stores one time)
        int64_t by;
    };
    const broken cases[] = {
        {"P picture +1 s", true, true, 40, false, second},
        {"P picture +5 s", true, true, 40, false, 5 * second},
        {"P picture +60 s", true, true, 40, false, minute},
        {"P picture +4 min", true, true, 40, false, 4 * minute},
        {"P picture -5 s", true, true, 40, false, -5 * second},
        {"B picture +5 s", true, true, 41, false, 5 * second},
        {"first picture +20 s", true, true, 0, false, 20 * second},
        {"first picture +4 min", true, true, 0, false, 4 * minute},
        {"last picture +100 s", true, true, -1, false, 100 * second},
        {"picture, both times +1 s", false, true, 40, true, second},
        {"picture +10 min", false, true, 40, false, 10 * minute},
        {"picture -10 min", false, true, 40, false, -10 * minute},
        {"first picture, both times +20 s", false, true, 0, true, 20 * second},
        {"last picture, both times +100 s", false, true, -1, true, 100 * second},
        {"first sound +20 s", true, false, 0, true, 20 * second},
        {"first sound +100 s", true, false, 0, true, 100 * second},
        {"first sound +4 min", true, false, 0, true, 4 * minute},
    };
    for (const broken& c : cases) {
        for (const bool ts : {false, true}) {
            input_timeline timeline = timeline_of(ts);
            const std::vector<packet> clean = c.reordered ? reordered_recording(4) : recording(4);
            std::vector<packet> packets = clean;
            packet& hit = packets[nth_of(packets, c.video, c.nth)];
            hit.pts += c.by;
            if (c.both) hit.dts += c.by;
            EXPECT_EQ(placed(timeline, packets, true), pts_of(clean))
                << c.what << (ts ? " in MPEG-TS" : "");
        }
    }
}

// What reordering really does must keep its time: the picture after a still screen
// decoded ahead of the two shown before it, a stream that steps back by less than a
// jump at 60 pictures a second (more pictures than reordering allows come before the
// last one before the step; the picture clock drops what lands behind), and a last
// picture the sound leads up to.
TEST(input_timeline, keeps_the_time_of_real_reordering_and_stills) {
    std::vector<packet> after_still = with_gap(reordered_recording(4), 2 * second, 3 * minute);
    std::erase_if(after_still, [](const packet& p) { return !p.video; });
    std::vector<packet> stepping_back;
    for (int i = 0; i < 120; ++i) {
        const int64_t t = i * second / 60 - (i >= 60 ? second / 2 : 0);
        stepping_back.push_back({true, t, t, second / 60});
    }
    std::vector<packet> last_later = recording(8);
    std::erase_if(last_later, [](const packet& p) { return p.video && p.pts > 2 * second; });
    last_later.insert(last_later.end() - 1, {true, 7 * second, 7 * second, picture});
    struct real {
        const char* what;
        const std::vector<packet>* packets;
        bool in_ts;  // MPEG-TS closes a gap of minutes as a join
    };
    const real cases[] = {
        {"a still across B-pictures", &after_still, false},
        {"60 a second stepping back half a second", &stepping_back, true},
        {"a last picture 5 s on, the sound there", &last_later, true},
    };
    for (const real& c : cases) {
        for (const bool ts : {false, true}) {
            if (ts && !c.in_ts) continue;
            input_timeline timeline = timeline_of(ts);
            EXPECT_EQ(placed(timeline, *c.packets), pts_of(*c.packets))
                << c.what << (ts ? " in MPEG-TS" : "");
        }
    }
}

TEST(input_timeline, closes_a_jump_of_the_whole_input_beyond_the_kept_gap) {
    struct jump {
        bool ts;
        bool sound;
        int64_t by;
        bool kept;
    };
    const jump cases[] = {
        {false, true, 4 * minute, true},     // two recordings minutes apart
        {false, false, 4 * minute, true},    // a still screen, no sound
        {false, true, 6 * minute, false},
        {false, true, 24 * 60 * minute, false},  // a clock set forward by a day
        {false, false, 24 * 60 * minute, false},
        {false, true, -minute, false},       // or back
        {true, true, 5 * second, true},
        {true, true, 30 * second, false},
        {true, false, 24 * 60 * minute, false},
    };
    for (const jump& c : cases) {
        input_timeline timeline = timeline_of(c.ts);
        const std::vector<packet> clean = recording(4, c.sound);
        const auto after_two_seconds = [](size_t, const packet& p) { return p.dts >= 2 * second; };
        const std::vector<int64_t> pts = placed(timeline, moved(clean, after_two_seconds, c.by));
        const std::string what = std::to_string(c.by / second) + " s" +
                                 (c.ts ? " in MPEG-TS" : "") + (c.sound ? "" : " without sound");
        // Where the jump is closed, the second piece starts where the first ended
        // (give or take an audio frame, where the sound ended later) and keeps its
        // own steps; where it is kept, everything keeps its time.
        const size_t first = std::ranges::find_if(clean, [](const packet& p) {
                                 return p.dts >= 2 * second;
                             }) - clean.begin();
        const int64_t landed_by = pts[first] - clean[first].pts;
        if (c.kept) {
            EXPECT_EQ(landed_by, c.by) << what;
        } else {
            EXPECT_LT(std::abs(landed_by), audio_frame) << what;
        }
        EXPECT_EQ(pts, pts_of(moved(clean, after_two_seconds, landed_by))) << what;
    }
}

// Time without packets is kept up to one kept gap beyond what the packets cover, all
// gaps of a file together; a gap that no longer fits is closed whole.
TEST(input_timeline, keeps_time_without_packets_only_as_far_as_the_file_affords) {
    struct gaps {
        const char* what;
        int64_t seconds;  // of packets
        bool sound;
        std::vector<std::pair<int64_t, int64_t>> jumps;  // from which second on, by how much
        std::vector<bool> kept;                          // for each jump
    };
    const int64_t longest = 290 * second;
    const gaps cases[] = {
        {"one gap of 290 s", 6, true, {{3, longest}}, {true}},
        {"a still screen of 4.5 minutes", 4, false, {{2, 270 * second}}, {true}},
        {"ten gaps of 290 s a second apart", 11, true,
         {{1, longest}, {2, longest}, {3, longest}, {4, longest}, {5, longest},
          {6, longest}, {7, longest}, {8, longest}, {9, longest}, {10, longest}},
         {true, false, false, false, false, false, false, false, false, false}},
        {"two gaps of 200 s, 10 s apart", 20, true, {{5, 200 * second}, {15, 200 * second}},
         {true, false}},
        {"two gaps of 200 s, 2 minutes apart", 130, true,
         {{5, 200 * second}, {125, 200 * second}}, {true, true}},
    };
    for (const gaps& c : cases) {
        const std::vector<packet> clean = recording(c.seconds, c.sound);
        std::vector<packet> packets = clean;
        for (auto jump = c.jumps.rbegin(); jump != c.jumps.rend(); ++jump)
            packets = with_gap(packets, jump->first * second, jump->second);
        input_timeline timeline = timeline_of(false);
        const std::vector<int64_t> pts = placed(timeline, packets);
        // Each piece moved as a whole, by the jumps kept before it: a closed one
        // lands where the piece before ended, give or take an audio frame each.
        int64_t kept_by = 0;
        int64_t slack = audio_frame;
        size_t piece = 0;
        for (size_t i = 0; i < clean.size(); ++i) {
            for (; piece < c.jumps.size() && clean[i].dts >= c.jumps[piece].first * second;
                 ++piece) {
                if (c.kept[piece]) kept_by += c.jumps[piece].second;
                else slack += audio_frame;
            }
            EXPECT_LT(std::abs(pts[i] - clean[i].pts - kept_by), slack)
                << c.what << ", piece " << piece;
        }
    }
}

// With B-pictures the first picture after each gap is decoded before the last ones
// shown before it, so its presentation time alone leads across the gap: one the file
// cannot afford is closed with the rest of the gap.
TEST(input_timeline, closes_a_gap_across_reordered_pictures_that_the_file_cannot_afford) {
    std::vector<packet> packets = reordered_recording(11);
    for (int64_t from = 10; from > 0; --from)
        packets = with_gap(packets, from * second, 290 * second);
    input_timeline timeline = timeline_of(false);
    const std::vector<int64_t> pts = placed(timeline, packets, true);
    // One gap kept; each of the nine closed lands within a picture and an audio frame.
    EXPECT_NEAR(*std::ranges::max_element(pts), 11 * second + 290 * second,
                9 * (picture + audio_frame));
    // Every picture on a place of its own.
    std::vector<int64_t> pictures;
    for (size_t i = 0; i < packets.size(); ++i)
        if (packets[i].video) pictures.push_back(pts[i] / (picture / 2));
    std::ranges::sort(pictures);
    EXPECT_EQ(std::ranges::adjacent_find(pictures), pictures.end());
}

TEST(input_timeline, follows_the_clock_through_its_33_bit_wrap) {
    for (const bool discontinuities : {false, true}) {
        input_timeline timeline = ts_timeline(discontinuities);
        const int64_t wrap = int64_t{1} << ts_bits;
        const auto before = piece(wrap - 30 * picture, 30);
        EXPECT_EQ(placed(timeline, before), pts_of(before));
        // The counter starts again at 0 just where the clock passes 2^33.
        std::vector<packet> after = piece(wrap, 30);
        for (packet& p : after) p.pts -= wrap, p.dts -= wrap;
        EXPECT_EQ(placed(timeline, after), pts_of(piece(wrap, 30))) << discontinuities;
    }
}

TEST(input_timeline, follows_a_picture_whose_pts_has_wrapped_before_its_dts) {
    input_timeline timeline = ts_timeline(true);
    const int64_t wrap = int64_t{1} << ts_bits;
    placed(timeline, {{true, wrap - 3 * picture, wrap - 4 * picture, picture}});
    const auto next = placed(timeline, {{true, picture, wrap - 3 * picture, picture}});
    EXPECT_EQ(next[0], wrap + picture);
}

TEST(input_timeline, keeps_decoding_order_stamps_apart_from_presentation) {
    input_timeline timeline = ts_timeline(true);
    // Pictures with B-frames: dts runs two pictures behind pts.
    std::vector<packet> first;
    for (int i = 0; i < 60; ++i) first.push_back({true, (i + 2) * picture, i * picture, picture});
    placed(timeline, first);
    const std::vector<packet> restart = {{true, 2 * picture, 0, picture}};
    // The new piece's first presentation follows the last one's latest.
    EXPECT_EQ(placed(timeline, restart)[0], 62 * picture);
}

// A damaged header can stamp one picture to last days; the silence and the held
// pictures that keep up with it would cost as much.
TEST(input_timeline, forgets_a_duration_longer_than_any_kept_wait) {
    for (const bool discontinuities : {false, true}) {
        input_timeline timeline = ts_timeline(discontinuities);
        const int64_t days = 3 * 86400 * second;
        packet_times broken{0, 0, days};
        place_on_timeline(timeline, timeline.video, broken, {});
        EXPECT_EQ(broken.duration, 0);
        packet_times steady{picture, picture, picture};
        place_on_timeline(timeline, timeline.video, steady, {});
        EXPECT_EQ(steady.duration, picture);
    }
}

TEST(input_timeline, passes_packets_without_timestamps) {
    input_timeline timeline = ts_timeline(true);
    placed(timeline, piece(126000, 3));
    packet_times times{AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0};
    place_on_timeline(timeline, timeline.video, times, {});
    EXPECT_EQ(times.pts, AV_NOPTS_VALUE);
    EXPECT_EQ(times.dts, AV_NOPTS_VALUE);
}

}  // namespace
}  // namespace lumarin
