// tq_motor_detect: runs the detector on pictures and raw NV12 frames and
// writes one JSON object per frame.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "acl/acl.h"
#include "cnn_extractor.h"
#include "dvpp_processx.h"
#include "frame_convert.h"
#include "tq_det_motor.h"
#include "utils.h"
#include "yolov8_nms.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage: tq_motor_detect --model FILE [options] INPUT...\n"
    "\n"
    "Runs the four-class detector on each INPUT: a JPEG or PNG picture, a raw\n"
    "NV12 frame (.nv12 or .yuv; give --size WxH or put _WxH in its name), or a\n"
    "directory of them. Pictures are converted to NV12 the way a video decoder\n"
    "hands frames over (rows padded to 16 bytes, height to 2 rows).\n"
    "\n"
    "options:\n"
    "  --model FILE        offline model (required)\n"
    "  --threshold T       confidence threshold (default 0.25)\n"
    "  --batch N           frames per tq_motor_process_batch call (default 8)\n"
    "  --size WxH          size of raw NV12 inputs\n"
    "  --classes FILE      class names, one per line (default: classes.txt beside the model)\n"
    "  --out FILE          write the JSON lines to FILE instead of standard output\n"
    "  --draw DIR          write an annotated JPEG per frame into DIR\n"
    "  --timing            print per-stage times on standard error\n"
    "  --quiet             no progress bar\n"
    "  --version           print the library's version text\n"
    "  --help              this text\n";

struct Options {
    std::string model;
    float threshold = 0.25f;
    int batch = 8;
    int rawW = 0;
    int rawH = 0;
    std::string classes;
    std::string out;
    std::string draw;
    bool timing = false;
    bool quiet = false;
    std::vector<std::string> inputs;
};

struct Frame {
    std::string file;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> nv12;  // aligned layout
};

[[noreturn]] void usageError(const std::string &msg) {
    std::fprintf(stderr, "tq_motor_detect: %s\n(see --help)\n", msg.c_str());
    std::exit(2);
}

bool parseSize(const std::string &s, int &w, int &h) {
    int a = 0, b = 0;
    char x = 0, rest = 0;
    if (std::sscanf(s.c_str(), "%d%c%d%c", &a, &x, &b, &rest) != 3 || (x != 'x' && x != 'X') || a <= 0 ||
        b <= 0 || a > 16384 || b > 16384) {
        return false;
    }
    w = a;
    h = b;
    return true;
}

Options parseArgs(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usageError(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--version") {
            std::printf("%s\n", tq_motor_getversion());
            std::exit(0);
        } else if (a == "--model") {
            o.model = value();
        } else if (a == "--threshold") {
            std::string v = value();
            char *end = nullptr;
            o.threshold = std::strtof(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0') {
                usageError("bad threshold '" + v + "'");
            }
        } else if (a == "--batch") {
            std::string v = value();
            char *end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != '\0' || n < 1 || n > 1024) {
                usageError("bad batch size '" + v + "' (1..1024)");
            }
            o.batch = static_cast<int>(n);
        } else if (a == "--size") {
            std::string v = value();
            if (!parseSize(v, o.rawW, o.rawH)) {
                usageError("bad size '" + v + "' (WxH, 1..16384 each)");
            }
        } else if (a == "--classes") {
            o.classes = value();
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--draw") {
            o.draw = value();
        } else if (a == "--timing") {
            o.timing = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (!a.empty() && a[0] == '-') {
            usageError("unknown option " + a);
        } else {
            o.inputs.push_back(a);
        }
    }
    if (o.model.empty()) {
        usageError("--model is required");
    }
    if (o.inputs.empty()) {
        usageError("no input files");
    }
    return o;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool isPicture(const fs::path &p) {
    const std::string e = lower(p.extension().string());
    return e == ".jpg" || e == ".jpeg" || e == ".png";
}

bool isRaw(const fs::path &p) {
    const std::string e = lower(p.extension().string());
    return e == ".nv12" || e == ".yuv";
}

std::vector<std::string> expandInputs(const std::vector<std::string> &inputs) {
    std::vector<std::string> files;
    for (const auto &in : inputs) {
        std::error_code ec;
        if (fs::is_directory(in, ec)) {
            std::vector<std::string> found;
            for (const auto &e : fs::directory_iterator(in, ec)) {
                if (e.is_regular_file() && (isPicture(e.path()) || isRaw(e.path()))) {
                    found.push_back(e.path().string());
                }
            }
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else {
            files.push_back(in);
        }
    }
    return files;
}

bool sizeFromName(const std::string &name, int &w, int &h) {
    const std::string stem = fs::path(name).stem().string();
    const auto us = stem.rfind('_');
    return us != std::string::npos && parseSize(stem.substr(us + 1), w, h);
}

bool loadFrame(const std::string &file, const Options &o, Frame &f, std::string &err) {
    f.file = file;
    if (isRaw(file)) {
        int w = o.rawW, h = o.rawH;
        if (w == 0 && !sizeFromName(file, w, h)) {
            err = "no size for raw frame (give --size WxH)";
            return false;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            err = "cannot read file";
            return false;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t stride = frame_convert::strideOf(w);
        const size_t aligned = frame_convert::nv12Bytes(w, h);
        const size_t packed = static_cast<size_t>(w) * h * 3 / 2;
        if (bytes.size() == aligned) {
            f.nv12 = std::move(bytes);
        } else if (bytes.size() == packed && w % 2 == 0 && h % 2 == 0) {
            f.nv12.assign(aligned, 0);
            for (int r = 0; r < h * 3 / 2; ++r) {
                std::memcpy(&f.nv12[static_cast<size_t>(r) * stride], &bytes[static_cast<size_t>(r) * w], static_cast<size_t>(w));
            }
        } else {
            err = "file size " + std::to_string(bytes.size()) + " does not fit an NV12 frame of " + std::to_string(w) +
                  "x" + std::to_string(h);
            return false;
        }
        f.width = w;
        f.height = h;
        return true;
    }
    if (!isPicture(file)) {
        err = "not a JPEG, PNG or NV12 file";
        return false;
    }
    cv::Mat bgr = cv::imread(file, cv::IMREAD_COLOR);
    if (bgr.empty()) {
        err = "cannot decode picture";
        return false;
    }
    f.width = bgr.cols;
    f.height = bgr.rows;
    f.nv12 = frame_convert::bgrToNv12(bgr);
    return true;
}

cv::Mat frameToBgr(const Frame &f) { return frame_convert::nv12ToBgr(f.nv12.data(), f.width, f.height); }

std::string jsonString(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

std::vector<std::string> loadClasses(const Options &o) {
    std::string path = o.classes;
    if (path.empty()) {
        path = (fs::path(o.model).parent_path() / "classes.txt").string();
    }
    std::vector<std::string> names;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    if (!o.classes.empty() && names.empty()) {
        std::fprintf(stderr, "tq_motor_detect: cannot read class names from %s\n", path.c_str());
        std::exit(2);
    }
    return names;
}

std::string className(const std::vector<std::string> &names, int id) {
    if (id >= 0 && static_cast<size_t>(id) < names.size()) {
        return names[static_cast<size_t>(id)];
    }
    return "class" + std::to_string(id);
}

std::string frameJson(const Frame &f, const tq_motor_result &r, const std::vector<std::string> &names) {
    std::ostringstream js;
    js.precision(6);
    js << "{\"file\":" << jsonString(f.file) << ",\"width\":" << f.width << ",\"height\":" << f.height
       << ",\"boxes\":[";
    for (int i = 0; i < r.num_boxes; ++i) {
        const tq_motor_box &b = r.boxes[i];
        js << (i ? "," : "") << "{\"class\":" << jsonString(className(names, b.class_id)) << ",\"class_id\":"
           << b.class_id << ",\"score\":" << b.score << ",\"x1\":" << b.x1 << ",\"y1\":" << b.y1 << ",\"x2\":" << b.x2
           << ",\"y2\":" << b.y2 << "}";
    }
    js << "]}";
    return js.str();
}

void drawFrame(const Frame &f, const tq_motor_result &r, const std::vector<std::string> &names, const std::string &dir) {
    static const cv::Scalar colours[] = {{60, 200, 60}, {40, 120, 255}, {255, 160, 40}, {200, 60, 220}};
    cv::Mat img = frameToBgr(f);
    const double fontScale = std::max(0.4, std::min(img.cols, img.rows) / 900.0);
    const int thick = std::max(1, static_cast<int>(std::lround(fontScale * 2)));
    for (int i = 0; i < r.num_boxes; ++i) {
        const tq_motor_box &b = r.boxes[i];
        const cv::Scalar c = colours[static_cast<unsigned>(b.class_id) % 4];
        cv::rectangle(img, cv::Point(b.x1, b.y1), cv::Point(b.x2, b.y2), c, thick);
        char label[96];
        std::snprintf(label, sizeof label, "%s %.2f", className(names, b.class_id).c_str(), b.score);
        int base = 0;
        const cv::Size ts = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, fontScale, thick, &base);
        const int ty = std::max(ts.height + 2, b.y1);
        cv::rectangle(img, cv::Point(b.x1, ty - ts.height - 2), cv::Point(b.x1 + ts.width, ty + base - 2), c, cv::FILLED);
        cv::putText(img, label, cv::Point(b.x1, ty - 2), cv::FONT_HERSHEY_SIMPLEX, fontScale, cv::Scalar(0, 0, 0), thick);
    }
    const fs::path out = fs::path(dir) / (fs::path(f.file).stem().string() + "_det.jpg");
    if (!cv::imwrite(out.string(), img)) {
        std::fprintf(stderr, "tq_motor_detect: cannot write %s\n", out.c_str());
    }
}

void progress(size_t done, size_t total) {
    const int width = 30;
    const int filled = static_cast<int>(width * done / std::max<size_t>(total, 1));
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu", filled, "==============================", width - filled, "", done,
                 total);
    if (done == total) {
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the library's stages one by one on the same frame, to show where the
// time goes. Uses its own model and channel, like a second handle.
struct StageTimer {
    aclrtStream stream = nullptr;
    tq_utils::CNNExtract extractor;
    DvppProcessx dvpp;
    bool ready = false;
    double copy = 0, letterbox = 0, inference = 0, fetch = 0, nms = 0, batchTotal = 0;
    size_t frames = 0;

    bool init(const Options &o) {
        if (aclrtCreateStream(&stream) != ACL_SUCCESS) {
            return false;
        }
        extractor.confThreshold_ = o.threshold;
        ready = extractor.Init(o.model.c_str()) == 0 && dvpp.InitResource(stream) == 0;
        return ready;
    }
    ~StageTimer() {
        extractor.Release();
        dvpp.DestroyResource();
        if (stream != nullptr) {
            aclrtDestroyStream(stream);
        }
    }
    void run(const Frame &f) {
        zr_img img{const_cast<uint8_t *>(f.nv12.data()), f.width, f.height, 0};
        auto t0 = Clock::now();
        ImageData copyRec, boxed;
        if (Utils::CopyzrImageDataToDvppV2(copyRec, img) != 0) {
            return;
        }
        auto t1 = Clock::now();
        if (dvpp.CropAndPadding(boxed, copyRec, extractor.GetInputWidth(), extractor.GetInputHeight()) != 0) {
            return;
        }
        auto t2 = Clock::now();
        if (extractor.Inference(boxed) != 0) {
            return;
        }
        auto t3 = Clock::now();
        std::vector<float> raw;
        if (extractor.PostProcess(raw) != 0) {
            return;
        }
        auto t4 = Clock::now();
        std::vector<std::vector<float>> rows;
        nms_yolov8(rows, raw, static_cast<int32_t>(raw.size() / 8), 8, extractor.confThreshold_, 0.8f);
        auto t5 = Clock::now();
        copy += ms(t1 - t0);
        letterbox += ms(t2 - t1);
        inference += ms(t3 - t2);
        fetch += ms(t4 - t3);
        nms += ms(t5 - t4);
        ++frames;
    }
    void report(size_t batchFrames) const {
        if (frames == 0 || batchFrames == 0) {
            return;
        }
        const double n = static_cast<double>(frames);
        const double staged = (copy + letterbox + inference + fetch + nms) / n;
        const double whole = batchTotal / static_cast<double>(batchFrames);
        std::fprintf(stderr,
                     "timing per frame (ms, %zu frames):\n"
                     "  copy to DVPP     %8.3f\n  letterbox        %8.3f\n  inference        %8.3f\n"
                     "  output fetch     %8.3f\n  decode + NMS     %8.3f\n  mapping + other  %8.3f\n"
                     "  whole batch call %8.3f\n",
                     frames, copy / n, letterbox / n, inference / n, fetch / n, nms / n,
                     std::max(0.0, whole - staged), whole);
    }
};

}  // namespace

int main(int argc, char **argv) {
    const Options o = parseArgs(argc, argv);
    const std::vector<std::string> files = expandInputs(o.inputs);
    if (files.empty()) {
        std::fprintf(stderr, "tq_motor_detect: no input files found\n");
        return 2;
    }
    struct stat st {};
    if (stat(o.model.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "tq_motor_detect: cannot read model %s\n", o.model.c_str());
        return 1;
    }
    if (!o.draw.empty()) {
        std::error_code ec;
        fs::create_directories(o.draw, ec);
        if (ec) {
            std::fprintf(stderr, "tq_motor_detect: cannot create %s: %s\n", o.draw.c_str(), ec.message().c_str());
            return 1;
        }
    }
    const std::vector<std::string> names = loadClasses(o);

    std::ofstream outFile;
    std::ostream *out = &std::cout;
    if (!o.out.empty()) {
        outFile.open(o.out);
        if (!outFile) {
            std::fprintf(stderr, "tq_motor_detect: cannot write %s\n", o.out.c_str());
            return 1;
        }
        out = &outFile;
    }

    if (aclInit(nullptr) != ACL_SUCCESS || aclrtSetDevice(0) != ACL_SUCCESS) {
        std::fprintf(stderr, "tq_motor_detect: cannot open the device\n");
        return 1;
    }
    int rc = 0;
    {
        void *handle = nullptr;
        tq_motor_param param{};
        param.model_path = o.model.c_str();
        param.conf_threshold = o.threshold;
        if (tq_motor_init(&handle, &param) != 0) {
            std::fprintf(stderr, "tq_motor_detect: cannot load model %s\n", o.model.c_str());
            aclrtResetDevice(0);
            aclFinalize();
            return 1;
        }
        StageTimer timer;
        if (o.timing && !timer.init(o)) {
            std::fprintf(stderr, "tq_motor_detect: timing set-up failed\n");
        }
        const bool showProgress = !o.quiet && files.size() > 4;
        std::vector<tq_motor_result> results(static_cast<size_t>(o.batch));
        size_t done = 0, batchFrames = 0;
        for (size_t start = 0; start < files.size(); start += static_cast<size_t>(o.batch)) {
            std::vector<Frame> frames;
            for (size_t i = start; i < std::min(files.size(), start + static_cast<size_t>(o.batch)); ++i) {
                Frame f;
                std::string err;
                if (!loadFrame(files[i], o, f, err)) {
                    std::fprintf(stderr, "%stq_motor_detect: %s: %s\n", showProgress ? "\n" : "", files[i].c_str(),
                                 err.c_str());
                    rc = 1;
                    continue;
                }
                frames.push_back(std::move(f));
            }
            std::vector<zr_img> imgs;
            for (auto &f : frames) {
                imgs.push_back(zr_img{f.nv12.data(), f.width, f.height, 0});
            }
            if (!imgs.empty()) {
                auto t0 = Clock::now();
                const int32_t status =
                    tq_motor_process_batch(handle, imgs.data(), static_cast<int32_t>(imgs.size()), results.data());
                timer.batchTotal += ms(Clock::now() - t0);
                batchFrames += imgs.size();
                if (status != 0) {
                    std::fprintf(stderr, "tq_motor_detect: detection failed with status %d\n", status);
                    rc = 1;
                    break;
                }
                for (size_t i = 0; i < frames.size(); ++i) {
                    *out << frameJson(frames[i], results[i], names) << "\n";
                    if (!o.draw.empty()) {
                        drawFrame(frames[i], results[i], names, o.draw);
                    }
                    if (timer.ready) {
                        timer.run(frames[i]);
                    }
                }
            }
            done = std::min(files.size(), start + static_cast<size_t>(o.batch));
            if (showProgress) {
                progress(done, files.size());
            }
        }
        out->flush();
        if (o.timing) {
            timer.report(batchFrames);
        }
        tq_motor_release(handle);
    }
    aclrtResetDevice(0);
    aclFinalize();
    return rc;
}
