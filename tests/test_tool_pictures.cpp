// tq_motor_detect on pictures and raw frames: the sample frames end to end,
// and bad input of every kind as one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "temp_dir.h"
#include "tool_support.h"

namespace {

using namespace tq_tool_test;

// The source tree is only read: tests take the samples and demo.onnx from here and copy whatever
// they alter into their own temporary directory.
const fs::path kModelDir = fs::path(TQ_SOURCE_DIR) / "model";

// Resumes the search one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". An empty `what` gives the text's length plus one, not zero.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        ++n;
    }
    return n;
}

// Runs modelPath() rather than the fixed-output model, so exact detections are not pinned down.
// What is checked is the form and range of each record, one record per sample, and at least one
// box overall.
TEST(ToolPictures, DetectsTheSampleFrames) {
    tq_test::TempDir tmp("tq_tool_samples_");
    const fs::path out = tmp.path();
    const RunResult r =
        runTool("--model " + quote(modelPath()) + " --quiet --batch 3 --draw " + quote((out / "pics").string()) +
                    " --out " + quote((out / "det.jsonl").string()) + " " + quote((kModelDir / "samples").string()),
                out);
    ASSERT_EQ(r.status, 0) << r.err;
    // With --out given the records go to the file, so standard output has to stay empty.
    EXPECT_EQ(r.out, "");
    const std::vector<json> lines = parseLines(readFile(out / "det.jsonl"));
    const std::vector<std::string> names = {"car", "truck", "motorbike", "bicycle"};
    size_t boxes = 0;
    for (const json &v : lines) {
        const int w = v.at("width"), h = v.at("height");
        EXPECT_GT(w, 0);
        EXPECT_GT(h, 0);
        // Pictures share one stream name and stand alone: each is frame 0 of its own source and
        // has no time, hence the null pts.
        EXPECT_EQ(v.at("stream"), "pictures");
        EXPECT_EQ(v.at("frame"), 0);
        EXPECT_TRUE(v.at("pts").is_null());
        EXPECT_TRUE(fs::exists(v.at("source").get<std::string>())) << v.at("source");
        for (const json &b : v.at("boxes")) {
            ++boxes;
            EXPECT_NE(std::find(names.begin(), names.end(), b.at("class").get<std::string>()), names.end());
            // `names` is in class_id order, so class_id 2 must come with "motorbike". at() throws
            // for an id above 3, which fails the test instead of reading past the list.
            EXPECT_EQ(b.at("class"), names.at(b.at("class_id").get<size_t>()));
            EXPECT_GT(b.at("score").get<double>(), 0.25);
            // Corners are inclusive pixel positions: in a picture 1280 wide, x2 may be 1279 at
            // most.
            EXPECT_LE(b.at("x2").get<int>(), w - 1);
            EXPECT_LE(b.at("y2").get<int>(), h - 1);
            EXPECT_GE(b.at("x1").get<int>(), 0);
            EXPECT_GE(b.at("y1").get<int>(), 0);
        }
        // imread gives an empty Mat for a file it cannot read. Its 0 columns then differ from w,
        // so a missing or broken drawing fails here without a check of its own.
        const cv::Mat pic = cv::imread(v.at("drawing").get<std::string>());
        EXPECT_EQ(pic.cols, w);
        EXPECT_EQ(pic.rows, h);
    }
    size_t samples = 0;
    for (const auto &e : fs::directory_iterator(kModelDir / "samples")) {
        const std::string ext = e.path().extension().string();
        // The bool adds 1 or 0. Raw .nv12 frames count as samples beside the encoded pictures, so
        // a sample that is skipped or written twice shows up in the comparison below.
        samples += ext == ".jpg" || ext == ".png" || ext == ".nv12";
    }
    EXPECT_EQ(lines.size(), samples);
    EXPECT_GT(boxes, 0u);
}

// A fixed-output model whose rows have an infinite score and a class the
// names file does not name.
void writeOddScoreModel(const fs::path &dir) {
    // 16 rows of 8 floats make the 512 bytes declared for the output below; the two sizes have to
    // change together. Rows left at zero have no score and give no box.
    std::vector<float> rows(16 * 8, 0.0f);
    // Four box numbers come first, then one score per class. Infinity at index 4 is therefore
    // class 0, and 0.9 at index 7 in r1 is class 3, beyond the two names written to two.txt.
    const float r0[8] = {112, 112, 40, 40, std::numeric_limits<float>::infinity(), 0, 0, 0};
    const float r1[8] = {50, 50, 20, 20, 0, 0, 0, 0.9f};
    std::copy(r0, r0 + 8, rows.begin());
    std::copy(r1, r1 + 8, rows.begin() + 8);
    std::ofstream d(dir / "odd.txt");
    // The input size 75264 is 224 x 224 x 3 / 2, one and a half bytes a pixel, not the 150528 that
    // the shape's numbers multiply to.
    d << "input images 1,224,224,3 75264 type=4\noutput out 1,16,8 512 bytes";
    // The floats are written as their bytes in memory order, two hex digits each with the high
    // half first, so infinity passes through the text exactly. The bytes must be unsigned: a
    // negative char shifted right would index before the start of `hex`.
    const auto *bytes = reinterpret_cast<const unsigned char *>(rows.data());
    for (size_t i = 0; i < rows.size() * sizeof(float); ++i) {
        static const char hex[] = "0123456789abcdef";
        d << ' ' << hex[bytes[i] >> 4] << hex[bytes[i] & 15];
    }
    d << "\n";
    // Closed before the packer runs, or the end of the text could still be in the stream's buffer.
    d.close();
    const RunResult r = runShell(tq_test::ToolCommand(std::string(TQ_BINARY_DIR) + "/tools/tq_model_pack") + " const " +
                                     quote((dir / "odd.txt").string()) + " -o " + quote((dir / "odd.om").string()),
                                 dir);
    // ASSERT_ macros return without a value, so a helper that uses them has to return void.
    ASSERT_EQ(r.status, 0) << r.err;
    std::ofstream(dir / "two.txt") << "first\nsecond\n";
}

// Builds all the damaged files first, then runs the tool once per row. Status 2 stands for options
// or the files they name being unusable, 1 for a run in which some input failed, 0 for success. A
// failed input does not silence the good ones: rows with status 1 may still expect JSON lines.
TEST(ToolPictures, BadInputTable) {
    tq_test::TempDir tmp("tq_tool_bad_");
    const fs::path t = tmp.path();
    const std::string sample = (kModelDir / "samples" / "sample_1280x720.jpg").string();
    {
        // The name gives the size. A 64 x 64 NV12 frame needs 64 x 64 x 3 / 2 = 6144 bytes, and
        // this file has 8.
        std::ofstream(t / "short_64x64.nv12") << "tooshort";
        std::ofstream(t / "junk.jpg") << "not a jpeg";
        std::ofstream(t / "model.om") << "not a model";
        const std::string jpeg = readFile(sample);
        // The first third keeps the JPEG's header and part of its data, so it still decodes, with
        // a warning, and its line is still expected.
        std::ofstream(t / "truncated.jpg", std::ios::binary) << jpeg.substr(0, jpeg.size() / 3);
        fs::create_directories(t / "mixed");
        fs::create_directories(t / "same");
        const cv::Mat pic = cv::imread(sample);
        cv::Mat small;
        cv::resize(pic, small, cv::Size(160, 90));
        cv::imwrite((t / "mixed" / "a.png").string(), small);
        cv::imwrite((t / "mixed" / "b.png").string(), small);
        // The name sorts this picture between b.png and d.png. With --batch 8 all four fit in one
        // batch, so the refused frame has good neighbours on both sides.
        cv::imwrite((t / "mixed" / "c_tiny.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(90, 90, 90)));
        cv::imwrite((t / "mixed" / "d.png").string(), small);
        cv::imwrite((t / "same" / "same.jpg").string(), small);
        cv::imwrite((t / "same" / "same.png").string(), small);
        cv::imwrite((t / "bad\xff\xfe name.png").string(), small);
        writeOddScoreModel(t);
        // Inputs that open and yield no frame: an empty H.264 file, an MP4
        // whose samples are all zero bytes.
        std::ofstream(t / "empty.h264").close();
        // +faststart puts the index ahead of the "mdat" box. Without it the index would lie after
        // the samples and be wiped with them below, and the file would no longer open as a video.
        ASSERT_EQ(runShell("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=s=160x120:r=10 -frames:v 3 -c:v "
                           "libx264 -movflags +faststart " +
                               quote((t / "dead.mp4").string()),
                           t)
                      .status,
                  0);
        std::string mp4 = readFile(t / "dead.mp4");
        const size_t mdat = mp4.find("mdat");
        ASSERT_NE(mdat, std::string::npos);
        // Starts after the four letters of the box type, so the box's length and name stay valid
        // and only what follows them becomes zero.
        std::fill(mp4.begin() + static_cast<std::ptrdiff_t>(mdat + 4), mp4.end(), '\0');
        std::ofstream(t / "dead.mp4", std::ios::binary) << mp4;
        // MP4s of garbage: random bytes, and an 'ftyp' box before them.
        std::string noise(20000, '\0');
        // A fixed seed gives the same bytes on each run. The unsigned arithmetic wraps modulo
        // 2^32, and the top byte is taken because the low bits of such a generator repeat soon.
        // The first step gives 87628868, whose top byte is 5.
        uint32_t x = 12345;
        for (char &c : noise) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        std::ofstream(t / "noise.mp4", std::ios::binary) << noise;
        // The length has to be passed, since the text starts with a zero byte and would otherwise
        // be empty. The octal \030 is 24, the box's own length, equal to the count given here.
        const std::string ftyp("\0\0\0\030ftypisom\0\0\x02\0isomiso2", 24);
        std::ofstream(t / "boxed.mp4", std::ios::binary) << ftyp << noise;
        // ONNX networks by name and by content.
        fs::copy_file(kModelDir / "demo.onnx", t / "net.onnx");
        // The same network under an offline model's extension: it has to be recognised by its
        // content, not its name.
        fs::copy_file(kModelDir / "demo.onnx", t / "net.om");
        std::ofstream(t / "plain") << "a file, not a directory";
    }
    // The tool's statuses and messages: a model with fixed outputs will do.
    const std::string m = "--model " + quote(fixedModelPath()) + " --quiet ";
    // Only the directory is quoted; text put straight after it, such as /junk.jpg, still belongs
    // to the same shell word.
    const std::string tq = quote(t.string());
    // The x.jpg in many rows does not exist. Those rows expect status 2 and the option's message,
    // so the options have to be judged before any input is opened; a missing input alone gives
    // status 1.
    struct Case {
        std::string name;
        std::string args;
        int status;
        std::vector<std::string> messages;  // all on standard error
        size_t lines;                       // JSON lines on standard output
    } cases[] = {
        {"threshold nan", m + "--threshold nan x.jpg", 2, {"bad threshold 'nan'"}, 0},
        {"threshold inf", m + "--threshold inf x.jpg", 2, {"bad threshold 'inf'"}, 0},
        {"threshold 2", m + "--threshold 2 x.jpg", 2, {"bad threshold '2'"}, 0},
        {"threshold -1", m + "--threshold -1 x.jpg", 2, {"bad threshold '-1'"}, 0},
        {"timeout nan", m + "--timeout nan x.jpg", 2, {"bad timeout 'nan'"}, 0},
        {"linger nan", m + "--mqtt-linger nan x.jpg", 2, {"bad linger time 'nan'"}, 0},
        {"missing path", m + "/nonexistent/x.jpg", 1, {"/nonexistent/x.jpg: no such file"}, 0},
        {"missing video", m + "/nonexistent/x.mp4", 1, {"/nonexistent/x.mp4: no such file"}, 0},
        {"not a picture", m + tq + "/junk.jpg", 1, {"junk.jpg: cannot decode"}, 0},
        {"short raw frame", m + tq + "/short_64x64.nv12", 1, {"short_64x64.nv12: file size 8 does not fit"}, 0},
        {"size zero", m + "--size 0x10 x.nv12", 2, {"bad size"}, 0},
        {"size no height", m + "--size 64 x.nv12", 2, {"bad size"}, 0},
        {"batch zero", m + "--batch 0 x.jpg", 2, {"--batch"}, 0},
        {"every zero", m + "--every 0 x.mp4", 2, {"--every"}, 0},
        // Files named by options that cannot be used are usage errors.
        {"bad model", "--model " + tq + "/model.om " + quote(sample), 2, {"cannot load model"}, 0},
        {"missing model", "--model /nonexistent.om x.jpg", 2, {"cannot read model"}, 0},
        {"ONNX model",
         "--model " + tq + "/net.onnx " + quote(sample),
         2,
         {"net.onnx is an ONNX network, not an offline model: pack it first",
          "tq_model_pack onnx " + (t / "net.onnx").string() + " --size WxH --preset yolov8 -o " +
              (t / "net.om").string()},
         0},
        {"ONNX model named .om", "--model " + tq + "/net.om " + quote(sample), 2, {"is an ONNX network"}, 0},
        {"out in a missing directory",
         m + "--out /nonexistent/d.jsonl " + quote(sample),
         2,
         {"cannot write /nonexistent/d.jsonl"},
         0},
        {"draw under a file", m + "--draw " + tq + "/plain/d " + quote(sample), 2, {"cannot create "}, 0},
        // Files that are no video, whatever their names say.
        {"MP4 of random bytes", m + tq + "/noise.mp4", 1, {"noise.mp4: not a readable video", "1 input could not"}, 0},
        {"MP4 of an ftyp box and garbage",
         m + tq + "/boxed.mp4 " + quote(sample),
         1,
         {"boxed.mp4: not a readable video", "1 input could not"},
         1},
        // Inputs that yield no frame fail the run.
        {"empty H.264", m + tq + "/empty.h264", 1, {"empty.h264: no frame in it", "1 input with no frame"}, 0},
        {"MP4 that decodes nothing",
         m + tq + "/dead.mp4 " + quote(sample),
         1,
         {"dead.mp4: no frame in it", "stream dead: 0 frames", ", no frame", "1 input with no frame"},
         1},
        {"no model", "x.jpg", 2, {"--model is required"}, 0},
        {"unknown option", m + "--frobnicate x.jpg", 2, {"--frobnicate"}, 0},
        {"bad mqtt url", m + "--mqtt http://x/y " + quote(sample), 2, {"bad --mqtt"}, 0},
        {"mqtt topic not UTF-8", m + "--mqtt mqtt://127.0.0.1:1/t\xff " + quote(sample), 2, {"bad --mqtt topic"}, 0},
        {"missing class names", m + "--classes /nonexistent.txt " + quote(sample), 2, {"cannot read class names"}, 0},
        // A damaged picture: the warning names it, its frame is still written, the run fails.
        {"truncated JPEG", m + tq + "/truncated.jpg", 1, {"truncated.jpg: warning: ", "1 picture damaged"}, 1},
        // A refused frame: the frames before and after it are written, it is named with its status.
        {"refused frame",
         m + "--batch 8 " + tq + "/mixed",
         1,
         {"c_tiny.png: frame 0 (2x2) refused by the detector with status -1", "1 frame refused", "[ERROR]"},
         3},
        {"file name not UTF-8", m + quote((t / "bad\xff\xfe name.png").string()), 0, {}, 1},
        {"infinite score, unnamed class",
         "--model " + tq + "/odd.om --classes " + tq + "/two.txt --quiet " + quote(sample),
         0,
         {},
         1},
        {"same stem twice", m + "--draw " + tq + "/drawn " + tq + "/same", 0, {}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + ": " + c.args);
        const RunResult r = runTool(c.args, t);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const auto &msg : c.messages) {
            EXPECT_NE(r.err.find(msg), std::string::npos) << r.err;
        }
        std::vector<json> lines;
        // Whatever is on standard output has to parse as JSON, so a warning that strayed there
        // would fail the row.
        ASSERT_NO_THROW(lines = parseLines(r.out)) << r.out;
        EXPECT_EQ(lines.size(), c.lines) << r.out;
        // The size is tested again because the EXPECT_EQ above does not stop the test, and
        // indexing past the end of `lines` would be undefined.
        if (c.name == "refused frame" && lines.size() == 3) {
            EXPECT_EQ(lines[0].at("source"), (t / "mixed" / "a.png").string());
            EXPECT_EQ(lines[1].at("source"), (t / "mixed" / "b.png").string());
            EXPECT_EQ(lines[2].at("source"), (t / "mixed" / "d.png").string());
            // a.png and d.png hold the same pixels, so the frame after the refused one has to give
            // the same boxes as the first.
            EXPECT_EQ(lines[2].at("boxes"), lines[0].at("boxes"));
        }
        if (c.name == "file name not UTF-8" && lines.size() == 1) {
            // 0xFF and 0xFE can never occur in UTF-8. Each becomes a U+FFFD of its own, bytes EF
            // BF BD, so two bad bytes give two replacements.
            EXPECT_EQ(lines[0].at("source"), (t / "bad\xef\xbf\xbd\xef\xbf\xbd name.png").string());
        }
        if (c.name == "infinite score, unnamed class" && lines.size() == 1) {
            const json &boxes = lines[0].at("boxes");
            ASSERT_EQ(boxes.size(), 2u) << lines[0];
            // JSON has no infinity, so the score is written as null; the box itself is kept and
            // still comes first.
            EXPECT_TRUE(boxes[0].at("score").is_null());
            EXPECT_EQ(boxes[0].at("class"), "first");
            // two.txt names classes 0 and 1 only, so class 3 is written as its number, in a
            // string.
            EXPECT_EQ(boxes[1].at("class"), "3");
            EXPECT_EQ(boxes[1].at("class_id"), 3);
        }
        if (c.name == "same stem twice" && lines.size() == 2) {
            const std::string a = lines[0].at("drawing"), b = lines[1].at("drawing");
            // same.jpg and same.png differ only in extension. Drawings named by stem alone would
            // overwrite each other, and both records would point to one file.
            EXPECT_NE(a, b);
            EXPECT_TRUE(fs::exists(a));
            EXPECT_TRUE(fs::exists(b));
        }
    }
}

// A tiny picture whose header claims w x h: JPEG's SOF0 fields, PNG's IHDR
// with its CRC made good, so only the size is wrong.
std::string patchedPicture(const std::string &ext, uint32_t w, uint32_t h) {
    std::vector<uchar> data;
    // EXPECT_, not ASSERT_, because this function returns a string.
    EXPECT_TRUE(cv::imencode(ext, cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 90, 90)), data));
    // Writes the low `bytes` bytes of v, highest first, as both formats store their numbers: 65500
    // in two bytes is FF DC. It overwrites in place, so no offset in the file moves.
    auto put = [&data](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) data[at + i] = static_cast<uchar>(v >> (8 * (bytes - 1 - i)));
    };
    if (ext == ".jpg") {
        // Looks for the marker FF C0. Two bytes of marker, two of length and one of precision put
        // the height at +5 and the width at +7. The last byte written is sof + 8, which the bound
        // of sof + 9 keeps inside the data.
        size_t sof = 0;
        while (sof + 9 < data.size() && !(data[sof] == 0xFF && data[sof + 1] == 0xC0)) ++sof;
        EXPECT_LT(sof + 9, data.size());
        put(sof + 5, h, 2);
        put(sof + 7, w, 2);
    } else {
        // PNG has an 8-byte signature and a 4-byte length before the type at 12. The width follows
        // at 16 and the height at 20, the reverse of JPEG's order.
        EXPECT_EQ(std::string(data.begin() + 12, data.begin() + 16), "IHDR");
        put(16, w, 4);
        put(20, h, 4);
        // CRC-32 one bit at a time over bytes 12 to 28, the chunk's type and its 13 data bytes but
        // not its length. It has to run after both sizes are written. `0u - (crc & 1u)` is all
        // ones or zero, which applies the polynomial only when the low bit is set; the result is
        // inverted as it is stored at 29.
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t i = 12; i < 29; ++i) {
            crc ^= data[i];
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        put(29, ~crc, 4);
    }
    return std::string(data.begin(), data.end());
}

// Sizes at and beyond the limit, each beside a good picture: a picture whose
// header claims too much is refused before its pixels are allocated (65500 x
// 65500 took 12 GB), named and counted, and the good one still gets its line.
TEST(ToolPictures, PictureSizeTable) {
    tq_test::TempDir tmp("tq_tool_size_");
    const fs::path t = tmp.path();
    const std::string sample = (kModelDir / "samples" / "sample_1280x720.jpg").string();
    struct Case {
        std::string ext;
        uint32_t w, h;
        bool real;            // a whole picture of that size, else a patched header
        std::string message;  // empty: read whole
    } cases[] = {
        {".jpg", 8192, 512, true, ""},
        {".png", 8192, 512, true, ""},
        {".jpg", 8193, 512, true, "picture size 8193 x 512 outside 1..8192 x 1..8192"},
        {".png", 512, 8193, true, "picture size 512 x 8193 outside 1..8192 x 1..8192"},
        {".jpg", 65500, 65500, false, "picture size 65500 x 65500 outside 1..8192 x 1..8192"},
        {".png", 65500, 65500, false, "picture size 65500 x 65500 outside 1..8192 x 1..8192"},
        {".png", 0x7FFFFFFF, 8, false, "picture size 2147483647 x 8 outside 1..8192 x 1..8192"},
        {".png", 0, 8, false, "picture size 0 x 8 outside 1..8192 x 1..8192"},
        // TurboJPEG's own header read refuses a side of 0.
        {".jpg", 8, 0, false, "cannot decode JPEG picture"},
        {".nv12", 8193, 2, false, "picture size 8193 x 2 outside 1..8192 x 1..8192"},
    };
    for (const Case &c : cases) {
        // The size in the name is more than a label: a raw .nv12 file has no header, so its name
        // is where the tool finds its size.
        const std::string name = "p_" + std::to_string(c.w) + "x" + std::to_string(c.h) + c.ext;
        SCOPED_TRACE(name);
        const fs::path dir = t / name;
        fs::create_directories(dir);
        // Each row has its own directory with exactly two inputs, and the good one sorts first.
        fs::copy_file(sample, dir / "a_good.jpg");
        if (c.real) {
            // cv::Mat takes rows before columns, so the height goes first.
            ASSERT_TRUE(cv::imwrite((dir / name).string(), cv::Mat(static_cast<int>(c.h), static_cast<int>(c.w),
                                                                   CV_8UC3, cv::Scalar(60, 90, 120))));
        } else if (c.ext == ".nv12") {
            // 8193 x 2 x 3 / 2 is 8193 x 3 = 24579 bytes, just what the name calls for, so the
            // size limit is the only thing left to complain about.
            std::ofstream(dir / name, std::ios::binary) << std::string(8193 * 3, '\0');
        } else {
            std::ofstream(dir / name, std::ios::binary) << patchedPicture(c.ext, c.w, c.h);
        }
        const RunResult r = runTool("--model " + quote(fixedModelPath()) + " --quiet " + quote(dir.string()), t);
        std::vector<json> lines;
        ASSERT_NO_THROW(lines = parseLines(r.out)) << r.out;
        // Rows at the limit fail the run too: they are read, but the detector refuses them. The
        // messages below tell the two refusals apart.
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
        EXPECT_EQ(lines[0].at("source"), (dir / "a_good.jpg").string());
        if (c.message.empty()) {
            // Read whole: the 224 x 224 model's scaler is what refuses a side of 8192.
            EXPECT_NE(r.err.find(name + ": frame 0 (" + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                 ") refused by the detector"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("could not be read"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find((dir / name).string() + ": " + c.message), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("1 input could not be read"), std::string::npos) << r.err;
        }
    }
}

TEST(ToolPictures, TimingCountsEachFrameOnce) {
    tq_test::TempDir tmp("tq_tool_timing_");
    const fs::path s = kModelDir / "samples";
    const RunResult r =
        runTool("--model " + quote(fixedModelPath()) + " --quiet --timing " +
                    quote((s / "sample_1280x720.jpg").string()) + " " + quote((s / "sample_1920x1080.jpg").string()),
                tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t frames = parseLines(r.out).size();
    EXPECT_EQ(frames, 2u);
    // Two pictures of different sizes must be reported as 2 frames, and the batch step must have
    // one line in the table, not one per picture.
    EXPECT_NE(r.err.find("timing per frame (ms, " + std::to_string(frames) + " frames"), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "detect (batch)"), 1u) << r.err;
}

// The tool loads the stand-in before OpenCV, so the network's loops bind to
// the stand-in's loop entry, which gives each stream's executions a share of
// the cores of their own (bound to OpenCV's, streams would take turns).
TEST(ToolPictures, NetworkLoopsBindToTheStandIn) {
    tq_test::TempDir tmp("tq_tool_bindings_");
    // LD_DEBUG=bindings makes the dynamic loader report each symbol it binds on standard error,
    // mixed with the tool's own messages. The output is long, which is why a failure prints only
    // its first 2000 characters.
    const RunResult r = runShell("LD_DEBUG=bindings " + toolCommand() + " --model " + quote(modelPath()) + " --quiet " +
                                     quote((kModelDir / "samples" / "sample_640x480.jpg").string()),
                                 tmp.path());
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    // The mangled name of cv::parallel_for_(const Range&, const ParallelLoopBody&, double), with
    // the quotes the loader prints around it so that a longer name cannot match.
    const std::string entry = "`_ZN2cv13parallel_for_ERKNS_5RangeERKNS_16ParallelLoopBodyEd'";
    size_t dnn = 0, standIn = 0;
    std::istringstream lines(r.err);
    for (std::string l; std::getline(lines, l);) {
        if (l.find(entry) == std::string::npos || l.find("binding file ") == std::string::npos) continue;
        // A report reads "binding file A to B: ... symbol". The library that needs the symbol is
        // before " to " and the one that supplies it is after, so libopencv_dnn is looked for only
        // in the first part and libascendcl only in the second.
        const size_t to = l.find(" to ");
        if (to == std::string::npos || l.substr(0, to).find("libopencv_dnn") == std::string::npos) continue;
        ++dnn;
        standIn += l.find("libascendcl", to) != std::string::npos;
    }
    // Without this the comparison below would hold at 0 = 0 if no report matched at all.
    EXPECT_GT(dnn, 0u) << "OpenCV's network library made no binding of its loop entry";
    EXPECT_EQ(standIn, dnn);
}

}  // namespace
