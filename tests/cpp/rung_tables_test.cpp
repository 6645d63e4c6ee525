/*
 * Checks the tables behind a rung: fill_bitrates completes a list of bitrates from defaults, and
 * plan_rung turns a rung name, a bitrate and the probed input size into a variant.
 */
#include "ladder/rung_tables.h"

#include <gtest/gtest.h>

namespace lumarin {
namespace {

TEST(fill_bitrates, extends_from_the_defaults_by_position) {
    struct case_ {
        std::vector<std::string> resolution;
        std::vector<int32_t> bitrate;
        std::vector<int32_t> expected;
    };
    // Each missing bitrate is looked up by the rung name at the same index: "360p" gives 400000
    // even when it comes first. The unknown "4k" gets 1000000, and bitrates already given are
    // kept.
    const case_ cases[] = {
        {{"720p", "4k", "360p"}, {777}, {777, 1000000, 400000}},
        {{"360p", "1080p"}, {}, {400000, 5000000}},
        {{"720p"}, {1, 2}, {1, 2}},
        {{}, {}, {}},
        {{"1080p", "720p", "480p", "360p"}, {}, {5000000, 2500000, 1000000, 400000}},
    };
    // Taken by value because fill_bitrates extends the list in place.
    for (case_ c : cases) {
        fill_bitrates(c.resolution, c.bitrate);
        EXPECT_EQ(c.bitrate, c.expected);
    }
}

TEST(plan_rung, takes_the_table_size_and_swaps_it_for_portrait) {
    struct case_ {
        std::string name;
        video_size probed;
        int32_t width, height;
    };
    // The probed size decides the orientation only. A 640x360 input still gets the full 1920x1080,
    // and the sides are swapped just for inputs taller than wide, so a square or a 0x0 size stays
    // landscape.
    const case_ cases[] = {
        {"1080p", {1920, 1080}, 1920, 1080}, {"720p", {1920, 1080}, 1280, 720},
        {"480p", {1920, 1080}, 854, 480},    {"360p", {1920, 1080}, 640, 360},
        {"720p", {1080, 1920}, 720, 1280},   {"480p", {1080, 1920}, 480, 854},
        {"720p", {1000, 1000}, 1280, 720},   {"1080p", {640, 360}, 1920, 1080},
        {"720p", {0, 0}, 1280, 720},
    };
    for (const case_& c : cases) {
        std::optional<variant_info> v = plan_rung(c.name, 1234, c.probed);
        // Stops the test here on an empty result, which the lines below would otherwise
        // dereference.
        ASSERT_TRUE(v) << c.name;
        EXPECT_EQ(v->name, c.name);
        EXPECT_EQ(v->width, c.width) << c.name;
        EXPECT_EQ(v->height, c.height) << c.name;
        EXPECT_EQ(v->bandwidth, 1234);
    }
}

TEST(plan_rung, knows_only_the_exact_names) {
    // Names are matched whole, with no trimming or change of case.
    for (const char* name : {"720P", " 720p", "720p ", "4k", "", "720"}) {
        EXPECT_FALSE(plan_rung(name, 1, {1920, 1080})) << '"' << name << '"';
    }
}

TEST(plan_rung, keeps_any_bitrate_it_is_given) {
    EXPECT_EQ(plan_rung("720p", 0, {1920, 1080})->bandwidth, 0);
    EXPECT_EQ(plan_rung("720p", -5, {1920, 1080})->bandwidth, -5);
}

}  // namespace
}  // namespace lumarin
