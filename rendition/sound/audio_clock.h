#pragma once

#include <cstdint>

#include "rendition/input/input_timeline.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace lumarin {

// The sound keeps its place on the input's clock for the whole file, while the
// loudness graph sees one continuous stream: a block of decoded sound that starts
// later than the sound before it ended gets silence in front of it, one that starts
// earlier is dropped, and a difference under the block's own length is jitter and
// left alone, so that even sound never clicks.
//
// A difference of one block is mended only where the input's own timestamps jump
// by as much; without such a jump it is mended from two blocks on. Demuxers guess
// the timestamps of blocks that share one stamped packet from the stream's sample
// rate, and after a change of rate they guess with the old one, so their stamps
// drift until the next stamped packet; that must not cost sound. A real drift (a
// recorder whose sample clock runs fast) still gets mended, at two blocks.
//
// How late a file may store its sound, behind the pictures of the same time. A
// muxer that holds sound until its packet is full (the ffmpeg tool's MPEG-TS muxer)
// stores the last packet before a hole in the sound only where the sound comes back,
// a hole's length late. The silence of a hole is fed no closer behind the pictures
// than this, so that sound stored that late still finds its place free; the muxer
// holds as much of pictures while the sound stops. Sound stored later finds its
// place taken by silence and is dropped.
inline constexpr int64_t late_sound_us = 60'000'000;

// The longest step the sound can take: a gap in the input the timeline keeps, after
// a hole in the sound whose silence ran `late_sound_us` behind the pictures, the
// sound coming back in step with them. A gap the timeline keeps is kept by the
// sound, silence through it, whichever stream comes first after it. A longer step
// is taken for a broken timestamp the timeline let through rather than a hole:
// filling it would cost that much encoding and dropping after it could lose that
// much sound, so the sound runs on as if the step were not there.
inline constexpr int64_t largest_mended_step_us = kept_gap_us + late_sound_us + out_of_step_us;

struct audio_clock {
    bool started = false;  // set by the first block
    int64_t base_us = 0;  // where the sound fed at `rate` began, on the input's timeline
    int64_t fed = 0;      // samples fed since `base_us`
    int rate = 0;
    // Where the input's timestamps say the next block starts; AV_NOPTS_VALUE while
    // no block has had a timestamp.
    int64_t expected_us = 0;
    // Where the silence fed into a hole while it lasts began; AV_NOPTS_VALUE when no
    // such silence lies after the last sound.
    int64_t hole_from_us = AV_NOPTS_VALUE;
};

// How a block of decoded sound goes into the graph. A block is dropped only when
// it overlaps by at least its own length, so it is always dropped whole; what
// overlap is left over is jitter. A block that comes after silence was fed into the
// hole behind it and lands in that silence is sound stored late whose place is
// gone: it is dropped however far back it lies, rather than played in the hole.
struct audio_placement {
    int64_t silence = 0;  // samples of silence to feed before it
    bool drop = false;    // it lies wholly in sound already fed
};

// Places a block of `samples` samples at `rate` that starts at `start_us` on the
// input's timeline (AV_NOPTS_VALUE when it has no timestamp: it follows on), and
// counts what is fed. The first block starts the clock.
audio_placement place_audio_block(audio_clock& clock, int64_t start_us, int samples, int rate);

// Where the sound fed so far ends, on the input's timeline.
int64_t fed_end_us(const audio_clock& clock);

// Silence fed into a hole in the sound while the hole lasts, up to `until_us` on the
// input's timeline: counted as fed, so that sound which resumes later keeps its
// place and the mending above fills only the rest of the hole. Gives the samples to
// feed, none where the sound already reaches that far.
int64_t fill_hole_until(audio_clock& clock, int64_t until_us);

}  // namespace lumarin
