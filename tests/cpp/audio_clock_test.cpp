#include "rendition/sound/audio_clock.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace lumarin {
namespace {

constexpr int rate = 48000;
constexpr int block = 1024;

int64_t us(int64_t samples, int at_rate = rate) { return av_rescale(samples, AV_TIME_BASE, at_rate); }

bool nothing_to_mend(const audio_placement& placement) {
    return placement.silence == 0 && !placement.drop;
}

TEST(audio_clock, starts_where_the_first_sound_is_even_before_zero) {
    audio_clock clock;
    EXPECT_TRUE(nothing_to_mend(place_audio_block(clock, -400000, block, rate)));
    EXPECT_EQ(clock.base_us, -400000);
    EXPECT_EQ(fed_end_us(clock), -400000 + us(block));
}

TEST(audio_clock, fills_a_hole_with_silence_of_its_length) {
    audio_clock clock;
    place_audio_block(clock, 0, block, rate);
    const audio_placement placement = place_audio_block(clock, us(block) + 2 * AV_TIME_BASE, block, rate);
    EXPECT_EQ(placement.silence, 2 * rate);
    EXPECT_FALSE(placement.drop);
    EXPECT_EQ(fed_end_us(clock), us(2 * block) + 2 * AV_TIME_BASE);
}

// A gap the input keeps comes back as one step when the sound's packet after it
// comes first: as long as the gap itself, or that and a hole the sound had before it,
// whose silence ran as far behind the pictures as sound may be stored late.
TEST(audio_clock, fills_a_gap_the_input_keeps_whichever_stream_comes_first) {
    const int short_block = 960;  // 20 ms, so that every time here is a whole sample
    for (const int64_t hole_before : {int64_t{0}, late_sound_us}) {
        audio_clock clock;
        place_audio_block(clock, 0, short_block, rate);
        const int64_t back = 20'000 + kept_gap_us + hole_before;
        const audio_placement placement = place_audio_block(clock, back, short_block, rate);
        EXPECT_EQ(placement.silence, av_rescale(back - 20'000, rate, AV_TIME_BASE)) << hole_before;
        EXPECT_EQ(fed_end_us(clock), back + 20'000) << hole_before;
    }
}

TEST(audio_clock, drops_what_overlaps_the_sound_before) {
    audio_clock clock;
    for (int i = 0; i < 10; ++i) place_audio_block(clock, us(i * block), block, rate);
    // Starting three blocks and a half back, the whole block overlaps: it is dropped
    // without moving the clock.
    EXPECT_TRUE(place_audio_block(clock, us(6 * block + block / 2), block, rate).drop);
    EXPECT_EQ(fed_end_us(clock), us(10 * block));
    // Less than its own length back is jitter: it goes on after the sound before.
    EXPECT_TRUE(nothing_to_mend(place_audio_block(clock, us(9 * block + 1), block, rate)));
    EXPECT_EQ(fed_end_us(clock), us(11 * block));
}

TEST(audio_clock, absorbs_jitter_under_one_block_without_drift) {
    audio_clock clock;
    for (int i = 0; i < 1000; ++i) {
        // The first block sets where the clock starts; the others come up to nine
        // tenths of a block early or late.
        const int64_t jitter = i ? (i % 3 - 1) * us(block) * 9 / 10 : 0;
        ASSERT_TRUE(nothing_to_mend(place_audio_block(clock, us(i * block) + jitter, block, rate))) << i;
    }
    EXPECT_EQ(fed_end_us(clock), us(1000 * block));
}

TEST(audio_clock, keeps_sound_whose_guessed_timestamps_drift_between_stamped_packets) {
    // 44.1 kHz blocks stamped as if they were 48 kHz ones, the demuxer's guess after a
    // change of rate, with a true stamp every eight blocks.
    audio_clock clock;
    const int64_t start = 4'400'000;
    for (int i = 0; i < 200; ++i) {
        const int64_t stamped = us(i / 8 * 8 * 1024, 44100);
        const int64_t guessed = us(i % 8 * 1024, 48000);
        ASSERT_TRUE(nothing_to_mend(place_audio_block(clock, start + stamped + guessed, 1024, 44100)))
            << i;
    }
    EXPECT_EQ(fed_end_us(clock), start + us(200 * 1024, 44100));
}

TEST(audio_clock, mends_a_lasting_drift_once_it_reaches_two_blocks) {
    // A sample clock that runs 1 % slow against the timestamps.
    audio_clock clock;
    int64_t silence = 0;
    int i = 0;
    for (; i < 1000 && silence == 0; ++i)
        silence = place_audio_block(clock, us(i * block) * 101 / 100, block, rate).silence;
    EXPECT_GE(silence, 2 * block);
    EXPECT_LT(silence, 3 * block);
    EXPECT_EQ(i, 201);
}

TEST(audio_clock, counts_on_across_a_change_of_rate) {
    audio_clock clock;
    // 48 kHz blocks whose lengths in microseconds are not whole.
    for (int i = 0; i < 100; ++i) place_audio_block(clock, us(i * block), block, rate);
    const int64_t change = us(100 * block);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(nothing_to_mend(place_audio_block(clock, change + us(i * 1024, 44100), 1024, 44100)));
    EXPECT_EQ(fed_end_us(clock), change + us(1000 * 1024, 44100));
    // A hole after the change is counted at the new rate.
    EXPECT_EQ(place_audio_block(clock, fed_end_us(clock) + AV_TIME_BASE, 1024, 44100).silence, 44100);
}

TEST(audio_clock, sound_resuming_after_silence_fed_into_its_hole_keeps_its_place) {
    audio_clock clock;
    const int short_block = 960;  // 20 ms, so that every time here is a whole sample
    place_audio_block(clock, 0, short_block, rate);
    EXPECT_EQ(fill_hole_until(clock, 0), 0);
    // Fed a piece at a time, as the pictures run on: no rounding adds up.
    int64_t fed = 0;
    for (int i = 1; i <= 90; ++i) fed += fill_hole_until(clock, 20'000 + i * AV_TIME_BASE / 30);
    EXPECT_EQ(fed, 3 * rate);
    EXPECT_EQ(fed_end_us(clock), 20'000 + 3 * AV_TIME_BASE);
    // The sound comes back 5 s into the hole: only the 2 s left are mended.
    const audio_placement placement =
        place_audio_block(clock, 20'000 + 5 * AV_TIME_BASE, short_block, rate);
    EXPECT_EQ(placement.silence, 2 * rate);
    EXPECT_FALSE(placement.drop);
    EXPECT_EQ(fed_end_us(clock), 40'000 + 5 * AV_TIME_BASE);
}

TEST(audio_clock, drops_sound_stored_so_late_that_silence_took_its_place_however_far_back) {
    // The last block before a hole comes only where the sound comes back, after the
    // silence fed into the hole went past it, further back than any step is mended.
    audio_clock clock;
    const int short_block = 960;
    place_audio_block(clock, 0, short_block, rate);
    const int64_t hole_end = late_sound_us + largest_mended_step_us + 60 * AV_TIME_BASE;
    fill_hole_until(clock, hole_end - late_sound_us);
    const int64_t filled_to = fed_end_us(clock);
    EXPECT_TRUE(place_audio_block(clock, 20'000, short_block, rate).drop);
    EXPECT_EQ(fed_end_us(clock), filled_to);
    // The sound that comes back still fills the rest of the hole and keeps its place.
    const audio_placement resumed = place_audio_block(clock, hole_end, short_block, rate);
    EXPECT_EQ(resumed.silence, av_rescale(hole_end - filled_to, rate, AV_TIME_BASE));
    EXPECT_EQ(fed_end_us(clock), hole_end + 20'000);
    // Once sound follows the silence, a step beyond the largest mended is a broken
    // timestamp again.
    EXPECT_TRUE(nothing_to_mend(place_audio_block(clock, 40'000, short_block, rate)));
}

TEST(audio_clock, takes_a_step_beyond_the_largest_mended_for_a_broken_timestamp) {
    audio_clock clock;
    place_audio_block(clock, 0, block, rate);
    EXPECT_TRUE(nothing_to_mend(place_audio_block(clock, us(block) + largest_mended_step_us + 1, block, rate)));
    EXPECT_TRUE(nothing_to_mend(place_audio_block(clock, us(2 * block) - largest_mended_step_us - 1, block, rate)));
    EXPECT_EQ(fed_end_us(clock), us(3 * block));
}

TEST(audio_clock, follows_on_for_sound_without_timestamps) {
    audio_clock clock;
    EXPECT_TRUE(nothing_to_mend(place_audio_block(clock, AV_NOPTS_VALUE, block, rate)));
    EXPECT_TRUE(nothing_to_mend(place_audio_block(clock, AV_NOPTS_VALUE, block, rate)));
    EXPECT_EQ(fed_end_us(clock), us(2 * block));
}

}  // namespace
}  // namespace lumarin
