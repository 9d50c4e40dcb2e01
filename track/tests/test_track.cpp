// The tool's tracker, optimal assignment and line counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "assignment.h"
#include "line_count.h"
#include "track.h"

namespace {

// The best total over every way of matching rows to distinct columns or to
// nothing, where leaving a row or column unmatched costs limit / 2.
double bruteBest(const std::vector<double> &c, int rows, int cols, double limit, int row, std::vector<char> &taken) {
    if (row == rows) {
        const auto freeCols = std::count(taken.begin(), taken.end(), 0);
        return static_cast<double>(freeCols) * limit / 2;
    }
    double best = limit / 2 + bruteBest(c, rows, cols, limit, row + 1, taken);
    for (int j = 0; j < cols; ++j) {
        const double x = c[static_cast<size_t>(row * cols + j)];
        if (taken[static_cast<size_t>(j)] || !(x < limit)) continue;
        taken[static_cast<size_t>(j)] = 1;
        best = std::min(best, x + bruteBest(c, rows, cols, limit, row + 1, taken));
        taken[static_cast<size_t>(j)] = 0;
    }
    return best;
}

double totalOf(const std::vector<int> &a, const std::vector<double> &c, int rows, int cols, double limit) {
    double t = 0;
    std::vector<char> used(static_cast<size_t>(cols), 0);
    for (int i = 0; i < rows; ++i) {
        const int j = a[static_cast<size_t>(i)];
        if (j < 0) {
            t += limit / 2;
            continue;
        }
        EXPECT_FALSE(used[static_cast<size_t>(j)]) << "column " << j << " taken twice";
        EXPECT_LT(c[static_cast<size_t>(i * cols + j)], limit);
        used[static_cast<size_t>(j)] = 1;
        t += c[static_cast<size_t>(i * cols + j)];
    }
    return t + static_cast<double>(std::count(used.begin(), used.end(), 0)) * limit / 2;
}

TEST(Assignment, MatchesExhaustiveSearchOnRandomMatrices) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = 1 + trial % 6, cols = 1 + (trial / 6) % 6;
        std::vector<double> c(static_cast<size_t>(rows * cols));
        // Some entries forbidden outright, as boxes that do not overlap.
        for (double &x : c) x = u(rng) < 0.3 ? 1.0 : u(rng);
        const double limit = 0.8;
        std::vector<char> taken(static_cast<size_t>(cols), 0);
        const double best = bruteBest(c, rows, cols, limit, 0, taken);
        const std::vector<int> a = assignWithLimit(c, rows, cols, limit);
        ASSERT_EQ(a.size(), static_cast<size_t>(rows));
        EXPECT_NEAR(totalOf(a, c, rows, cols, limit), best, 1e-9) << "trial " << trial;
    }
}

TEST(Assignment, GreedyWouldBeWrong) {
    // Row 0 takes column 0 greedily (0.1); the optimum gives it column 1 so
    // row 1 can have column 0.
    const std::vector<double> c = {0.1, 0.2, 0.3, 0.9};
    EXPECT_EQ(assignWithLimit(c, 2, 2, 0.8), (std::vector<int>{1, 0}));
    EXPECT_EQ(assignSquare({4, 1, 3, 2, 0, 5, 3, 2, 2}, 3), (std::vector<int>{1, 0, 2}));
}

TEST(Assignment, NothingAtOrAboveTheLimitAndNoNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(assignWithLimit({0.8, nan, 0.79, 2.0}, 2, 2, 0.8), (std::vector<int>{-1, 0}));
    EXPECT_EQ(assignWithLimit({}, 0, 3, 0.8), std::vector<int>{});
    EXPECT_EQ(assignWithLimit({}, 2, 0, 0.8), (std::vector<int>{-1, -1}));
}

track::Detection box(float x, float y, float w, float h, float score = 0.9f, int cls = 0) {
    return track::Detection{x, y, x + w - 1, y + h - 1, score, cls};
}

// Tracks confirmed by their first box, for the cases about something else
// than confirmation.
track::Settings firstBox() {
    track::Settings s;
    s.confirmHits = 1;
    s.confirmWindow = 1;
    return s;
}

// Two vehicles in one lane row, one fast and one slow, pass each other in
// the picture (the fast one over the slow one); constant velocity carries
// both ids through the frames where they overlap.
TEST(Tracker, CrossingVehiclesKeepTheirIds) {
    track::Tracker t(firstBox());
    std::vector<int64_t> ids;
    int64_t a = 0, b = 0;
    for (int f = 0; f < 40; ++f) {
        std::vector<track::Detection> d = {box(10.0f + 12.0f * f, 100, 80, 40), box(400.0f - 8.0f * f, 104, 80, 40)};
        // While they overlap most the detector sees only the nearer one.
        const bool hidden = std::abs((10.0f + 12.0f * f) - (400.0f - 8.0f * f)) < 30;
        if (hidden) d.pop_back();
        t.update(f, d, ids);
        if (f == 0) {
            a = ids[0];
            b = ids[1];
            EXPECT_EQ(a, 1);
            EXPECT_EQ(b, 2);
        }
        SCOPED_TRACE(f);
        EXPECT_EQ(ids[0], a);
        if (!hidden) {
            EXPECT_EQ(ids[1], b);
        }
    }
}

// Frames skipped by --every or dropped by a live queue: the frame index
// gap is predicted over, so a fast vehicle is found where it went.
TEST(Tracker, GapsInTheFrameIndexArePredictedOver) {
    for (int step : {1, 3, 5}) {
        SCOPED_TRACE(step);
        track::Tracker t(firstBox());
        std::vector<int64_t> ids;
        for (int f = 0; f < 60; f += step) {
            t.update(f, {box(5.0f * f, 50, 60, 30)}, ids);
            EXPECT_EQ(ids[0], 1) << "frame " << f;
        }
        EXPECT_EQ(t.liveTracks(), 1u);
    }
}

TEST(Tracker, LowScoreBoxesOnlyContinueTracks) {
    track::Tracker t(firstBox());
    std::vector<int64_t> ids;
    t.update(0, {box(0, 0, 50, 50, 0.3f)}, ids);
    EXPECT_EQ(ids[0], 0);  // too weak to start one
    t.update(1, {box(0, 0, 50, 50, 0.8f)}, ids);
    EXPECT_EQ(ids[0], 1);
    t.update(2, {box(2, 0, 50, 50, 0.3f)}, ids);  // second stage
    EXPECT_EQ(ids[0], 1);
    t.update(3, {box(4, 0, 50, 50, 0.05f)}, ids);  // below the lowest score
    EXPECT_EQ(ids[0], 0);
    t.update(4, {box(6, 0, 50, 50, 0.55f)}, ids);  // high, not enough for a new track, finds the old one
    EXPECT_EQ(ids[0], 1);
}

// A vehicle half out of the frame or half hidden scores under the first
// stage for a frame, then weakly: the weak box continues its track when the
// track was missed in the one update before (frames skipped or not), not
// when it has been lost longer (its prediction has drifted).
TEST(Tracker, AWeakBoxFindsATrackMissedForOneUpdate) {
    struct Case {
        int step;    // frame indices per update
        int missed;  // updates without a box
        bool found;
    };
    for (const Case c : {Case{1, 1, true}, Case{3, 1, true}, Case{1, 2, false}, Case{3, 2, false}}) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << ", missed " << c.missed);
        track::Tracker t(firstBox());
        std::vector<int64_t> ids;
        int64_t f = 0;
        for (int k = 0; k < 6; ++k, f += c.step) {
            t.update(f, {box(100.0f + 4.0f * static_cast<float>(f), 50, 60, 30)}, ids);
            ASSERT_EQ(ids[0], 1);
        }
        for (int k = 0; k < c.missed; ++k, f += c.step) t.update(f, {}, ids);
        t.update(f, {box(100.0f + 4.0f * static_cast<float>(f), 50, 60, 30, 0.3f)}, ids);
        EXPECT_EQ(ids[0], c.found ? 1 : 0);
    }
}

// A detector that wavers between car and truck on one vehicle: the box of
// the other class continues the track (at a cost: the track's own class wins
// where both are given), the track's class is the one most of its boxes had,
// and a box of another size is another vehicle.
TEST(Tracker, ClassFlickerKeepsOneTrack) {
    track::Tracker t(firstBox());
    std::vector<int64_t> ids;
    const int pattern[] = {0, 1, 0, 1, 1, 0, 1, 1, 1};  // car, truck, ...
    float x = 100;
    for (int f = 0; f < 9; ++f, x += 4) {
        t.update(f, {box(x, 100, 120, 60, 0.9f, pattern[f])}, ids);
        EXPECT_EQ(ids, (std::vector<int64_t>{1})) << f;
    }
    track::Detection p;
    ASSERT_TRUE(t.predicted(1, p));
    EXPECT_EQ(p.classId, 1);  // six truck boxes to three car boxes
    t.update(9, {box(x, 100, 120, 60, 0.9f, 0), box(x + 1, 100, 120, 60, 0.8f, 1)}, ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{0, 1}));  // the truck box; the car box on it starts nothing
    x += 4;
    // A motorbike's box on the truck's place is no flicker of it.
    t.update(10, {box(x + 20, 110, 40, 50, 0.9f, 2)}, ids);
    EXPECT_NE(ids[0], 1);
}

TEST(Tracker, LostTracksEndAfterKeepFramesAndIdsAreNeverReused) {
    track::Settings s = firstBox();
    s.keepFrames = 10;
    track::Tracker t(s);
    std::vector<int64_t> ids;
    t.update(0, {box(100, 100, 40, 40)}, ids);
    t.update(10, {}, ids);
    EXPECT_EQ(t.liveTracks(), 1u);
    EXPECT_TRUE(t.ended().empty());
    t.update(11, {}, ids);
    EXPECT_EQ(t.ended(), (std::vector<int64_t>{1}));
    EXPECT_EQ(t.liveTracks(), 0u);
    t.update(12, {box(100, 100, 40, 40)}, ids);
    EXPECT_EQ(ids[0], 2);
}

// A lost track under a tracked box (a nearer vehicle in front) does not age.
TEST(Tracker, HiddenTracksDoNotAge) {
    track::Settings s = firstBox();
    s.keepFrames = 5;
    track::Tracker t(s);
    std::vector<int64_t> ids;
    t.update(0, {box(100, 100, 40, 30)}, ids);
    t.update(1, {box(100, 100, 40, 30), box(80, 90, 150, 80, 0.9f, 1)}, ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
    for (int f = 2; f <= 21; ++f) {
        t.update(f, {box(80, 90, 150, 80, 0.9f, 1)}, ids);  // the truck stands over the car
    }
    t.update(22, {box(100, 100, 40, 30), box(80, 90, 150, 80, 0.9f, 1)}, ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
    // Uncovered, the same wait ends it.
    for (int f = 23; f <= 41; ++f) t.update(f, {}, ids);
    t.update(42, {box(100, 100, 40, 30)}, ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{3}));
    // A track matched in one frame only has no motion to be predicted by:
    // under the truck, it ages as if in sight, and takes no box that comes by later.
    track::Tracker u(s);
    u.update(0, {box(100, 100, 40, 30)}, ids);
    bool ended = false;
    for (int f = 1; f <= 21; ++f) {
        u.update(f, {box(80, 90, 150, 80, 0.9f, 1)}, ids);
        ended = ended || u.ended() == std::vector<int64_t>{1};
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(u.liveTracks(), 1u);
    u.update(22, {box(80, 90, 150, 80, 0.9f, 1), box(100, 100, 40, 30)}, ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{2, 0}));
}

// A car going behind a truck: its box shrinks from the back, so its centre
// seems to speed up and the prediction runs ahead of it. Seen again, the box
// is far from the prediction (no IoU), but near enough to take the old id.
TEST(Tracker, ATrackHiddenAWhileIsFoundAgainOffItsPrediction) {
    track::Tracker t(firstBox());
    std::vector<int64_t> ids;
    float x = 0;
    int f = 0;
    for (; f < 20; ++f, x += 6) t.update(f, {box(x, 200, 110, 50)}, ids);
    ASSERT_EQ(ids[0], 1);
    for (int k = 1; k <= 3; ++k, ++f, x += 6) {  // the back 30, 60, 90 px hidden
        t.update(f, {box(x + 30.0f * k, 200, 110.0f - 30.0f * k, 50)}, ids);
    }
    for (int k = 0; k < 12; ++k, ++f, x += 6) t.update(f, {}, ids);
    t.update(f, {box(x, 200, 110, 50)}, ids);
    EXPECT_EQ(ids[0], 1);
    // ... and it goes on at its own speed afterwards.
    for (int k = 0; k < 5; ++k) {
        ++f;
        x += 6;
        t.update(f, {box(x, 200, 110, 50)}, ids);
        EXPECT_EQ(ids[0], 1) << k;
    }
    // A box of the same class in another lane is no such recovery.
    track::Tracker u(firstBox());
    for (int g = 0; g < 5; ++g) u.update(g, {box(6.0f * g, 200, 110, 50)}, ids);
    for (int g = 5; g < 10; ++g) u.update(g, {}, ids);
    u.update(10, {box(60, 300, 110, 50)}, ids);
    EXPECT_EQ(ids[0], 2);
    // Nor one ahead of its prediction by more than half its length: the
    // part of it in sight lies within the vehicle, this is the next one.
    track::Tracker v(firstBox());
    for (int g = 0; g < 5; ++g) v.update(g, {box(6.0f * g, 200, 110, 50)}, ids);
    for (int g = 5; g < 10; ++g) v.update(g, {}, ids);
    v.update(10, {box(130, 200, 110, 50)}, ids);
    EXPECT_EQ(ids[0], 2);
}

// The detector's per-class suppression can give one vehicle as a car and a
// truck at once: the second box starts no track.
TEST(Tracker, ASecondBoxOfAnotherClassOnATrackedOneStartsNoTrack) {
    track::Tracker t(firstBox());
    std::vector<int64_t> ids;
    t.update(0, {box(100, 100, 100, 50, 0.9f, 0)}, ids);
    t.update(1, {box(101, 100, 100, 50, 0.9f, 0), box(101, 101, 100, 49, 0.7f, 1)}, ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 0}));
    // Alone, the same box is the vehicle named the other way; elsewhere it starts a track.
    t.update(2, {box(102, 101, 100, 49, 0.7f, 1)}, ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{1}));
    t.update(3, {box(103, 101, 100, 49, 0.9f, 0), box(400, 101, 100, 49, 0.7f, 1)}, ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
}

// The detector's per-class suppression keeps a vehicle's strong box of one
// class and a weak box of another: a track of the weak box's class takes
// that one, the strong one starts nothing; a weak box of another class on
// no strong one stays weak (the second stage: not for a lost track).
TEST(Tracker, ATrackTakesTheBoxOfItsClassOnAVehicleNamedTwoWays) {
    track::Tracker t(firstBox());
    std::vector<int64_t> ids;
    for (int f = 0; f < 3; ++f) t.update(f, {box(100 + 5.0f * f, 100, 150, 60, 0.9f, 1)}, ids);
    for (int f = 3; f < 8; ++f) {
        const float x = 100 + 5.0f * f;
        t.update(f, {box(x, 100, 150, 60, 0.9f, 0), box(x + 1, 101, 149, 59, 0.4f, 1)}, ids);
        EXPECT_EQ(ids, (std::vector<int64_t>{0, 1})) << f;
        EXPECT_EQ(t.liveTracks(), 1u) << f;
    }
    for (int f = 8; f < 10; ++f) t.update(f, {}, ids);
    t.update(10, {box(150, 100, 150, 60, 0.4f, 0)}, ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{0}));
}

// The cases real traffic makes hard.

// Two cars of one size in one lane, the faster drawn over the slower as it
// passes through it (whole boxes at IoU 1 at the peak): the slower one's box
// is the part of it in sight, none while less than 40 % shows. Both keep
// their ids after the pass.
TEST(TrackerHard, SameClassPassThroughKeepsIds) {
    struct Case {
        float fast, slow;  // pixels a frame
        float seen;        // the least share of the slower car in sight that gives a box
        bool whole;        // its box is the whole car rather than the part in sight
        int cls;           // the class of a partial box
    };
    const Case cases[] = {{14, 5, 0.4f, false, 0}, {9, 5, 0.4f, false, 0}, {9, 5, 0.4f, true, 0},
                          {7, 4, 0.3f, true, 0},   {8, 6, 0.4f, false, 0}, {14, 5, 0.4f, false, 2},
                          {9, 5, 0.4f, false, 2},  {8, 6, 0.4f, false, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fast << " and " << c.slow << " px a frame, seen from " << c.seen
                                        << (c.whole ? ", whole boxes" : ", partial boxes of class ") << c.cls);
        track::Tracker t;
        std::vector<int64_t> ids;
        int64_t fast = -1, slow = -1;
        bool swapped = false;
        for (int f = 0; f < 150 && !swapped; ++f) {
            const float a = c.fast * static_cast<float>(f), b = 150.0f + c.slow * static_cast<float>(f), w = 100;
            std::vector<track::Detection> d = {box(a, 200, w, 50)};
            const float ahead = std::max(0.0f, b - a), behind = std::max(0.0f, a - b);
            if (a + w <= b || a >= b + w) {
                d.push_back(box(b, 201, w, 50));
            } else if (ahead >= c.seen * w) {
                d.push_back(c.whole ? box(b, 201, w, 50, 0.7f) : box(a + w, 201, ahead, 50, 0.7f, c.cls));
            } else if (behind >= c.seen * w) {
                d.push_back(c.whole ? box(b, 201, w, 50, 0.7f) : box(b, 201, behind, 50, 0.7f, c.cls));
            }
            t.update(f, d, ids);
            if (f == 5) {
                fast = ids[0];
                slow = ids.size() > 1 ? ids[1] : -1;
                ASSERT_GT(fast, 0);
                ASSERT_GT(slow, 0);
            }
            if (a > b + w + 10 && a < 640) {  // past, both in sight
                SCOPED_TRACE(f);
                ASSERT_EQ(d.size(), 2u);
                EXPECT_EQ(ids[0], fast);
                EXPECT_EQ(ids[1], slow);
                swapped = ids[0] != fast || ids[1] != slow;
            }
        }
    }
}

// A truck overtaking a car in the next lane: while the car hides the lower
// part of the truck, the detector calls the truck a car for a few frames.
TEST(TrackerHard, ATruckOvertakingACarKeepsItsId) {
    track::Tracker t;
    std::vector<int64_t> ids;
    int64_t truck = -1, car = -1;
    for (int f = 0; f < 50; ++f) {
        const float x = 10.0f * f, c = 200.0f + 4.0f * f;
        const bool over = x + 200 > c && x < c + 100;
        const int cls = over && f % 3 != 0 ? 0 : 1;
        t.update(f, {box(x, 100, 200, 80, 0.8f, cls), box(c, 150, 100, 50, 0.9f, 0)}, ids);
        if (f == 5) {
            truck = ids[0];
            car = ids[1];
            ASSERT_GT(truck, 0);
            ASSERT_GT(car, 0);
        }
        if (f > 5) {
            SCOPED_TRACE(f);
            EXPECT_EQ(ids[0], truck);
            EXPECT_EQ(ids[1], car);
        }
    }
}

// A second, partial box on a truck's cab, now and then: it starts no track,
// so none is left to live on under the truck and come back.
TEST(TrackerHard, APartialBoxOnATrackedTruckStartsNoTrack) {
    track::Tracker t;
    std::vector<int64_t> ids;
    for (int f = 0; f < 40; ++f) {
        const float x = 8.0f * f;
        std::vector<track::Detection> d = {box(x, 100, 200, 80, 0.9f, 1)};
        if (f % 4 != 3) d.push_back(box(x + 140, 102, 60, 60, 0.75f, f % 2));  // the cab, as a car or a truck
        t.update(f, d, ids);
        if (f >= 2) {
            SCOPED_TRACE(f);
            EXPECT_EQ(ids[0], 1);
            if (d.size() > 1) {
                EXPECT_EQ(ids[1], 0);
            }
            EXPECT_EQ(t.liveTracks(), 1u);
        }
    }
}

// A second box of a long truck's class on the same ground line (its bottom
// at the truck's), over a good part of the truck (the detector boxes a
// 600 px truck in overlapping parts): more of that truck, no track; a car
// close behind it in its lane overlaps it a little, and is one.
TEST(TrackerHard, ABoxOnTheGroundLineOfATrackedOneOverlappingItIsNoVehicle) {
    struct Case {
        const char *what;
        float x, w;  // the second box, from the truck's left edge
        int cls;
        bool own;
    } cases[] = {
        {"a box 60 % on its front", 300, 500, 1, false},
        {"a box 40 % on it", 360, 600, 1, false},
        {"a car close behind it", -140, 150, 0, true},
        {"a truck close behind it", -560, 600, 1, true},
    };
    for (const Case &c : cases) {
        track::Tracker t;
        std::vector<int64_t> ids;
        for (int f = 0; f < 8; ++f) {
            const float x = 700 + 10.0f * f;
            std::vector<track::Detection> d = {box(x, 300, 600, 250, 0.9f, 1)};
            if (f >= 2) d.push_back(box(x + c.x, 300 + 250 - 100, c.w, 100, 0.9f, c.cls));
            if (c.cls == 1) d.back().y1 = 300;  // a truck's box as tall as the truck
            t.update(f, d, ids);
            SCOPED_TRACE(std::string(c.what) + " frame " + std::to_string(f));
            EXPECT_EQ(ids[0], 1);
            if (f >= 2) {
                EXPECT_EQ(ids[1], c.own ? 2 : 0);
            }
        }
    }
}

// A box inside a nearer truck's: a part of the truck starts no track, but
// a farther vehicle seen whole over the truck's box (along its top, its
// bottom well above the truck's) is a vehicle of its own.
TEST(TrackerHard, AFartherVehicleInsideANearerOnesBoxIsTracked) {
    struct Case {
        const char *what;
        float dy, w, h;  // the inner box, from the truck's top
        bool own;
    } cases[] = {
        {"a farther car along its top", 0, 70, 30, true},
        {"a part in its middle", 50, 70, 30, false},
        {"its upper part", 0, 120, 80, false},
    };
    for (const Case &c : cases) {
        track::Tracker t;
        std::vector<int64_t> ids;
        for (int f = 0; f < 10; ++f) {
            const float x = 8.0f * f;
            t.update(f, {box(x, 100, 330, 150, 0.9f, 1), box(x + 100, 100 + c.dy, c.w, c.h, 0.9f, 0)}, ids);
            if (f >= 1) {
                SCOPED_TRACE(std::string(c.what) + " frame " + std::to_string(f));
                EXPECT_EQ(ids[0], 1);
                EXPECT_EQ(ids[1], c.own ? 2 : 0);
                EXPECT_EQ(t.liveTracks(), c.own ? 2u : 1u);
            }
        }
    }
}

// The cab's box seen alone first, so it has a track of its own when the
// truck's box comes: once it is no longer given, its track lies under the
// truck's but is no hidden vehicle (its last box lay inside the truck's), so
// it ages and ends as any lost track.
TEST(TrackerHard, ATrackOnPartOfAnotherIsNotKeptAliveUnderIt) {
    track::Settings s;
    s.keepFrames = 10;
    track::Tracker t(s);
    std::vector<int64_t> ids;
    for (int f = 0; f < 60; ++f) {
        const float x = 8.0f * f;
        std::vector<track::Detection> d;
        if (f >= 2) d.push_back(box(x, 100, 200, 80, 0.9f, 1));
        if (f < 10) d.push_back(box(x + 140, 102, 60, 60, 0.75f, 1));
        t.update(f, d, ids);
        if (f == 9) {
            ASSERT_EQ(ids, (std::vector<int64_t>{2, 1}));
        }
        if (t.ended() == std::vector<int64_t>{1}) {
            EXPECT_EQ(f, 20) << "last matched at 9, ended 11 frames later";
            break;
        }
        ASSERT_LT(f, 30) << "the cab's track lives on under the truck";
    }
    EXPECT_EQ(t.liveTracks(), 1u);
}

// A car lost from sight (no box for a while, nothing over it) and a car
// behind it, further upstream: the lost track does not take it, which would
// move it back against its motion (and back over a line it crossed).
TEST(TrackerHard, ALostTrackTakesNoBoxBehindIt) {
    track::Tracker t;
    std::vector<int64_t> ids;
    for (int f = 0; f <= 10; ++f) t.update(f, {box(100.0f + 10.0f * f, 200, 100, 50)}, ids);
    ASSERT_EQ(ids, (std::vector<int64_t>{1}));
    // Last seen with its centre at 250; two frames later a car whose centre is 80 behind that.
    t.update(11, {}, ids);
    for (int f = 12; f < 18; ++f) {
        t.update(f, {box(120.0f + 10.0f * (f - 12), 200, 100, 50)}, ids);
        EXPECT_NE(ids[0], 1) << f;
    }
    // Ahead on its way it is found again.
    track::Tracker u;
    for (int f = 0; f <= 10; ++f) u.update(f, {box(100.0f + 10.0f * f, 200, 100, 50)}, ids);
    u.update(11, {}, ids);
    u.update(12, {}, ids);
    u.update(13, {box(215, 200, 100, 50)}, ids);  // slowed down unseen
    EXPECT_EQ(ids, (std::vector<int64_t>{1}));
}

// Boxes seen in one frame, or one frame in three, are no track: their ids
// are 0 (so no line counts them), and the ids of the real tracks have no
// gaps for them. A track is confirmed by two matches in its first three
// frames, or at once by a first box the detector is sure of (0.7).
TEST(TrackerHard, ATrackIsConfirmedByTwoMatchesInItsFirstThreeFrames) {
    const float weak = 0.65f;  // starts a track, but not sure
    track::Tracker t;
    std::vector<int64_t> ids;
    // Clutter: a box in one frame, another elsewhere in the next; then a box seen every third frame.
    t.update(0, {box(300, 50, 40, 40, weak)}, ids);
    EXPECT_EQ(ids[0], 0);
    t.update(1, {box(500, 50, 40, 40, weak)}, ids);
    EXPECT_EQ(ids[0], 0);
    for (int f = 2; f < 12; ++f) {
        std::vector<track::Detection> d;
        if (f % 3 == 0) d.push_back(box(500, 300, 40, 40, weak));
        t.update(f, d, ids);
        for (int64_t id : ids) EXPECT_EQ(id, 0) << f;
    }
    // A vehicle: no id in its first frame, id 1 from its second on.
    for (int f = 12; f < 20; ++f) {
        t.update(f, {box(10.0f * (f - 12), 200, 80, 40, weak)}, ids);
        EXPECT_EQ(ids[0], f < 13 ? 0 : 1) << f;
    }
    EXPECT_EQ(t.trail(1).size(), 8u);  // its trail from its first box
    // One miss among its first three frames still confirms it.
    for (int f = 20; f < 26; ++f) {
        std::vector<track::Detection> d = {box(10.0f * (f - 12), 200, 80, 40, weak)};
        if (f != 21) d.push_back(box(400, 100 + 2.0f * (f - 20), 60, 40, weak, 1));
        t.update(f, d, ids);
        if (d.size() > 1) {
            EXPECT_EQ(ids[1], f < 22 ? 0 : 2) << f;
        }
    }
    // A track not confirmed is not told as ended.
    for (int f = 26; f < 60; ++f) {
        t.update(f, {}, ids);
        for (int64_t e : t.ended()) EXPECT_TRUE(e == 1 || e == 2) << e;
    }
    EXPECT_EQ(t.liveTracks(), 0u);
    // A sure first box has its id at once; one just under it waits a frame.
    for (const auto &[score, first] : {std::pair<float, int64_t>{0.7f, 1}, {0.69f, 0}}) {
        track::Tracker u;
        u.update(0, {box(100, 100, 80, 40, score)}, ids);
        EXPECT_EQ(ids[0], first) << score;
        u.update(1, {box(105, 100, 80, 40, score)}, ids);
        EXPECT_EQ(ids[0], 1) << score;
    }
}

// A vehicle coming in at the frame's edge scores low in its first frame: a
// weak box opens a track that a box able to start one confirms in the next
// frame, so that box has its id at once; a weak box alone, one followed by
// another weak one or by nothing, or one touching a tracked box, gives no
// id a frame early.
TEST(TrackerHard, AWeakFirstBoxOpensATrackTheNextStrongOneConfirms) {
    struct Case {
        const char *what;
        float first, second;  // scores of frames 0 and 1 (0: no box)
        bool besideTracked;   // the weak box touches a tracked vehicle's
        bool idThen;          // frame 1's box has an id
    };
    const Case cases[] = {
        {"weak then strong", 0.4f, 0.65f, false, true},
        {"weak then weak", 0.4f, 0.55f, false, false},
        {"nothing then strong", 0, 0.65f, false, false},
        {"weak beside a tracked box, then strong", 0.4f, 0.65f, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        track::Tracker t;
        std::vector<int64_t> ids;
        // A tracked vehicle (id 1) to the left of where the other comes in,
        // nearer (its bottom lower) when beside it.
        const track::Detection other = c.besideTracked ? box(30, 80, 80, 40, 0.9f) : box(0, 100, 80, 40, 0.9f);
        t.update(-1, {other}, ids);
        ASSERT_EQ(ids[0], 1);
        std::vector<track::Detection> d = {other};
        if (c.first > 0) d.push_back(box(100, 100, 40, 40, c.first));
        t.update(0, d, ids);
        for (size_t k = 1; k < ids.size(); ++k) EXPECT_EQ(ids[k], 0);
        t.update(1, {other, box(94, 100, 46, 40, c.second)}, ids);
        EXPECT_EQ(ids[1], c.idThen ? 2 : 0);
    }
}

TEST(KalmanAxis, LearnsTheSpeedAndGrowsUncertainWhileUnseen) {
    track::Axis a;
    a.p = 0;
    a.pp = 4;
    a.vv = 1;
    for (int k = 1; k <= 30; ++k) {
        a.predict(1, 0.25, 0.01);
        a.correct(3.0 * k, 1);
    }
    EXPECT_NEAR(a.v, 3, 0.05);
    EXPECT_NEAR(a.p, 90, 0.5);
    const double seen = a.pp;
    a.predict(5, 0.25, 0.01);
    EXPECT_NEAR(a.p, 105, 0.8);
    EXPECT_GT(a.pp, seen + 25 * a.vv * 0.9);
}

// Frame indices anywhere in int64: the gap between two of them and the ages
// of lost tracks never overflow (the sanitizer build aborts on that), and a
// gap longer than the keep window ends a track however long it is.
TEST(Tracker, GapsOfAnyLengthEndLostTracksWithoutOverflow) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    struct Case {
        const char *what;
        std::vector<int64_t> frames;  // the track's box in the first, nothing after
        bool ended;                   // by the last
    };
    const Case cases[] = {
        {"from 0 to the largest index", {0, hi}, true},
        {"from the smallest to the largest", {lo, hi}, true},
        {"from the smallest to -1", {lo, -1}, true},
        {"the last indices one by one", {hi - 3, hi - 2, hi - 1, hi}, false},
        {"two long gaps after each other", {lo, 0, hi}, true},
        {"within the keep window", {hi - 10, hi}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        track::Settings s = firstBox();
        s.keepFrames = 10;
        track::Tracker t(s);
        std::vector<int64_t> ids;
        t.update(c.frames[0], {box(100, 100, 40, 40)}, ids);
        ASSERT_EQ(ids, (std::vector<int64_t>{1}));
        bool ended = false;
        for (size_t k = 1; k < c.frames.size(); ++k) {
            t.update(c.frames[k], {}, ids);
            ended = ended || t.ended() == std::vector<int64_t>{1};
        }
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(t.liveTracks(), c.ended ? 0u : 1u);
    }
    // A box matched again after a long gap keeps its id, its speed over the
    // gap finite.
    track::Settings s = firstBox();
    s.keepFrames = hi;
    track::Tracker t(s);
    std::vector<int64_t> ids;
    t.update(lo, {box(100, 100, 40, 40)}, ids);
    t.update(hi, {box(100, 100, 40, 40)}, ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{1}));
    track::Detection p;
    ASSERT_TRUE(t.predicted(1, p));
    EXPECT_TRUE(std::isfinite(p.x1) && std::isfinite(p.x2)) << p.x1 << " " << p.x2;
}

TEST(Tracker, FrameArithmetic) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    struct Gap {
        int64_t from, to;
        uint64_t frames;
    };
    const Gap gaps[] = {
        {3, 5, 2},
        {5, 5, 1},
        {5, 3, 1},
        {lo, hi, std::numeric_limits<uint64_t>::max()},
        {lo, 0, uint64_t(1) << 63},
        {-1, hi, uint64_t(1) << 63},
        {hi, lo, 1},
    };
    for (const Gap &g : gaps) {
        EXPECT_EQ(track::framesBetween(g.from, g.to), g.frames) << g.from << " to " << g.to;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::pair<double, int64_t> rates[] = {{25, 25},  {29.97, 30}, {0.2, 1},  {0, 25},
                                                {-30, 25}, {nan, 25},   {inf, 25}, {1e300, 1000000000}};
    for (const auto &r : rates) EXPECT_EQ(track::keepFramesFor(r.first), r.second) << r.first;
}

TEST(Tracker, TrailHoldsTheLastAnchors) {
    track::Settings s = firstBox();
    s.trailLength = 3;
    track::Tracker t(s);
    std::vector<int64_t> ids;
    for (int f = 0; f < 5; ++f) t.update(f, {box(10.0f * f, 0, 51, 20)}, ids);
    const std::vector<track::Point> trail = t.trail(1);
    ASSERT_EQ(trail.size(), 3u);
    EXPECT_FLOAT_EQ(trail[0].x, 45);
    EXPECT_FLOAT_EQ(trail[2].x, 65);
    EXPECT_FLOAT_EQ(trail[2].y, 19);
    EXPECT_TRUE(t.trail(7).empty());
}

TEST(LineDef, ParsesAndRefuses) {
    struct Case {
        const char *text;
        bool ok;
        const char *why;
    };
    const Case cases[] = {
        {"north:0,10,639.5,10", true, ""},
        {"a:b:1,2,3,4", true, ""},  // the name runs to the last colon
        {"gate", false, "NAME:X1,Y1,X2,Y2"},
        {":1,2,3,4", false, "NAME:X1,Y1,X2,Y2"},
        {"n:1,2,3", false, "NAME:X1,Y1,X2,Y2"},
        {"n:1,2,3,4,5", false, "NAME:X1,Y1,X2,Y2"},
        {"n:1,2,x,4", false, "NAME:X1,Y1,X2,Y2"},
        {"n:1,2, 3,4", false, "NAME:X1,Y1,X2,Y2"},
        {"n:1,2,nan,4", false, "NAME:X1,Y1,X2,Y2"},
        {"n:1,2,inf,4", false, "NAME:X1,Y1,X2,Y2"},
        {"n:5,5,5,5", false, "no length"},
        {"n:-1,5,10,5", false, "outside every frame"},
        {"n:0,5,8192,5", false, "outside every frame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        LineDef l;
        std::string err;
        EXPECT_EQ(parseLine(c.text, l, err), c.ok) << err;
        if (!c.ok) {
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
        }
    }
    LineDef l;
    std::string err;
    ASSERT_TRUE(parseLine("a:b:1,2,3.5,4", l, err));
    EXPECT_EQ(l.name, "a:b");
    EXPECT_DOUBLE_EQ(l.x2, 3.5);
}

struct Path {
    const char *what;
    std::vector<std::pair<double, double>> anchors;
    int in, out;
};

// A vertical line from (100, 0) to (100, 100): with x to the right and y
// down, z < 0 right of it, so leftwards is "in".
TEST(LineCounter, CrossingRule) {
    const Path paths[] = {
        {"leftwards", {{150, 50}, {120, 50}, {90, 50}, {60, 50}}, 1, 0},
        {"rightwards", {{60, 50}, {90, 50}, {110, 50}}, 0, 1},
        {"beyond the end of the segment", {{60, 150}, {140, 150}}, 0, 0},
        {"back and forth counts each direction once", {{60, 50}, {140, 50}, {60, 50}, {140, 50}, {60, 50}}, 1, 1},
        {"wobbling on the line", {{95, 50}, {103, 50}, {97, 50}, {104, 50}, {96, 50}}, 0, 0},
        {"stops on it, then goes on", {{60, 50}, {99, 50}, {101, 50}, {100, 50}, {102, 50}, {130, 50}}, 0, 1},
        {"seen first on the line", {{100, 50}, {130, 50}}, 0, 0},
        {"over a gap", {{40, 50}, {160, 50}}, 0, 1},
    };
    for (const Path &p : paths) {
        SCOPED_TRACE(p.what);
        LineCounter lc({LineDef{"v", 100, 0, 100, 100}});
        std::vector<Crossing> got;
        for (const auto &a : p.anchors) lc.observe(7, 2, a.first, a.second, 40, got);
        int in = 0, out = 0;
        for (const Crossing &c : got) {
            EXPECT_EQ(c.line, "v");
            EXPECT_EQ(c.trackId, 7);
            EXPECT_EQ(c.classId, 2);
            (c.in ? in : out) += 1;
        }
        EXPECT_EQ(in, p.in);
        EXPECT_EQ(out, p.out);
    }
}

// A detector that wavers between two classes on one vehicle: the crossing
// is counted as the class most of the track's boxes had so far, not the
// crossing box's.
TEST(LineCounter, ACrossingCarriesTheTracksClass) {
    LineCounter lc({LineDef{"v", 100, 0, 100, 100}});
    std::vector<Crossing> got;
    const std::pair<double, int> steps[] = {{40, 1}, {55, 0}, {70, 1}, {85, 1}, {130, 0}, {150, 0}};
    for (const auto &s : steps) lc.observe(7, s.second, s.first, 50, 40, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].classId, 1);  // three boxes of class 1 to two of 0 when it crossed
    // Back over the line, by then mostly class 0.
    for (double x : {110.0, 80.0, 60.0}) lc.observe(7, 0, x, 50, 40, got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].classId, 0);
}

TEST(LineCounter, TracksAndLinesCountApart) {
    LineCounter lc({LineDef{"a", 100, 0, 100, 100}, LineDef{"b", 0, 60, 200, 60}});
    std::vector<Crossing> got;
    lc.observe(1, 0, 50, 20, 10, got);
    lc.observe(2, 1, 150, 20, 10, got);
    lc.observe(1, 0, 150, 80, 10, got);  // over both lines
    lc.observe(2, 1, 50, 20, 10, got);
    ASSERT_EQ(got.size(), 3u);
    // (line, direction, class) of each, in the order they happened; totals: TrackApi.CrossingsAndTotals.
    EXPECT_EQ(got[0].line, "a");
    EXPECT_EQ(got[0].lineIndex, 0u);
    EXPECT_FALSE(got[0].in);
    EXPECT_EQ(got[0].classId, 0);
    EXPECT_EQ(got[1].line, "b");
    EXPECT_EQ(got[1].lineIndex, 1u);
    EXPECT_TRUE(got[1].in);
    EXPECT_EQ(got[2].line, "a");
    EXPECT_TRUE(got[2].in);
    EXPECT_EQ(got[2].classId, 1);
    // Two lines of one name would count as one: refused.
    std::string err;
    EXPECT_TRUE(distinctLineNames({LineDef{"a", 0, 0, 1, 1}, LineDef{"b", 0, 0, 1, 1}}, err));
    EXPECT_FALSE(
        distinctLineNames({LineDef{"a", 0, 0, 1, 1}, LineDef{"b", 0, 0, 1, 1}, LineDef{"a", 5, 5, 9, 9}}, err));
    EXPECT_EQ(err, "two lines named 'a'");
    EXPECT_THROW(LineCounter({LineDef{"a", 100, 0, 100, 100}, LineDef{"a", 0, 60, 200, 60}}), std::invalid_argument);
    // A track forgotten and seen again starts without a side.
    lc.forget(1);
    got.clear();
    lc.observe(1, 0, 50, 80, 10, got);
    EXPECT_TRUE(got.empty());
}

}  // namespace
