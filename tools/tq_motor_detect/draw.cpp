#include "draw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <libyuv/convert_argb.h>
#include <opencv2/imgproc.hpp>

#include "frame_convert.h"

namespace {

const cv::Scalar kColours[] = {{60, 200, 60},  {40, 120, 255}, {255, 160, 40}, {200, 60, 220},
                               {60, 220, 220}, {220, 220, 60}, {160, 60, 60},  {60, 60, 200}};
const cv::Scalar kLineColour(0, 230, 255);
const cv::Scalar kTextColour(0, 0, 0);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

const cv::Scalar &classColour(int classId) { return kColours[static_cast<unsigned>(classId) % 8]; }

// Text and strokes grow with the picture.
struct Style {
    double fontScale;
    int thick;
    Style(int width, int height)
        : fontScale(std::max(0.4, std::min(width, height) / 900.0)),
          thick(std::max(1, static_cast<int>(std::lround(fontScale * 2)))) {}
};

std::string labelOf(const tq_motor_box &b, int64_t id, const ClassNames &names) {
    char label[160];
    if (id > 0) {
        std::snprintf(label, sizeof label, "#%lld %s %.2f", static_cast<long long>(id), names.name(b.class_id).c_str(),
                      b.score);
    } else {
        std::snprintf(label, sizeof label, "%s %.2f", names.name(b.class_id).c_str(), b.score);
    }
    return label;
}

int64_t trackIdOf(const FrameTracks *tracks, size_t k) {
    return tracks != nullptr && k < tracks->ids.size() ? tracks->ids[k] : 0;
}

const std::vector<tq_track_point> *trailOf(const FrameTracks *tracks, size_t k) {
    return tracks != nullptr && k < tracks->trails.size() && tracks->trails[k].size() > 1 ? &tracks->trails[k]
                                                                                          : nullptr;
}

void drawOnto(cv::Mat &img, const tq_motor_result &r, const ClassNames &names, const FrameTracks *tracks) {
    const Style st(img.cols, img.rows);
    if (tracks != nullptr && tracks->drawLines != nullptr) {
        for (const LineDef &l : *tracks->drawLines) {
            const cv::Point a(static_cast<int>(std::lround(l.x1)), static_cast<int>(std::lround(l.y1)));
            const cv::Point e(static_cast<int>(std::lround(l.x2)), static_cast<int>(std::lround(l.y2)));
            cv::line(img, a, e, kLineColour, st.thick + 1, cv::LINE_AA);
            cv::putText(img, l.name, a + cv::Point(4, -6), kFont, st.fontScale, kLineColour, st.thick);
        }
    }
    for (int i = 0; i < r.num_boxes; ++i) {
        const tq_motor_box &b = r.boxes[i];
        const cv::Scalar &c = classColour(b.class_id);
        cv::rectangle(img, cv::Point(b.x1, b.y1), cv::Point(b.x2, b.y2), c, st.thick);
        const size_t k = static_cast<size_t>(i);
        if (const std::vector<tq_track_point> *trail = trailOf(tracks, k)) {
            std::vector<cv::Point> pts;
            for (const tq_track_point &p : *trail) {
                pts.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
            }
            cv::polylines(img, pts, false, c, st.thick, cv::LINE_AA);
        }
        const std::string label = labelOf(b, trackIdOf(tracks, k), names);
        int base = 0;
        const cv::Size ts = cv::getTextSize(label, kFont, st.fontScale, st.thick, &base);
        const int ty = std::max(ts.height + 2, b.y1);
        cv::rectangle(img, cv::Point(b.x1, ty - ts.height - 2), cv::Point(b.x1 + ts.width, ty + base - 2), c,
                      cv::FILLED);
        cv::putText(img, label, cv::Point(b.x1, ty - 2), kFont, st.fontScale, kTextColour, st.thick);
    }
}

// ---- Drawing on the NV12 planes ----
//
// Each element (a box's outline, a trail, a line, a text) is drawn by OpenCV
// as a coverage mask, 255 where the BGR drawing would put the colour and, on
// anti-aliased edges, the share of it; the mask is then blended into the luma
// at each pixel and into the chroma of each 2 x 2 block as the mean of its
// four pixels' blends (the video writer's conversion takes the mean of the
// four BGR pixels). Luma and chroma are linear in B, G and R, so this is the
// BGR blend seen through the conversion. The mask is blended and cleared only
// over regions that hold all of the element: even-aligned (whole chroma
// blocks) and disjoint, so a block's coverage is seen at once.

struct Yuv {
    int y, u, v;
};

// A colour as frame_convert turns a BGR picture into NV12.
Yuv yuvOf(const cv::Scalar &bgr) {
    const cv::Mat patch(2, 2, CV_8UC3, bgr);
    const std::vector<uint8_t> nv12 = frame_convert::bgrToNv12(patch);
    const size_t uv = static_cast<size_t>(frame_convert::strideOf(2)) * frame_convert::rowsOf(2);
    return {nv12[0], nv12[uv], nv12[uv + 1]};
}

const Yuv &classYuv(int classId) {
    static const std::vector<Yuv> table = [] {
        std::vector<Yuv> t;
        for (const cv::Scalar &c : kColours) t.push_back(yuvOf(c));
        return t;
    }();
    return table[static_cast<unsigned>(classId) % 8];
}

const Yuv &lineYuv() {
    static const Yuv c = yuvOf(kLineColour);
    return c;
}

const Yuv &textYuv() {
    static const Yuv c = yuvOf(kTextColour);
    return c;
}

// p moved towards c by a / 255; a = 255 gives c.
inline uint8_t mix(int p, int c, int a) {
    // p + (c - p) * a / 255 rounded; t / 255 without a division, exact below 65536.
    const unsigned t = static_cast<unsigned>(p * (255 - a) + c * a + 127);
    return static_cast<uint8_t>((t + 1 + (t >> 8)) >> 8);
}

// Half-open rectangle of pixels.
struct Box {
    int64_t x0, y0, x1, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

int64_t floorEven(int64_t v) { return v & ~int64_t{1}; }
int64_t ceilEven(int64_t v) { return (v + 1) & ~int64_t{1}; }

// The drawing thread's scratch, kept from frame to frame. The picture-sized
// mask is all zero between elements: each element clears what it drew.
struct Scratch {
    std::vector<uint8_t> frameMask;
    int width = 0, height = 0;
    bool dirty = false;  // an element did not finish: clear it all
    std::vector<uint8_t> textMask;
    std::vector<uint8_t> tiles;
    // Chroma blocks an element covered in part hold a U and V per pixel for
    // the rest of the frame, so later elements over the block blend with the
    // colours its pixels have (as the BGR drawing does) rather than its mean:
    // slotOf[block] is 1 + the block's index into pixels, 0 for a whole block.
    std::vector<uint32_t> slotOf;
    std::vector<std::array<uint8_t, 8>> pixels;  // U of its 4 pixels, then V
    std::vector<uint32_t> split;                 // the blocks with a slot

    cv::Mat frame(int w, int h) {
        if (w != width || h != height || dirty) {
            frameMask.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
            width = w;
            height = h;
            dirty = false;
        }
        return cv::Mat(h, w, CV_8UC1, frameMask.data());
    }
};

Scratch &scratch() {
    thread_local Scratch s;
    return s;
}

// The picture being drawn on. Its split blocks end with it.
class Canvas {
public:
    // plain: every block blended the one general way, every text drawn by putText.
    Canvas(const Nv12Image &img, bool plain) : img_(img), s_(scratch()), plain_(plain) {
        const size_t blocks = static_cast<size_t>((img.width + 1) / 2) * static_cast<size_t>((img.height + 1) / 2);
        if (s_.slotOf.size() != blocks || !s_.split.empty()) s_.slotOf.assign(blocks, 0);
        s_.split.clear();
        s_.pixels.clear();
    }
    ~Canvas() {
        for (uint32_t b : s_.split) s_.slotOf[b] = 0;
        s_.split.clear();
    }
    Canvas(const Canvas &) = delete;
    Canvas &operator=(const Canvas &) = delete;
    int width() const { return img_.width; }
    int height() const { return img_.height; }
    bool plain() const { return plain_; }

    // Grown out to whole chroma blocks, then cut to the picture.
    Box region(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
        return {std::max<int64_t>(0, floorEven(x0)), std::max<int64_t>(0, floorEven(y0)),
                std::min<int64_t>(img_.width, ceilEven(x1)), std::min<int64_t>(img_.height, ceilEven(y1))};
    }

    // Blends the coverage mask over region b (mask points at b's top-left
    // pixel, maskStride bytes a row) in colour c; with clear, zeroes it after.
    void blend(const Box &b, uint8_t *mask, size_t maskStride, const Yuv &c, bool clear) {
        if (b.empty() || b.x1 - b.x0 > img_.width || b.y1 - b.y0 > img_.height) return;
        const int x0 = static_cast<int>(b.x0), y0 = static_cast<int>(b.y0);
        const int w = static_cast<int>(b.x1 - b.x0), h = static_cast<int>(b.y1 - b.y0);
        const size_t stride = static_cast<size_t>(img_.stride);
        for (int r = 0; r < h; r += 2) {
            uint8_t *m0 = mask + static_cast<size_t>(r) * maskStride;
            uint8_t *m1 = r + 1 < h ? m0 + maskStride : nullptr;
            uint8_t *y0row = img_.y + static_cast<size_t>(y0 + r) * stride + x0;
            uint8_t *y1row = m1 != nullptr ? y0row + stride : nullptr;
            uint8_t *uvRow = img_.uv + static_cast<size_t>((y0 + r) / 2) * stride + x0;
            uint32_t *slots = &s_.slotOf[blockOf(x0 / 2, (y0 + r) / 2)];
            // Whole blocks: 2 x 2 pixels inside the region.
            const int whole = m1 != nullptr && !plain_ ? w & ~1 : 0;
            int k = 0;
            for (; k < whole; k += 2) {
                // Most of a mask is empty: 8 pixels of both rows at a time.
                if (k + 16 <= w && zero8(m0 + k) && zero8(m0 + k + 8) && zero8(m1 + k) && zero8(m1 + k + 8)) {
                    k += 14;
                    continue;
                }
                if (k + 8 <= w && zero8(m0 + k) && zero8(m1 + k)) {
                    k += 6;
                    continue;
                }
                const int a0 = m0[k], a1 = m0[k + 1], a2 = m1[k], a3 = m1[k + 1];
                if ((a0 | a1 | a2 | a3) == 0) continue;
                uint8_t *uv = uvRow + k;
                uint32_t &slot = slots[k / 2];
                if ((a0 & a1 & a2 & a3) == 255) {
                    y0row[k] = y0row[k + 1] = y1row[k] = y1row[k + 1] = static_cast<uint8_t>(c.y);
                    uv[0] = static_cast<uint8_t>(c.u);
                    uv[1] = static_cast<uint8_t>(c.v);
                    if (slot != 0) s_.pixels[slot - 1] = {uv[0], uv[0], uv[0], uv[0], uv[1], uv[1], uv[1], uv[1]};
                    continue;
                }
                // Text and outlines cover a pixel wholly or not at all: no blend to work out.
                const bool binary = (a0 == 0 || a0 == 255) && (a1 == 0 || a1 == 255) && (a2 == 0 || a2 == 255) &&
                                    (a3 == 0 || a3 == 255);
                if (binary && slot != 0) {
                    std::array<uint8_t, 8> &px = s_.pixels[slot - 1];
                    const int a[4] = {a0, a1, a2, a3};
                    uint8_t *ys[4] = {&y0row[k], &y0row[k + 1], &y1row[k], &y1row[k + 1]};
                    for (int q = 0; q < 4; ++q) {
                        if (a[q] == 0) continue;
                        *ys[q] = static_cast<uint8_t>(c.y);
                        px[q] = static_cast<uint8_t>(c.u);
                        px[4 + q] = static_cast<uint8_t>(c.v);
                    }
                    uv[0] = static_cast<uint8_t>((px[0] + px[1] + px[2] + px[3] + 2) / 4);
                    uv[1] = static_cast<uint8_t>((px[4] + px[5] + px[6] + px[7] + 2) / 4);
                    continue;
                }
                if (binary) {
                    // A block first covered in part: its pixels' chroma from here on.
                    const uint8_t u = uv[0], v = uv[1];
                    const int a[4] = {a0, a1, a2, a3};
                    uint8_t *ys[4] = {&y0row[k], &y0row[k + 1], &y1row[k], &y1row[k + 1]};
                    std::array<uint8_t, 8> px{u, u, u, u, v, v, v, v};
                    int n = 0;
                    for (int q = 0; q < 4; ++q) {
                        if (a[q] == 0) continue;
                        *ys[q] = static_cast<uint8_t>(c.y);
                        px[q] = static_cast<uint8_t>(c.u);
                        px[4 + q] = static_cast<uint8_t>(c.v);
                        ++n;
                    }
                    uv[0] = static_cast<uint8_t>((n * c.u + (4 - n) * u + 2) / 4);
                    uv[1] = static_cast<uint8_t>((n * c.v + (4 - n) * v + 2) / 4);
                    s_.pixels.push_back(px);
                    slot = static_cast<uint32_t>(s_.pixels.size());
                    s_.split.push_back(static_cast<uint32_t>(&slot - s_.slotOf.data()));
                    continue;
                }
                // mix() of a zero coverage keeps the byte.
                y0row[k] = mix(y0row[k], c.y, a0);
                y0row[k + 1] = mix(y0row[k + 1], c.y, a1);
                y1row[k] = mix(y1row[k], c.y, a2);
                y1row[k + 1] = mix(y1row[k + 1], c.y, a3);
                if (slot == 0 && a0 == a1 && a1 == a2 && a2 == a3) {
                    uv[0] = mix(uv[0], c.u, a0);
                    uv[1] = mix(uv[1], c.v, a0);
                    continue;
                }
                if (slot == 0) {
                    s_.pixels.push_back({uv[0], uv[0], uv[0], uv[0], uv[1], uv[1], uv[1], uv[1]});
                    slot = static_cast<uint32_t>(s_.pixels.size());
                    s_.split.push_back(static_cast<uint32_t>(&slot - s_.slotOf.data()));
                }
                std::array<uint8_t, 8> &px = s_.pixels[slot - 1];
                px[0] = mix(px[0], c.u, a0);
                px[1] = mix(px[1], c.u, a1);
                px[2] = mix(px[2], c.u, a2);
                px[3] = mix(px[3], c.u, a3);
                px[4] = mix(px[4], c.v, a0);
                px[5] = mix(px[5], c.v, a1);
                px[6] = mix(px[6], c.v, a2);
                px[7] = mix(px[7], c.v, a3);
                uv[0] = static_cast<uint8_t>((px[0] + px[1] + px[2] + px[3] + 2) / 4);
                uv[1] = static_cast<uint8_t>((px[4] + px[5] + px[6] + px[7] + 2) / 4);
            }
            // The picture's last column or row (blocks of fewer pixels), or every block when plain.
            for (; k < w; k += 2) {
                const bool two = k + 1 < w;
                const int a[4] = {m0[k], two ? m0[k + 1] : 0, m1 != nullptr ? m1[k] : 0,
                                  m1 != nullptr && two ? m1[k + 1] : 0};
                if ((a[0] | a[1] | a[2] | a[3]) == 0) continue;
                if (a[0]) y0row[k] = mix(y0row[k], c.y, a[0]);
                if (a[1]) y0row[k + 1] = mix(y0row[k + 1], c.y, a[1]);
                if (a[2]) y1row[k] = mix(y1row[k], c.y, a[2]);
                if (a[3]) y1row[k + 1] = mix(y1row[k + 1], c.y, a[3]);
                const bool in[4] = {true, two, m1 != nullptr, m1 != nullptr && two};
                blendBlock((x0 + k) / 2, (y0 + r) / 2, a, in, c);
            }
            if (clear) {
                std::memset(m0, 0, static_cast<size_t>(w));
                if (m1 != nullptr) std::memset(m1, 0, static_cast<size_t>(w));
            }
        }
    }

    // A solid rectangle (half-open, any coordinates).
    void fill(const Box &want, const Yuv &c) {
        const Box b{std::max<int64_t>(0, want.x0), std::max<int64_t>(0, want.y0),
                    std::min<int64_t>(img_.width, want.x1), std::min<int64_t>(img_.height, want.y1)};
        if (b.empty()) return;
        const size_t stride = static_cast<size_t>(img_.stride);
        for (int64_t y = b.y0; y < b.y1; ++y) {
            std::memset(img_.y + static_cast<size_t>(y) * stride + b.x0, c.y, static_cast<size_t>(b.x1 - b.x0));
        }
        for (int64_t by = b.y0 / 2; by <= (b.y1 - 1) / 2; ++by) {
            const bool rowsWhole = 2 * by >= b.y0 && 2 * by + 2 <= b.y1;
            for (int64_t bx = b.x0 / 2; bx <= (b.x1 - 1) / 2; ++bx) {
                if (!plain_ && rowsWhole && 2 * bx >= b.x0 && 2 * bx + 2 <= b.x1) {
                    solidBlock(static_cast<int>(bx), static_cast<int>(by), c);
                    continue;
                }
                int a[4];
                bool in[4];
                for (int p = 0; p < 4; ++p) {
                    const int64_t x = 2 * bx + (p & 1), y = 2 * by + (p >> 1);
                    in[p] = x < img_.width && y < img_.height;
                    a[p] = x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1 ? 255 : 0;
                }
                blendBlock(static_cast<int>(bx), static_cast<int>(by), a, in, c);
            }
        }
    }

private:
    static bool zero8(const uint8_t *p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v == 0;
    }

    size_t blockOf(int bx, int by) const {
        return static_cast<size_t>(by) * static_cast<size_t>((img_.width + 1) / 2) + static_cast<size_t>(bx);
    }

    uint8_t *chroma(int bx, int by) const {
        return img_.uv + static_cast<size_t>(by) * static_cast<size_t>(img_.stride) + 2 * static_cast<size_t>(bx);
    }

    // A whole block of its 4 pixels covered: the colour, split or not.
    void solidBlock(int bx, int by, const Yuv &c) {
        uint8_t *uv = chroma(bx, by);
        uv[0] = static_cast<uint8_t>(c.u);
        uv[1] = static_cast<uint8_t>(c.v);
        if (uint32_t slot = s_.slotOf[blockOf(bx, by)]) {
            s_.pixels[slot - 1] = {uv[0], uv[0], uv[0], uv[0], uv[1], uv[1], uv[1], uv[1]};
        }
    }

    // Chroma block (bx, by) with its pixels' coverages a (those with in set
    // are in the picture): one mix of the block when they are all alike and
    // the block is whole; else each pixel's own, the block their mean.
    void blendBlock(int bx, int by, const int a[4], const bool in[4], const Yuv &c) {
        uint8_t *uv = chroma(bx, by);
        const size_t block = blockOf(bx, by);
        uint32_t &slot = s_.slotOf[block];
        int first = -1;
        bool alike = true;
        for (int p = 0; p < 4; ++p) {
            if (!in[p]) continue;
            if (first < 0) first = a[p];
            alike = alike && a[p] == first;
        }
        if (slot == 0 && alike) {
            if (first > 0) {
                uv[0] = mix(uv[0], c.u, first);
                uv[1] = mix(uv[1], c.v, first);
            }
            return;
        }
        if (slot == 0) {
            s_.pixels.push_back({uv[0], uv[0], uv[0], uv[0], uv[1], uv[1], uv[1], uv[1]});
            slot = static_cast<uint32_t>(s_.pixels.size());
            s_.split.push_back(static_cast<uint32_t>(block));
        }
        std::array<uint8_t, 8> &px = s_.pixels[slot - 1];
        int su = 0, sv = 0, n = 0;
        for (int p = 0; p < 4; ++p) {
            if (!in[p]) continue;
            if (a[p]) {
                px[p] = mix(px[p], c.u, a[p]);
                px[4 + p] = mix(px[4 + p], c.v, a[p]);
            }
            su += px[p];
            sv += px[4 + p];
            ++n;
        }
        uv[0] = static_cast<uint8_t>((su + n / 2) / n);
        uv[1] = static_cast<uint8_t>((sv + n / 2) / n);
    }

    const Nv12Image &img_;
    Scratch &s_;
    const bool plain_;
};

// Far enough outside the picture that nothing drawn there reaches into it;
// near enough that OpenCV's fixed-point arithmetic stays in range.
int clampCoord(double v, int size, int reach) {
    const double lo = -reach, hi = static_cast<double>(size) + reach;
    return static_cast<int>(std::lround(std::min(hi, std::max(lo, v))));
}

// A word of a text (the characters between two spaces) as putText draws it
// where it stands in the text: its mask, and where the mask's top-left pixel
// lies from the text's origin.
struct Word {
    std::vector<uint8_t> mask;
    int x, y, w, h;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the drawn pixels' bounds within the mask, half-open
};

// Words drawn once and kept, per thread. putText places each glyph from the
// sum of the advances before it, so a word drawn after the same sum is the
// same pixels moved by whole pixels: the key is the word and that sum. Ids
// and scores come back frame after frame.
struct Words {
    double fontScale = 0;
    int thick = 0;
    size_t bytes = 0;
    std::unordered_map<std::string, Word> cache;
};

Words &words() {
    thread_local Words w;
    return w;
}

constexpr size_t kWordBytes = size_t{4} << 20;  // a few hundred words at 1080p

const Word &wordOf(const std::string &text, size_t start, size_t len, const Style &st) {
    Words &ws = words();
    if (ws.fontScale != st.fontScale || ws.thick != st.thick || ws.bytes > kWordBytes) {
        ws.cache.clear();
        ws.bytes = 0;
        ws.fontScale = st.fontScale;
        ws.thick = st.thick;
    }
    const std::string prefix = text.substr(0, start), word = text.substr(start, len);
    // Advances are whole numbers at scale 1, so this is their exact sum.
    const int advance = prefix.empty() ? 0 : cv::getTextSize(prefix, kFont, 1.0, 0, nullptr).width;
    const std::string key = word + '\n' + std::to_string(advance);
    auto it = ws.cache.find(key);
    if (it != ws.cache.end()) return it->second;
    int base = 0;
    const cv::Size size = cv::getTextSize(word, kFont, st.fontScale, st.thick, &base);
    const int from = prefix.empty() ? 0 : cv::getTextSize(prefix, kFont, st.fontScale, 0, nullptr).width;
    // Strokes reach a little past the measured box. The space before the word
    // (16 units of advance) keeps the glyphs before it out of the mask.
    const int mx = st.thick + 2, my = st.thick + 3 + size.height / 4;
    Word w;
    w.x = from - mx;
    w.y = -size.height - my;
    w.w = size.width + 2 * mx;
    w.h = size.height + base + 2 * my;
    w.mask.assign(static_cast<size_t>(w.w) * static_cast<size_t>(w.h), 0);
    cv::Mat mask(w.h, w.w, CV_8UC1, w.mask.data());
    cv::putText(mask, prefix + word, cv::Point(-w.x, -w.y), kFont, st.fontScale, cv::Scalar(255), st.thick);
    const cv::Rect drawn = cv::boundingRect(mask);
    w.x0 = drawn.x;
    w.y0 = drawn.y;
    w.x1 = drawn.x + drawn.width;
    w.y1 = drawn.y + drawn.height;
    ws.bytes += w.mask.size() + key.size();
    return ws.cache.emplace(key, std::move(w)).first->second;
}

// Text blended in colour c, word by word from the cache.
void drawText(Canvas &canvas, const std::string &text, cv::Point org, const Style &st, const Yuv &c) {
    int base = 0;
    const cv::Size ts = cv::getTextSize(text, kFont, st.fontScale, st.thick, &base);
    const int64_t mx = st.thick + 2, my = st.thick + 3 + ts.height / 4;
    const Box b = canvas.region(int64_t{org.x} - mx, int64_t{org.y} - ts.height - my, int64_t{org.x} + ts.width + mx,
                                int64_t{org.y} + base + my);
    if (b.empty()) return;
    const int w = static_cast<int>(b.x1 - b.x0), h = static_cast<int>(b.y1 - b.y0);
    std::vector<uint8_t> &buf = scratch().textMask;
    buf.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
    if (canvas.plain() || org.x - mx < 0 || org.y - ts.height - my < 0 || org.x + ts.width + mx > canvas.width() ||
        org.y + base + my > canvas.height()) {
        // Cut by the picture's edge, where OpenCV's clipping moves a stroke's
        // pixels: drawn there as the BGR drawing draws it.
        cv::Mat mask(h, w, CV_8UC1, buf.data());
        cv::putText(mask, text, cv::Point(static_cast<int>(org.x - b.x0), static_cast<int>(org.y - b.y0)), kFont,
                    st.fontScale, cv::Scalar(255), st.thick);
        canvas.blend(b, buf.data(), static_cast<size_t>(w), c, false);
        return;
    }
    struct {
        int64_t x, y;
    } lo{w, h}, hi{0, 0};
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        const size_t end = std::min(text.size(), text.find(' ', i));
        const Word &word = wordOf(text, i, end - i, st);
        i = end;
        // The word's drawn pixels over the text's mask (inside the picture, as the text is here).
        const int64_t wx = int64_t{org.x} + word.x - b.x0, wy = int64_t{org.y} + word.y - b.y0;
        const int64_t c0 = std::max<int64_t>(word.x0, -wx), c1 = std::min<int64_t>(word.x1, w - wx);
        const int64_t r0 = std::max<int64_t>(word.y0, -wy), r1 = std::min<int64_t>(word.y1, h - wy);
        if (c0 >= c1 || r0 >= r1) continue;
        lo = {std::min(lo.x, wx + c0), std::min(lo.y, wy + r0)};
        hi = {std::max(hi.x, wx + c1), std::max(hi.y, wy + r1)};
        const size_t n = static_cast<size_t>(c1 - c0);
        for (int64_t r = r0; r < r1; ++r) {
            const uint8_t *src = &word.mask[static_cast<size_t>(r * word.w + c0)];
            uint8_t *dst = &buf[static_cast<size_t>((wy + r) * w + wx + c0)];
            for (size_t k = 0; k < n; ++k) dst[k] = std::max(dst[k], src[k]);
        }
    }
    if (lo.x >= hi.x) return;
    // Only the rows and columns drawn on, in whole blocks.
    const Box drawn = canvas.region(b.x0 + lo.x, b.y0 + lo.y, b.x0 + hi.x, b.y0 + hi.y);
    canvas.blend(drawn, &buf[static_cast<size_t>((drawn.y0 - b.y0) * w + (drawn.x0 - b.x0))], static_cast<size_t>(w), c,
                 false);
}

// Blends and clears the picture-sized mask over the regions, then marks it clean.
void flush(Canvas &canvas, cv::Mat &mask, const std::vector<Box> &regions, const Yuv &c) {
    for (const Box &b : regions) {
        canvas.blend(b, mask.ptr<uint8_t>(static_cast<int>(b.y0)) + b.x0, mask.step, c, true);
    }
    scratch().dirty = false;
}

// A box's outline: the ring between an outer and an inner rectangle, cut into
// up to four disjoint even-aligned regions.
void drawOutline(Canvas &canvas, const tq_motor_box &bx, const Style &st, const Yuv &c) {
    const int reach = 2 * st.thick + 8;
    const int x1 = clampCoord(bx.x1, canvas.width(), reach), x2 = clampCoord(bx.x2, canvas.width(), reach);
    const int y1 = clampCoord(bx.y1, canvas.height(), reach), y2 = clampCoord(bx.y2, canvas.height(), reach);
    const int64_t lx = std::min(x1, x2), hx = std::max(x1, x2), ly = std::min(y1, y2), hy = std::max(y1, y2);
    const int64_t m = st.thick / 2 + 2;  // OpenCV's strokes reach (thick + 1) / 2 past the corners' lines
    const Box out = canvas.region(lx - m, ly - m, hx + m + 1, hy + m + 1);
    if (out.empty()) return;
    // Inner rectangle shrunk to even bounds, so the ring's parts stay whole blocks.
    const Box in{std::max(out.x0, ceilEven(lx + m)), std::max(out.y0, ceilEven(ly + m)),
                 std::min(out.x1, floorEven(hx - m + 1)), std::min(out.y1, floorEven(hy - m + 1))};
    std::vector<Box> regions;
    if (in.empty()) {
        regions.push_back(out);
    } else {
        regions.push_back({out.x0, out.y0, out.x1, in.y0});
        regions.push_back({out.x0, in.y1, out.x1, out.y1});
        regions.push_back({out.x0, in.y0, in.x0, in.y1});
        regions.push_back({in.x1, in.y0, out.x1, in.y1});
    }
    Scratch &s = scratch();
    cv::Mat mask = s.frame(canvas.width(), canvas.height());
    s.dirty = true;
    cv::rectangle(mask, cv::Point(x1, y1), cv::Point(x2, y2), cv::Scalar(255), st.thick);
    flush(canvas, mask, regions, c);
}

// An anti-aliased polyline: blended over the tiles its strokes reach.
void drawPolyline(Canvas &canvas, const std::vector<cv::Point2d> &points, int thick, const Yuv &c) {
    constexpr int kTile = 32;
    const int w = canvas.width(), h = canvas.height();
    const int reach = thick + 8;
    std::vector<cv::Point> pts;
    pts.reserve(points.size());
    for (const cv::Point2d &p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
        pts.emplace_back(clampCoord(p.x, w, 1 << 20), clampCoord(p.y, h, 1 << 20));
    }
    if (pts.empty()) return;
    const int tilesX = (w + kTile - 1) / kTile, tilesY = (h + kTile - 1) / kTile;
    Scratch &s = scratch();
    s.tiles.assign(static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY), 0);
    // A tile is reached when its centre is within the stroke's reach plus half its diagonal of a segment.
    const double near = reach + kTile * 0.7072;
    std::vector<Box> regions;
    auto mark = [&](cv::Point a, cv::Point e) {
        const int64_t lx = std::max<int64_t>(0, (std::min(a.x, e.x) - reach) / kTile);
        const int64_t hx = std::min<int64_t>(tilesX - 1, (int64_t{std::max(a.x, e.x)} + reach) / kTile);
        const int64_t ly = std::max<int64_t>(0, (std::min(a.y, e.y) - reach) / kTile);
        const int64_t hy = std::min<int64_t>(tilesY - 1, (int64_t{std::max(a.y, e.y)} + reach) / kTile);
        const double dx = e.x - a.x, dy = e.y - a.y, len2 = dx * dx + dy * dy;
        for (int64_t ty = ly; ty <= hy; ++ty) {
            for (int64_t tx = lx; tx <= hx; ++tx) {
                uint8_t &t = s.tiles[static_cast<size_t>(ty * tilesX + tx)];
                if (t) continue;
                const double px = tx * kTile + kTile / 2.0 - a.x, py = ty * kTile + kTile / 2.0 - a.y;
                const double u = len2 > 0 ? std::min(1.0, std::max(0.0, (px * dx + py * dy) / len2)) : 0.0;
                const double qx = px - u * dx, qy = py - u * dy;
                if (qx * qx + qy * qy > near * near) continue;
                t = 1;
                regions.push_back(canvas.region(tx * kTile, ty * kTile, (tx + 1) * kTile, (ty + 1) * kTile));
            }
        }
    };
    for (size_t i = 0; i + 1 < pts.size(); ++i) mark(pts[i], pts[i + 1]);
    if (pts.size() == 1) mark(pts[0], pts[0]);
    if (regions.empty()) return;
    cv::Mat mask = s.frame(w, h);
    s.dirty = true;
    cv::polylines(mask, pts, false, cv::Scalar(255), thick, cv::LINE_AA);
    flush(canvas, mask, regions, c);
}

void drawPlanes(const Nv12Image &img, const tq_motor_result &r, const ClassNames &names, const FrameTracks *tracks,
                bool plain) {
    Canvas canvas(img, plain);
    const Style st(img.width, img.height);
    if (tracks != nullptr && tracks->drawLines != nullptr) {
        for (const LineDef &l : *tracks->drawLines) {
            drawPolyline(canvas, {{l.x1, l.y1}, {l.x2, l.y2}}, st.thick + 1, lineYuv());
            if (std::isfinite(l.x1) && std::isfinite(l.y1) && std::fabs(l.x1) < 1e6 && std::fabs(l.y1) < 1e6) {
                const cv::Point a(static_cast<int>(std::lround(l.x1)), static_cast<int>(std::lround(l.y1)));
                drawText(canvas, l.name, a + cv::Point(4, -6), st, lineYuv());
            }
        }
    }
    std::vector<cv::Point2d> trailPoints;
    for (int i = 0; i < std::min(r.num_boxes, TQ_MOTOR_MAX_BOXES); ++i) {
        const tq_motor_box &b = r.boxes[i];
        const Yuv &c = classYuv(b.class_id);
        drawOutline(canvas, b, st, c);
        const size_t k = static_cast<size_t>(i);
        if (const std::vector<tq_track_point> *trail = trailOf(tracks, k)) {
            trailPoints.clear();
            for (const tq_track_point &p : *trail) {
                trailPoints.emplace_back(p.x, p.y);
            }
            drawPolyline(canvas, trailPoints, st.thick, c);
        }
        const std::string label = labelOf(b, trackIdOf(tracks, k), names);
        int base = 0;
        const cv::Size ts = cv::getTextSize(label, kFont, st.fontScale, st.thick, &base);
        const int64_t ty = std::max<int64_t>(ts.height + 2, b.y1);
        // FILLED takes both corners in.
        canvas.fill({b.x1, ty - ts.height - 2, int64_t{b.x1} + ts.width + 1, ty + base - 2 + 1}, c);
        drawText(canvas, label, cv::Point(b.x1, static_cast<int>(ty - 2)), st, textYuv());
    }
}

}  // namespace

cv::Mat annotate(const Frame &f, const tq_motor_result &r, const ClassNames &names, const FrameTracks *tracks) {
    cv::Mat img = frame_convert::nv12ToBgr(f.nv12.data(), f.width, f.height);
    drawOnto(img, r, names, tracks);
    return img;
}

void annotateInto(cv::Mat &bgr, const Frame &f, const tq_motor_result &r, const ClassNames &names,
                  const FrameTracks *tracks) {
    bgr.create(f.height, f.width, CV_8UC3);
    const int stride = static_cast<int>(frame_convert::strideOf(f.width));
    const uint8_t *y = f.nv12.data();
    const uint8_t *uv = y + static_cast<size_t>(stride) * frame_convert::rowsOf(f.height);
    // libyuv's RGB24 is OpenCV's BGR byte order; its NV12 matrix is limited-range BT.601.
    libyuv::NV12ToRGB24(y, stride, uv, stride, bgr.data, static_cast<int>(bgr.step), f.width, f.height);
    drawOnto(bgr, r, names, tracks);
}

void drawNv12(const Nv12Image &img, const tq_motor_result &r, const ClassNames &names, const FrameTracks *tracks) {
    if (img.y == nullptr || img.uv == nullptr || img.width <= 0 || img.height <= 0 ||
        img.stride < ((img.width + 1) & ~1)) {
        return;
    }
    drawPlanes(img, r, names, tracks, false);
}

void drawNv12Plain(const Nv12Image &img, const tq_motor_result &r, const ClassNames &names, const FrameTracks *tracks) {
    if (img.y == nullptr || img.uv == nullptr || img.width <= 0 || img.height <= 0 ||
        img.stride < ((img.width + 1) & ~1)) {
        return;
    }
    drawPlanes(img, r, names, tracks, true);
}
