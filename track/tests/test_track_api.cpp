// The tracking library's C interface: settings, argument checks, the frame
// index rule, trails and the line counts as the header states them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tq_track.h"

namespace {

tq_motor_box box(int x, int y, int w, int h, int cls = 0, double score = 0.9) {
    tq_motor_box b{};
    b.x1 = x;
    b.y1 = y;
    b.x2 = x + w;
    b.y2 = y + h;
    b.class_id = cls;
    b.score = score;
    return b;
}

// Settings whose tracks are confirmed by their first box, for the cases
// about something else than confirmation.
tq_track_settings firstBox() {
    tq_track_settings s;
    s.struct_size = sizeof s;
    tq_track_default_settings(&s);
    s.confirm_hits = 1;
    s.confirm_window = 1;
    return s;
}

struct Tracker {
    tq_tracker *t = nullptr;
    explicit Tracker(double rate = 25, const tq_track_settings *s = nullptr) {
        const tq_track_settings quick = firstBox();
        EXPECT_EQ(tq_track_create(&t, rate, s != nullptr ? s : &quick), TQ_TRACK_OK);
    }
    ~Tracker() { tq_track_destroy(t); }
    int64_t one(int64_t frame, const tq_motor_box &b) {
        int64_t id = -7;
        EXPECT_EQ(tq_track_update(t, frame, &b, 1, &id), TQ_TRACK_OK);
        return id;
    }
    std::vector<int64_t> ended() const {
        const int64_t *ids = nullptr;
        const int32_t n = tq_track_ended(t, &ids);
        return std::vector<int64_t>(ids, ids + n);
    }
};

TEST(TrackApi, DefaultSettingsAndTheirSize) {
    tq_track_settings s;
    std::memset(&s, 0xAB, sizeof s);
    s.struct_size = sizeof s;
    ASSERT_EQ(tq_track_default_settings(&s), TQ_TRACK_OK);
    EXPECT_FLOAT_EQ(s.high_score, 0.5f);
    EXPECT_FLOAT_EQ(s.low_score, 0.1f);
    EXPECT_FLOAT_EQ(s.new_track_score, 0.6f);
    EXPECT_FLOAT_EQ(s.first_iou, 0.2f);
    EXPECT_FLOAT_EQ(s.second_iou, 0.5f);
    EXPECT_FLOAT_EQ(s.same_object_iou, 0.8f);
    EXPECT_FLOAT_EQ(s.hidden_cover, 0.5f);
    EXPECT_DOUBLE_EQ(s.keep_seconds, 1.0);
    EXPECT_EQ(s.trail_length, 20u);
    EXPECT_EQ(s.confirm_hits, 2u);
    EXPECT_EQ(s.confirm_window, 3u);
    EXPECT_FLOAT_EQ(s.other_class_cost, 0.3f);
    EXPECT_FLOAT_EQ(s.inside_share, 0.7f);
    EXPECT_EQ(s.struct_size, sizeof s);

    // A caller built against an older, shorter record: only its fields are written.
    unsigned char older[12];
    std::memset(older, 0xCD, sizeof older);
    const uint32_t size = 8;
    std::memcpy(older, &size, sizeof size);
    ASSERT_EQ(tq_track_default_settings(reinterpret_cast<tq_track_settings *>(older)), TQ_TRACK_OK);
    float high = 0;
    std::memcpy(&high, older + 4, sizeof high);
    EXPECT_FLOAT_EQ(high, 0.5f);
    for (size_t i = 8; i < sizeof older; ++i) EXPECT_EQ(older[i], 0xCD) << i;

    EXPECT_EQ(tq_track_default_settings(nullptr), TQ_TRACK_ERROR_ARGUMENT);
    s.struct_size = 3;
    EXPECT_EQ(tq_track_default_settings(&s), TQ_TRACK_ERROR_ARGUMENT);
}

TEST(TrackApi, CreateRefusesSettingsOutOfRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *what;
        void (*spoil)(tq_track_settings &, float);
        float value;
    } cases[] = {
        {"high_score NaN", [](tq_track_settings &s, float v) { s.high_score = v; }, nan},
        {"low_score -0.1", [](tq_track_settings &s, float v) { s.low_score = v; }, -0.1f},
        {"new_track_score 1.5", [](tq_track_settings &s, float v) { s.new_track_score = v; }, 1.5f},
        {"first_iou inf", [](tq_track_settings &s, float v) { s.first_iou = v; }, INFINITY},
        {"second_iou 2", [](tq_track_settings &s, float v) { s.second_iou = v; }, 2},
        {"same_object_iou -1", [](tq_track_settings &s, float v) { s.same_object_iou = v; }, -1},
        {"hidden_cover NaN", [](tq_track_settings &s, float v) { s.hidden_cover = v; }, nan},
        {"keep_seconds -1", [](tq_track_settings &s, float v) { s.keep_seconds = v; }, -1},
        {"keep_seconds inf", [](tq_track_settings &s, float v) { s.keep_seconds = v; }, INFINITY},
        {"trail_length 100001", [](tq_track_settings &s, float) { s.trail_length = 100001; }, 0},
        {"confirm_hits 0", [](tq_track_settings &s, float) { s.confirm_hits = 0; }, 0},
        {"confirm_window below confirm_hits", [](tq_track_settings &s, float) { s.confirm_window = 1; }, 0},
        {"confirm_window 1001", [](tq_track_settings &s, float) { s.confirm_window = 1001; }, 0},
        {"other_class_cost 1.5", [](tq_track_settings &s, float v) { s.other_class_cost = v; }, 1.5f},
        {"inside_share NaN", [](tq_track_settings &s, float v) { s.inside_share = v; }, nan},
        {"struct_size 0", [](tq_track_settings &s, float) { s.struct_size = 0; }, 0},
    };
    for (const Case &c : cases) {
        tq_track_settings s;
        s.struct_size = sizeof s;
        tq_track_default_settings(&s);
        c.spoil(s, c.value);
        tq_tracker *t = reinterpret_cast<tq_tracker *>(0x1234);
        EXPECT_EQ(tq_track_create(&t, 25, &s), TQ_TRACK_ERROR_ARGUMENT) << c.what;
        EXPECT_EQ(t, reinterpret_cast<tq_tracker *>(0x1234)) << c.what;
    }
    EXPECT_EQ(tq_track_create(nullptr, 25, nullptr), TQ_TRACK_ERROR_ARGUMENT);
    tq_track_destroy(nullptr);
    tq_lines_destroy(nullptr);
}

TEST(TrackApi, UpdateRefusesBadArgumentsAndChangesNothing) {
    Tracker tr;
    ASSERT_EQ(tr.one(0, box(100, 100, 40, 30)), 1);
    const tq_motor_box b[2] = {box(102, 100, 40, 30), box(400, 100, 40, 30)};
    int64_t ids[2] = {-7, -7};
    EXPECT_EQ(tq_track_update(nullptr, 1, b, 1, ids), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_track_update(tr.t, 1, b, -1, ids), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_track_update(tr.t, 1, b, TQ_MOTOR_MAX_BOXES + 1, ids), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_track_update(tr.t, 1, nullptr, 1, ids), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_track_update(tr.t, 1, b, 1, nullptr), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(ids[0], -7);
    EXPECT_EQ(tq_track_live(tr.t), 1);
    // Nothing happened: the next frame still continues track 1, and the new box starts track 2.
    ASSERT_EQ(tq_track_update(tr.t, 1, b, 2, ids), TQ_TRACK_OK);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(tq_track_update(tr.t, 2, nullptr, 0, nullptr), TQ_TRACK_OK);
    EXPECT_EQ(tq_track_live(nullptr), TQ_TRACK_ERROR_ARGUMENT);
    const int64_t *e = nullptr;
    EXPECT_EQ(tq_track_ended(tr.t, nullptr), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_track_ended(nullptr, &e), TQ_TRACK_ERROR_ARGUMENT);
}

TEST(TrackApi, LostTracksEndAfterKeepSecondsOfFrameIndices) {
    // 10 frames a second, kept 1 s: a track unmatched for 10 indices lives, for 11 it ends.
    {
        Tracker tr(10);
        ASSERT_EQ(tr.one(0, box(100, 100, 40, 30)), 1);
        EXPECT_EQ(tq_track_update(tr.t, 10, nullptr, 0, nullptr), TQ_TRACK_OK);
        EXPECT_TRUE(tr.ended().empty());
        EXPECT_EQ(tq_track_update(tr.t, 11, nullptr, 0, nullptr), TQ_TRACK_OK);
        EXPECT_EQ(tr.ended(), std::vector<int64_t>{1});
        EXPECT_EQ(tq_track_live(tr.t), 0);
    }
    // keep_seconds scales the window: 0.5 s at 10 fps is 5 indices.
    tq_track_settings s;
    s.struct_size = sizeof s;
    tq_track_default_settings(&s);
    s.keep_seconds = 0.5;
    s.confirm_hits = 1;
    s.confirm_window = 1;
    Tracker half(10, &s);
    ASSERT_EQ(half.one(0, box(100, 100, 40, 30)), 1);
    EXPECT_EQ(tq_track_update(half.t, 6, nullptr, 0, nullptr), TQ_TRACK_OK);
    EXPECT_EQ(half.ended(), std::vector<int64_t>{1});
    // An unknown frame rate is 25.
    Tracker unknown(std::nan(""));
    ASSERT_EQ(unknown.one(0, box(100, 100, 40, 30)), 1);
    EXPECT_EQ(tq_track_update(unknown.t, 25, nullptr, 0, nullptr), TQ_TRACK_OK);
    EXPECT_TRUE(unknown.ended().empty());
}

// By default a track is confirmed by two matches within its first three
// frames: its boxes have id 0 until then, ids count the confirmed tracks
// only, and one never confirmed is not told as ended. A caller built
// against the record before the confirmation fields gets the defaults.
TEST(TrackApi, TracksAreConfirmedBeforeTheyHaveAnId) {
    tq_track_settings older;
    older.struct_size = sizeof older;
    tq_track_default_settings(&older);
    older.struct_size = offsetof(tq_track_settings, confirm_hits);
    older.confirm_hits = 1;  // beyond its size: not read
    for (const tq_track_settings *s :
         {static_cast<const tq_track_settings *>(nullptr), static_cast<const tq_track_settings *>(&older)}) {
        tq_tracker *t = nullptr;
        ASSERT_EQ(tq_track_create(&t, 10, s), TQ_TRACK_OK);
        int64_t id = -7;
        for (int k = 0; k < 2; ++k) {  // a box in one frame, another elsewhere in the next
            const tq_motor_box flash = box(400 - 200 * k, 50, 30, 30, 0, 0.65);
            ASSERT_EQ(tq_track_update(t, k, &flash, 1, &id), TQ_TRACK_OK);
            EXPECT_EQ(id, 0);
        }
        for (int k = 2; k < 8; ++k) {
            const tq_motor_box car = box(100 + 5 * k, 200, 60, 30, 0, 0.65);
            ASSERT_EQ(tq_track_update(t, k, &car, 1, &id), TQ_TRACK_OK);
            EXPECT_EQ(id, k < 3 ? 0 : 1) << k;
        }
        bool ended = false;
        for (int k = 8; k < 40; ++k) {
            ASSERT_EQ(tq_track_update(t, k, nullptr, 0, nullptr), TQ_TRACK_OK);
            const int64_t *e = nullptr;
            const int32_t n = tq_track_ended(t, &e);
            for (int32_t i = 0; i < n; ++i) EXPECT_EQ(e[i], 1);
            ended = ended || n > 0;
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(tq_track_live(t), 0);
        tq_track_destroy(t);
    }
}

// A crossing counts only for a confirmed track: a false box two frames long
// across a line (clutter, a box laid over two vehicles) counts nothing,
// where a vehicle seen before the line does; a box the detector is sure of
// (0.7) is confirmed by its first frame.
TEST(TrackApi, OnlyConfirmedTracksCross) {
    const char *definition = "gate:300,0,300,479";
    struct Case {
        const char *what;
        std::vector<int> xs;  // the box's left edge, frame by frame
        double score;
        int64_t crossings;
    } cases[] = {
        {"two frames over the line", {230, 270}, 0.65, 0},
        {"a vehicle seen before it", {150, 170, 190, 210, 230, 250, 270}, 0.65, 1},
        {"a sure box two frames over the line", {230, 270}, 0.7, 1},
    };
    for (const Case &c : cases) {
        tq_tracker *t = nullptr;
        tq_lines *l = nullptr;
        ASSERT_EQ(tq_track_create(&t, 10, nullptr), TQ_TRACK_OK);
        ASSERT_EQ(tq_lines_create(&l, &definition, 1, nullptr, 0), TQ_TRACK_OK);
        int64_t k = 0;
        for (int x : c.xs) {
            const tq_motor_box b = box(x, 200, 100, 30, 0, c.score);  // bottom centre x + 50
            int64_t id = -7;
            ASSERT_EQ(tq_track_update(t, k++, &b, 1, &id), TQ_TRACK_OK);
            const int64_t *ended = nullptr;
            const int32_t n = tq_track_ended(t, &ended);
            ASSERT_GE(tq_lines_observe(l, &b, &id, 1, ended, n, nullptr, 0), 0);
        }
        EXPECT_EQ(tq_lines_total(l, 0, TQ_CROSSING_OUT, 0) + tq_lines_total(l, 0, TQ_CROSSING_IN, 0), c.crossings)
            << c.what;
        tq_lines_destroy(l);
        tq_track_destroy(t);
    }
}

TEST(TrackApi, FrameIndicesOfAnyValue) {
    // An index not after the last is the next frame: pictures all at index 0 keep their track.
    Tracker pictures;
    for (int k = 0; k < 5; ++k) EXPECT_EQ(pictures.one(0, box(100 + 3 * k, 100, 40, 30)), 1);
    // The ends of int64: the gap is exact, the lost track ends, nothing overflows.
    Tracker far;
    ASSERT_EQ(far.one(std::numeric_limits<int64_t>::min(), box(100, 100, 40, 30)), 1);
    EXPECT_EQ(tq_track_update(far.t, std::numeric_limits<int64_t>::max(), nullptr, 0, nullptr), TQ_TRACK_OK);
    EXPECT_EQ(far.ended(), std::vector<int64_t>{1});
    EXPECT_EQ(far.one(std::numeric_limits<int64_t>::max(), box(100, 100, 40, 30)), 2);
}

TEST(TrackApi, TrailsWriteWhatFitsAndTellTheirLength) {
    Tracker tr;
    for (int k = 0; k < 30; ++k) ASSERT_EQ(tr.one(k, box(100 + 2 * k, 100, 40, 30)), 1);
    std::vector<tq_track_point> p(8, tq_track_point{-1, -1});
    EXPECT_EQ(tq_track_trail(tr.t, 1, p.data(), 5), 20);  // the last trail_length anchors
    EXPECT_FLOAT_EQ(p[0].x, 100 + 2 * 10 + 20);           // oldest first: frame 10's bottom centre
    EXPECT_FLOAT_EQ(p[0].y, 130);
    EXPECT_FLOAT_EQ(p[5].x, -1);
    EXPECT_EQ(tq_track_trail(tr.t, 99, p.data(), 5), 0);
    EXPECT_EQ(tq_track_trail(tr.t, 1, nullptr, 0), 20);
    EXPECT_EQ(tq_track_trail(tr.t, 1, nullptr, 1), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_track_trail(tr.t, 1, p.data(), -1), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_track_trail(nullptr, 1, p.data(), 1), TQ_TRACK_ERROR_ARGUMENT);
}

TEST(TrackApi, LinesRefusedWithTheirReason) {
    struct Case {
        std::vector<const char *> definitions;
        const char *reason;
    } cases[] = {
        {{"gate"}, "bad line 'gate'"},
        {{"gate:1,2,3"}, "bad line 'gate:1,2,3'"},
        {{":1,2,3,4"}, "bad line ':1,2,3,4'"},
        {{"gate:5,5,5,5"}, "has no length"},
        {{"gate:0,0,8192,10"}, "outside every frame"},
        {{"gate:0,0,10,10", "exit:0,5,9,5", "gate:1,1,9,9"}, "two lines named 'gate'"},
        {{"gate:0,0,10,10", nullptr}, "line 1 is NULL"},
    };
    for (const Case &c : cases) {
        tq_lines *l = reinterpret_cast<tq_lines *>(0x1234);
        char why[128] = "";
        EXPECT_EQ(
            tq_lines_create(&l, c.definitions.data(), static_cast<int32_t>(c.definitions.size()), why, sizeof why),
            TQ_TRACK_ERROR_ARGUMENT)
            << c.reason;
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
        EXPECT_EQ(l, reinterpret_cast<tq_lines *>(0x1234));
    }
    tq_lines *l = nullptr;
    const char *one = "gate:0,0,10,10";
    char cut[5] = "xxxx";
    EXPECT_EQ(tq_lines_create(&l, &one, 0, cut, sizeof cut), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(std::strlen(cut), 4u);  // cut to the buffer, NUL-terminated
    std::vector<const char *> many(257, one);
    EXPECT_EQ(tq_lines_create(&l, many.data(), 257, nullptr, 0), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(tq_lines_create(nullptr, &one, 1, nullptr, 0), TQ_TRACK_ERROR_ARGUMENT);
    // A name is everything before the last ':'.
    const char *colon = "a:b:0,0,10,10";
    ASSERT_EQ(tq_lines_create(&l, &colon, 1, nullptr, 0), TQ_TRACK_OK);
    EXPECT_STREQ(tq_lines_name(l, 0), "a:b");
    double xy[4];
    ASSERT_EQ(tq_lines_segment(l, 0, xy), TQ_TRACK_OK);
    EXPECT_EQ(xy[2], 10);
    EXPECT_EQ(tq_lines_name(l, 1), nullptr);
    EXPECT_EQ(tq_lines_segment(l, 1, xy), TQ_TRACK_ERROR_ARGUMENT);
    tq_lines_destroy(l);
}

TEST(TrackApi, CrossingsAndTotals) {
    // A vertical line drawn downwards at x = 300: traffic to the left is "in".
    const char *definitions[] = {"gate:300,0,300,479", "far:600,0,600,479"};
    tq_lines *l = nullptr;
    ASSERT_EQ(tq_lines_create(&l, definitions, 2, nullptr, 0), TQ_TRACK_OK);
    ASSERT_EQ(tq_lines_count(l), 2);
    std::vector<tq_crossing> seen;
    // Track 1, a car (class 0), leftwards across the gate, back rightwards,
    // and left again: in, out, and no second "in".
    auto step = [&](int x) {
        const tq_motor_box b = box(x, 200, 40, 30, 0);
        const int64_t id = 1;
        tq_crossing c[4];
        std::memset(c, 0xEE, sizeof c);
        const int32_t n = tq_lines_observe(l, &b, &id, 1, nullptr, 0, c, 4);
        ASSERT_GE(n, 0);
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(c[i].reserved, 0);
            seen.push_back(c[i]);
        }
    };
    for (int x = 400; x >= 200; x -= 20) step(x);
    for (int x = 200; x <= 400; x += 20) step(x);
    for (int x = 400; x >= 200; x -= 20) step(x);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].line, 0);
    EXPECT_EQ(seen[0].direction, TQ_CROSSING_IN);
    EXPECT_EQ(seen[0].track_id, 1);
    EXPECT_EQ(seen[1].direction, TQ_CROSSING_OUT);
    EXPECT_EQ(tq_lines_total(l, 0, TQ_CROSSING_IN, 0), 1);
    EXPECT_EQ(tq_lines_total(l, 0, TQ_CROSSING_OUT, 0), 1);
    EXPECT_EQ(tq_lines_total(l, 1, TQ_CROSSING_IN, 0), 0);
    EXPECT_EQ(tq_lines_total(l, 0, TQ_CROSSING_IN, 3), 0);
    EXPECT_EQ(tq_lines_classes(l), 1);

    // A crossing not written (no room) still counts; boxes without a track never do.
    tq_motor_box truck[2] = {box(350, 300, 80, 40, 2), box(350, 100, 80, 40, 2)};
    int64_t ids[2] = {50, 0};
    EXPECT_EQ(tq_lines_observe(l, truck, ids, 2, nullptr, 0, nullptr, 0), 0);
    truck[0] = box(200, 300, 80, 40, 2);
    truck[1] = box(200, 100, 80, 40, 2);
    EXPECT_EQ(tq_lines_observe(l, truck, ids, 2, nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(tq_lines_total(l, 0, TQ_CROSSING_IN, 2), 1);
    EXPECT_EQ(tq_lines_classes(l), 3);

    // Argument checks change nothing.
    EXPECT_EQ(tq_lines_observe(l, truck, ids, -1, nullptr, 0, nullptr, 0), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_lines_observe(l, nullptr, ids, 1, nullptr, 0, nullptr, 0), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_lines_observe(l, truck, ids, 1, nullptr, 1, nullptr, 0), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_lines_observe(l, truck, ids, 1, nullptr, 0, nullptr, 1), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_lines_total(l, 2, TQ_CROSSING_IN, 0), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_lines_total(l, 0, 0, 0), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_lines_total(l, 0, TQ_CROSSING_IN, -1), TQ_TRACK_ERROR_ARGUMENT);
    EXPECT_EQ(tq_lines_total(l, 0, TQ_CROSSING_IN, 2), 1);

    // An ended track is forgotten: its id seen again starts on no side.
    const int64_t gone = 50;
    truck[0] = box(350, 300, 80, 40, 2);
    EXPECT_EQ(tq_lines_observe(l, truck, ids, 1, &gone, 1, nullptr, 0), 0);
    tq_lines_destroy(l);
}

}  // namespace
