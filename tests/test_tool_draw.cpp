// The tool's drawing on NV12 frames (drawNv12) against its BGR drawing of a
// video frame (annotateInto) converted as the video writer converts it: the same picture within a few levels, not a
// byte changed outside what is drawn, and no write outside the planes
// whatever the boxes, trails, lines and picture size.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <libyuv/convert.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "draw.h"
#include "frame_convert.h"

namespace {

struct Scene {
    const char *name;
    int width, height;
    std::vector<tq_motor_box> boxes;
    std::vector<int64_t> ids;                         // per box, empty without tracks
    std::vector<std::vector<tq_track_point>> trails;  // per box
    std::vector<LineDef> lines;
    bool tracked = false;
};

ClassNames testNames() {
    ClassNames n;
    n.set(0, "car");
    n.set(1, "motorbike");
    n.set(2, "bus");
    n.set(3, "truck");
    return n;
}

LineDef line(const char *name, double x1, double y1, double x2, double y2) {
    LineDef l;
    l.name = name;
    l.definition = name;
    l.x1 = x1;
    l.y1 = y1;
    l.x2 = x2;
    l.y2 = y2;
    return l;
}

// A busy 1080p street: n boxes over the picture, each with an id and a curved
// trail, and two counting lines.
Scene crowd(int w, int h, int n) {
    Scene s{"crowd", w, h, {}, {}, {}, {}, true};
    uint32_t seed = 12345;
    auto rnd = [&seed](int lo, int hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + static_cast<int>((seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
    };
    for (int i = 0; i < n; ++i) {
        const int bw = rnd(w / 40, w / 6), bh = rnd(h / 30, h / 5);
        const int x1 = rnd(-bw / 3, w - 1), y1 = rnd(-bh / 3, h - 1);
        s.boxes.push_back({x1, y1, x1 + bw, y1 + bh, i % 5, 0.30 + 0.013 * i});
        s.ids.push_back(i % 7 == 3 ? 0 : 100 + i);
        std::vector<tq_track_point> trail;
        const float cx = x1 + bw / 2.0f, cy = y1 + bh / 2.0f;
        for (int k = 0; k < 12 + i % 20; ++k) {
            trail.push_back({cx - 9.5f * k, cy + 3.25f * k + 0.08f * k * k});
        }
        s.trails.push_back(trail);
    }
    s.lines = {line("north", 0.4 * w, 0.1 * h, 0.6 * w, 0.9 * h), line("west", 10, 0.5 * h, w - 11.0, 0.5 * h + 3)};
    return s;
}

std::vector<Scene> scenes() {
    std::vector<Scene> v;
    v.push_back(crowd(1920, 1080, 50));
    v.push_back({"plain boxes",
                 640,
                 360,
                 {{20, 40, 200, 300, 0, 0.91}, {300, 100, 420, 180, 1, 0.5}, {450, 5, 630, 350, 6, 0.77}},
                 {},
                 {},
                 {},
                 false});
    // Odd size, odd corners, boxes partly outside, labels pushed down from the top.
    v.push_back({"odd",
                 333,
                 187,
                 {{-15, -9, 41, 77, 2, 0.66},
                  {101, 1, 183, 95, 3, 0.42},
                  {277, 151, 371, 231, 1, 0.88},
                  {57, 120, 58, 121, 0, 0.25}},
                 {7, 0, 12345, 9},
                 {{{20.5f, 30.5f}, {33.f, 61.f}, {-40.f, 90.f}}, {}, {{300.f, 170.f}, {340.f, 200.f}}, {}},
                 {line("diag", -20, -10, 350, 200), line("a", 3, 183, 329, 1)},
                 true});
    // Everything on the picture's outer pixels.
    v.push_back(
        {"edges",
         256,
         144,
         {{0, 0, 255, 143, 0, 0.5}, {0, 0, 0, 0, 1, 0.5}, {255, 143, 255, 143, 2, 0.5}, {250, 60, 300, 80, 3, 0.1}},
         {1, 2, 3, 4},
         {{{0.f, 0.f}, {255.f, 0.f}, {255.f, 143.f}, {0.f, 143.f}}, {}, {}, {{255.f, 70.f}, {400.f, 70.f}}},
         {line("top", 0, 0, 255, 0), line("left", 0, 0, 0, 143)},
         true});
    return v;
}

// The scene's background: an evaluation picture at its size.
cv::Mat background(int w, int h) {
    const cv::Mat pic = cv::imread(std::string(TQ_SOURCE_DIR) + "/model/eval/frame_000_1920x1080.jpg");
    cv::Mat out;
    cv::resize(pic, out, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    return out;
}

tq_motor_result resultOf(const Scene &s) {
    static tq_motor_result r;
    r.num_boxes = static_cast<int32_t>(s.boxes.size());
    std::copy(s.boxes.begin(), s.boxes.end(), r.boxes);
    return r;
}

FrameTracks tracksOf(const Scene &s) {
    FrameTracks t;
    t.ids = s.ids;
    t.trails = s.trails;
    t.drawLines = &s.lines;
    return t;
}

Nv12Image imageOf(std::vector<uint8_t> &nv12, int w, int h) {
    const int stride = static_cast<int>(frame_convert::strideOf(w));
    uint8_t *y = nv12.data();
    return {y, y + static_cast<size_t>(stride) * frame_convert::rowsOf(h), w, h, stride};
}

// The luma or chroma bytes of an aligned NV12 frame, one per sample (no padding).
struct Planes {
    std::vector<int> y, uv;  // uv: U and V interleaved
    int w, h, cw, ch;
};

Planes planesOf(const std::vector<uint8_t> &nv12, int w, int h) {
    Planes p{{}, {}, w, h, (w + 1) / 2, (h + 1) / 2};
    const size_t stride = frame_convert::strideOf(w);
    const uint8_t *uv = nv12.data() + stride * frame_convert::rowsOf(h);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) p.y.push_back(nv12[static_cast<size_t>(r) * stride + static_cast<size_t>(c)]);
    }
    for (int r = 0; r < p.ch; ++r) {
        for (int c = 0; c < 2 * p.cw; ++c) p.uv.push_back(uv[static_cast<size_t>(r) * stride + static_cast<size_t>(c)]);
    }
    return p;
}

struct Drawn {
    std::vector<uint8_t> base;       // the frame before drawing
    std::vector<uint8_t> nv12;       // drawNv12's drawing
    std::vector<uint8_t> reference;  // annotateInto()'s, converted back
    std::vector<uint8_t> untouched;  // annotateInto() of nothing, converted back: the round trip alone
    cv::Mat changed;                 // 255 where annotateInto() changed a pixel
};

// A BGR drawing back to aligned NV12 as the video writer takes it to I420
// (libyuv, each chroma sample the mean of its 2 x 2 block).
std::vector<uint8_t> toNv12(const cv::Mat &bgr) {
    const int w = bgr.cols, h = bgr.rows, cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(cw) * ch), v(u.size());
    libyuv::RGB24ToI420(bgr.data, static_cast<int>(bgr.step), y.data(), w, u.data(), cw, v.data(), cw, w, h);
    const size_t stride = frame_convert::strideOf(w);
    std::vector<uint8_t> out(frame_convert::nv12Bytes(w, h), 0);
    uint8_t *uv = out.data() + stride * frame_convert::rowsOf(h);
    for (int r = 0; r < h; ++r) std::copy_n(&y[static_cast<size_t>(r) * w], w, &out[r * stride]);
    for (int r = 0; r < ch; ++r) {
        for (int c = 0; c < cw; ++c) {
            uv[r * stride + 2 * c] = u[static_cast<size_t>(r) * cw + c];
            uv[r * stride + 2 * c + 1] = v[static_cast<size_t>(r) * cw + c];
        }
    }
    return out;
}

Drawn drawScene(const Scene &s) {
    Drawn d;
    d.base = frame_convert::bgrToNv12(background(s.width, s.height));
    Frame f;
    f.width = s.width;
    f.height = s.height;
    f.nv12 = d.base;
    const ClassNames names = testNames();
    const tq_motor_result &r = resultOf(s);
    const FrameTracks t = tracksOf(s);
    cv::Mat bgr;
    annotateInto(bgr, f, r, names, s.tracked ? &t : nullptr);
    d.reference = toNv12(bgr);
    const cv::Mat drawn = bgr.clone();
    tq_motor_result none{};
    annotateInto(bgr, f, none, names);
    d.untouched = toNv12(bgr);
    cv::Mat diff;
    cv::absdiff(drawn, bgr, diff);
    cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
    d.changed = diff > 0;
    d.nv12 = d.base;
    drawNv12(imageOf(d.nv12, s.width, s.height), resultOf(s), names, s.tracked ? &t : nullptr);
    return d;
}

struct Agreement {
    size_t drawn = 0;  // samples either drawing changed
    size_t over = 0;   // of them, further apart than the tolerance
    double mean = 0;   // mean distance over them
    int worst = 0;
};

// Compares the samples either drawing changed (the reference against its
// round trip, drawNv12 against the frame).
Agreement agree(const std::vector<int> &mine, const std::vector<int> &base, const std::vector<int> &ref,
                const std::vector<int> &trip, int tolerance) {
    Agreement a;
    double sum = 0;
    for (size_t i = 0; i < mine.size(); ++i) {
        if (mine[i] == base[i] && ref[i] == trip[i]) continue;
        ++a.drawn;
        const int d = std::abs(mine[i] - ref[i]);
        sum += d;
        a.worst = std::max(a.worst, d);
        if (d > tolerance) ++a.over;
    }
    a.mean = a.drawn != 0 ? sum / static_cast<double>(a.drawn) : 0;
    return a;
}

void PrintTo(const Scene &s, std::ostream *os) { *os << s.name; }

class DrawNv12Scene : public ::testing::TestWithParam<Scene> {};

// Every drawn luma sample within 3 levels of the BGR drawing's, chroma within
// 8 (the BGR path rounds through 8-bit BGR twice, and clips saturated
// colours), and half a level and a level and a half on average.
TEST_P(DrawNv12Scene, AgreesWithTheBgrDrawing) {
    const Scene &s = GetParam();
    const Drawn d = drawScene(s);
    const Planes mine = planesOf(d.nv12, s.width, s.height), base = planesOf(d.base, s.width, s.height);
    const Planes ref = planesOf(d.reference, s.width, s.height), trip = planesOf(d.untouched, s.width, s.height);
    const Agreement y = agree(mine.y, base.y, ref.y, trip.y, 3);
    const Agreement uv = agree(mine.uv, base.uv, ref.uv, trip.uv, 8);
    ASSERT_GT(y.drawn, static_cast<size_t>(s.width + s.height)) << "nothing drawn";
    EXPECT_EQ(y.over, 0u) << y.over << " of " << y.drawn << " luma samples apart, up to " << y.worst;
    EXPECT_LE(y.mean, 0.5);
    EXPECT_EQ(uv.over, 0u) << uv.over << " of " << uv.drawn << " chroma samples apart, up to " << uv.worst;
    EXPECT_LE(uv.mean, 1.5);
}

// Outside what the BGR drawing changed, grown by 2 pixels for the faintest
// anti-aliased edges, drawNv12 leaves every luma byte and every chroma block
// with no pixel there as it was.
TEST_P(DrawNv12Scene, LeavesTheRestAsItWas) {
    const Scene &s = GetParam();
    const Drawn d = drawScene(s);
    cv::Mat near;
    cv::dilate(d.changed, near, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    const Planes mine = planesOf(d.nv12, s.width, s.height), base = planesOf(d.base, s.width, s.height);
    size_t outside = 0, lumaChanged = 0, blocksOutside = 0, chromaChanged = 0;
    for (int r = 0; r < s.height; ++r) {
        for (int c = 0; c < s.width; ++c) {
            if (near.at<uint8_t>(r, c) != 0) continue;
            ++outside;
            const size_t i = static_cast<size_t>(r) * s.width + c;
            lumaChanged += mine.y[i] != base.y[i];
        }
    }
    for (int br = 0; br < mine.ch; ++br) {
        for (int bc = 0; bc < mine.cw; ++bc) {
            const cv::Rect block = cv::Rect(2 * bc, 2 * br, 2, 2) & cv::Rect(0, 0, s.width, s.height);
            if (cv::countNonZero(near(block)) != 0) continue;
            ++blocksOutside;
            const size_t i = static_cast<size_t>(br) * 2 * mine.cw + 2 * bc;
            chromaChanged += mine.uv[i] != base.uv[i] || mine.uv[i + 1] != base.uv[i + 1];
        }
    }
    ASSERT_GT(outside, static_cast<size_t>(s.width) * s.height / 4) << "the scene covers the picture";
    EXPECT_EQ(lumaChanged, 0u) << "of " << outside << " luma samples outside the drawing";
    EXPECT_EQ(chromaChanged, 0u) << "of " << blocksOutside << " chroma blocks outside the drawing";
}

// drawNv12's shortcuts change no byte: the same frame as drawNv12Plain's,
// drawn twice so that the second draws its labels from the kept words.
TEST_P(DrawNv12Scene, MatchesThePlainDrawing) {
    const Scene &s = GetParam();
    const Drawn d = drawScene(s);
    const ClassNames names = testNames();
    const FrameTracks t = tracksOf(s);
    std::vector<uint8_t> plain = d.base, again = d.base;
    drawNv12Plain(imageOf(plain, s.width, s.height), resultOf(s), names, s.tracked ? &t : nullptr);
    drawNv12(imageOf(again, s.width, s.height), resultOf(s), names, s.tracked ? &t : nullptr);
    size_t differ = 0;
    for (size_t i = 0; i < plain.size(); ++i) differ += plain[i] != d.nv12[i] || plain[i] != again[i];
    EXPECT_EQ(differ, 0u) << "of " << plain.size() << " bytes";
    EXPECT_NE(plain, d.base);
}

INSTANTIATE_TEST_SUITE_P(Scenes, DrawNv12Scene, ::testing::ValuesIn(scenes()),
                         [](const ::testing::TestParamInfo<Scene> &i) {
                             std::string n = i.param.name;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

// Planes allocated to the byte (separately, so a sanitizer sees a write past
// either), rows padded with a known pattern past the last chroma pair.
struct TightPlanes {
    int width, height, stride;
    std::vector<uint8_t> y, uv;
    TightPlanes(int w, int h, int pad)
        : width(w),
          height(h),
          stride(((w + 1) & ~1) + pad),
          y(static_cast<size_t>(stride) * h),
          uv(static_cast<size_t>(stride) * ((h + 1) / 2)) {
        for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7 + 3);
        for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(i * 11 + 5);
    }
    Nv12Image image() { return {y.data(), uv.data(), width, height, stride}; }
    // The bytes past each row's pixels, as made.
    bool paddingKept() const {
        for (size_t i = 0; i < y.size(); ++i) {
            if (static_cast<int>(i % static_cast<size_t>(stride)) >= width && y[i] != static_cast<uint8_t>(i * 7 + 3)) {
                return false;
            }
        }
        for (size_t i = 0; i < uv.size(); ++i) {
            if (static_cast<int>(i % static_cast<size_t>(stride)) >= ((width + 1) & ~1) &&
                uv[i] != static_cast<uint8_t>(i * 11 + 5)) {
                return false;
            }
        }
        return true;
    }
};

struct Awkward {
    const char *name;
    std::vector<tq_motor_box> boxes;
    std::vector<std::vector<tq_track_point>> trails;
    std::vector<LineDef> lines;
    int32_t numBoxes;   // as the result says, whatever boxes holds
    bool drawsNothing;  // everything lies outside any picture
};

std::vector<Awkward> awkward() {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const double dinf = std::numeric_limits<double>::infinity();
    std::vector<Awkward> v;
    v.push_back({"empty", {}, {}, {}, 0, true});
    v.push_back({"negative count", {{0, 0, 5, 5, 0, 0.5}}, {}, {}, -3, true});
    v.push_back({"count past the end", {{0, 0, 5, 5, 0, 0.5}}, {}, {}, TQ_MOTOR_MAX_BOXES + 50, false});
    v.push_back({"whole picture", {{0, 0, 4000, 4000, 1, 0.99}}, {{{0.f, 0.f}, {4000.f, 4000.f}}}, {}, 1, false});
    v.push_back({"reversed", {{30, 20, 2, 1, -7, 0.5}}, {}, {}, 1, false});
    v.push_back({"far outside",
                 {{-5000, -5000, -4000, -4000, 0, 0.5}, {5000, 10, 6000, 20, 1, 0.5}, {10, 9000, 20, 9100, 2, 0.5}},
                 {{{-5000.f, -5000.f}, {-4800.f, -4900.f}}, {{6000.f, 5.f}, {7000.f, 5.f}}, {}},
                 {line("away", -900, -900, -800, -950)},
                 3,
                 true});
    v.push_back({"extreme coordinates",
                 {{INT_MIN, INT_MIN, INT_MAX, INT_MAX, INT_MIN, 1e300},
                  {INT_MAX, INT_MAX, INT_MIN, INT_MIN, INT_MAX, -1e300},
                  {INT_MIN, 0, 0, INT_MAX, 3, 0.5}},
                 {{{-1e30f, 1e30f}, {1e30f, -1e30f}}, {{inf, 0.f}, {0.f, -inf}}, {{nan, nan}, {1.f, 1.f}, {nan, 2.f}}},
                 {line("huge", -1e300, -1e300, 1e300, 1e300), line("inf", -dinf, 0, dinf, 1),
                  line("nan", std::nan(""), 0, 1, 1)},
                 3,
                 false});
    v.push_back({"one pixel boxes on the edges",
                 {{0, 0, 0, 0, 0, 0.5}, {-1, -1, 0, 0, 1, 0.5}, {1000, 0, 1000, 0, 2, 0.5}, {0, 1000, 0, 1000, 3, 0.5}},
                 {{{0.f, 0.f}, {0.f, 0.f}}, {{-1.f, -1.f}, {0.f, 0.f}, {0.4f, 0.6f}}, {}, {}},
                 {line("corner", 0, 0, 0.5, 0.5)},
                 4,
                 false});
    return v;
}

// Pictures from one pixel up, odd and even, tight and padded rows: no write
// outside the planes or into a row's padding, and nothing drawn for what
// lies wholly outside. Meant for the sanitizer build.
TEST(DrawNv12, AwkwardInputsStayInsideThePlanes) {
    const ClassNames names = testNames();
    const int sizes[][2] = {{1, 1}, {1, 2}, {2, 1},  {1, 9},   {9, 1},    {2, 2},
                            {3, 3}, {5, 4}, {17, 9}, {64, 37}, {640, 361}};
    for (const Awkward &a : awkward()) {
        tq_motor_result r{};
        std::copy(a.boxes.begin(), a.boxes.end(), r.boxes);
        r.num_boxes = a.numBoxes;
        FrameTracks t;
        t.trails = a.trails;
        t.ids.assign(a.boxes.size() / 2, 42);  // fewer ids than boxes
        t.drawLines = &a.lines;
        for (const auto &wh : sizes) {
            for (int pad : {0, 6}) {
                TightPlanes p(wh[0], wh[1], pad);
                const TightPlanes before = p;
                TightPlanes plain = p;
                drawNv12(p.image(), r, names, &t);
                drawNv12Plain(plain.image(), r, names, &t);
                const std::string what = std::string(a.name) + " on " + std::to_string(wh[0]) + " x " +
                                         std::to_string(wh[1]) + (pad ? " padded" : "");
                EXPECT_TRUE(p.paddingKept()) << what;
                EXPECT_TRUE(p.y == plain.y && p.uv == plain.uv) << what << ": not as the plain drawing";
                if (a.drawsNothing) {
                    EXPECT_TRUE(p.y == before.y && p.uv == before.uv) << what << ": drawn on";
                }
            }
        }
    }
}

// A box along the picture's outer pixels colours them, corners included, on
// pictures of odd and even size; a picture too small for the chroma pairs'
// row, or without planes, is left alone.
TEST(DrawNv12, EdgesAndRefusedPictures) {
    const ClassNames names = testNames();
    for (const auto &wh : {std::pair<int, int>{64, 48}, {63, 47}, {65, 33}}) {
        const int w = wh.first, h = wh.second;
        TightPlanes p(w, h, 0);
        tq_motor_result r{};
        r.boxes[0] = {0, h - 1, w - 1, h - 1, 0, 0.5};  // the bottom row; its label sits above it
        r.boxes[1] = {w - 1, 0, w - 1, h - 1, 0, 0.5};  // the right column
        r.num_boxes = 2;
        drawNv12(p.image(), r, names);
        const uint8_t green = p.y[static_cast<size_t>(h - 1) * p.stride];
        EXPECT_EQ(green, 138) << w << " x " << h << ": BGR (60, 200, 60) in BT.601 limited range";
        for (int x = 0; x < w; ++x) EXPECT_EQ(p.y[static_cast<size_t>(h - 1) * p.stride + x], green) << x;
        for (int y = 0; y < h; ++y) {
            EXPECT_EQ(p.y[static_cast<size_t>(y) * p.stride + static_cast<size_t>(w - 1)], green) << y;
        }
        const uint8_t *corner =
            &p.uv[static_cast<size_t>((h - 1) / 2) * p.stride + 2 * static_cast<size_t>((w - 1) / 2)];
        if ((w | h) & 1) {
            // The corner block holds the corner pixel alone, or it and its neighbour on the edge.
            EXPECT_EQ(corner[0], 87);
            EXPECT_EQ(corner[1], 76);
        }
        EXPECT_TRUE(p.paddingKept());
    }
    tq_motor_result r{};
    r.boxes[0] = {0, 0, 8, 8, 0, 0.5};
    r.num_boxes = 1;
    TightPlanes p(9, 9, 0);
    const TightPlanes before = p;
    Nv12Image narrow = p.image();
    narrow.stride = 9;  // the chroma row holds 10 bytes
    drawNv12(narrow, r, names);
    Nv12Image noChroma = p.image();
    noChroma.uv = nullptr;
    drawNv12(noChroma, r, names);
    Nv12Image empty = p.image();
    empty.height = 0;
    drawNv12(empty, r, names);
    EXPECT_TRUE(p.y == before.y && p.uv == before.uv);
}

}  // namespace
