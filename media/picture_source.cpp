/*
 * Turns a list of picture files into NV12 frames, one file per call of next. load decides by
 * extension whether a file is raw, reads it whole and hands the bytes to decodePicture, which
 * tells JPEG from PNG by the leading bytes. Claimed sizes are checked before pixel memory is
 * allocated. A file that fails is logged and passed over, while a damaged JPEG that still decodes
 * is delivered and counted.
 */
#include "picture_source.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "frame_convert.h"
#include "log.h"
#include "picture_size.h"

namespace fs = std::filesystem;

bool parseSize(const std::string &s, int &w, int &h) {
    int a = 0, b = 0;
    char x = 0, rest = 0;
    // The last %c catches trailing text: "1920x1080" converts 3 items, "1920x1080p" converts 4 and
    // is refused. w and h are written on success alone. The bound here is looser than
    // picture_size's, so "12000x100" parses and is refused later.
    if (std::sscanf(s.c_str(), "%d%c%d%c", &a, &x, &b, &rest) != 3 || (x != 'x' && x != 'X') || a <= 0 || b <= 0 ||
        a > 16384 || b > 16384) {
        return false;
    }
    w = a;
    h = b;
    return true;
}

namespace {

std::string extensionOf(const std::string &path) {
    std::string e = fs::path(path).extension().string();
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return e;
}

bool readBytes(const std::string &file, std::vector<unsigned char> &bytes, std::string &err) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        err = "no such file";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        err = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    // An empty file is read successfully as zero bytes; decodePicture then reports it as a fault.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        err = "read error";
        return false;
    }
    return true;
}

}  // namespace

bool isPictureFile(const std::string &path) {
    const std::string e = extensionOf(path);
    return e == ".jpg" || e == ".jpeg" || e == ".png";
}

bool isRawFile(const std::string &path) {
    const std::string e = extensionOf(path);
    return e == ".nv12" || e == ".yuv";
}

PictureSource::PictureSource(std::vector<std::string> files, int rawW, int rawH)
    : files_(std::move(files)), rawW_(rawW), rawH_(rawH) {}

FrameSource::Next PictureSource::next(Frame &f) {
    if (pos_ >= files_.size() || stop_) {
        return Next::End;
    }
    const std::string &file = files_[pos_];
    // Moved on before loading, so a failing file is not tried again and remaining() no longer
    // counts the one in work. stop_ is looked at between files; a load under way runs to its end.
    ++pos_;
    f = Frame{};
    f.source = file;
    std::string err;
    if (!load(file, f, err)) {
        detect_log::error(file + ": " + err);
        return Next::Failed;
    }
    return Next::Frame;
}

namespace {

PictureRead decodeRaw(const std::vector<unsigned char> &bytes, int w, int h, Frame &f) {
    PictureRead r;
    // load has already checked this for its own files; repeating it here covers direct callers of
    // decodePicture.
    r.detail = picture_size::refusal(w, h);
    if (!r.detail.empty()) {
        r.fault = PictureRead::RawSizeRefused;
        return r;
    }
    const size_t stride = frame_convert::strideOf(w);
    const size_t aligned = frame_convert::nv12Bytes(w, h);
    const size_t packed = static_cast<size_t>(w) * h * 3 / 2;
    // Two sizes fit. For 1000x600 the stride is 1008, so an aligned file has 907200 bytes and a
    // packed one 900000. With a width divisible by 16 and an even height both are equal, and the
    // plain copy is right for either.
    if (bytes.size() == aligned) {
        f.nv12.assign(bytes.begin(), bytes.end());
    } else if (bytes.size() == packed && w % 2 == 0 && h % 2 == 0) {
        f.nv12.assign(aligned, 0);
        // One loop covers both planes, as a chroma row is also w bytes long. For 1000x600 it
        // copies 900 rows, and row 600 starts the chroma at 600 * 1008. This needs the even height
        // tested above, or an extra luma row would lie between the planes.
        for (int row = 0; row < h * 3 / 2; ++row) {
            std::memcpy(&f.nv12[static_cast<size_t>(row) * stride], &bytes[static_cast<size_t>(row) * w],
                        static_cast<size_t>(w));
        }
    } else {
        r.fault = PictureRead::RawFileSize;
        r.detail = "file size " + std::to_string(bytes.size()) + " does not fit an NV12 frame of " + std::to_string(w) +
                   "x" + std::to_string(h);
        return r;
    }
    f.width = w;
    f.height = h;
    return r;
}

PictureRead decodeJpeg(const std::vector<unsigned char> &bytes, cv::Mat &bgr) {
    PictureRead r;
    tjhandle tj = tjInitDecompress();
    if (tj == nullptr) {
        r.fault = PictureRead::NoDecoder;
        r.detail = "cannot start the JPEG decoder";
        return r;
    }
    int w = 0, h = 0, sub = 0, space = 0;
    bool ok =
        tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &sub, &space) == 0;
    if (ok) {
        r.detail = picture_size::refusal(w, h);
        if (!r.detail.empty()) {
            tjDestroy(tj);
            r.fault = PictureRead::SizeRefused;
            return r;
        }
        // The fresh matrix has no gaps between rows, which matches the pitch of 0 passed below
        // (rows of w * 3 bytes).
        bgr.create(h, w, CV_8UC3);
        // A damaged picture still decodes (with a warning) as far as it goes.
        if (tjDecompress2(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), bgr.data, w, 0, h, TJPF_BGR, 0) !=
            0) {
            if (tjGetErrorCode(tj) == TJERR_WARNING) {
                r.warning = tjGetErrorStr2(tj);
            } else {
                ok = false;
            }
        }
    }
    if (!ok) {
        r.fault = PictureRead::Undecodable;
        // The message is copied before tjDestroy, since the handle owns its text.
        r.detail = std::string("cannot decode JPEG picture: ") + tjGetErrorStr2(tj);
        bgr.release();
    }
    tjDestroy(tj);
    return r;
}

}  // namespace

// The last underscore counts: "cam_2_640x480.nv12" gives 640x480.
bool sizeFromName(const std::string &file, int &w, int &h) {
    const std::string stem = fs::path(file).stem().string();
    const auto us = stem.rfind('_');
    return us != std::string::npos && parseSize(stem.substr(us + 1), w, h);
}

PictureRead decodePicture(const std::vector<unsigned char> &bytes, bool raw, int rawW, int rawH, Frame &f) {
    if (raw) {
        return decodeRaw(bytes, rawW, rawH, f);
    }
    PictureRead r;
    cv::Mat bgr;
    long pw = 0, ph = 0;
    // Content decides, not the name: a JPEG called .png still decodes here.
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
        r = decodeJpeg(bytes, bgr);
        if (r.fault != PictureRead::None) {
            return r;
        }
    } else if (picture_size::pngHeaderSize(bytes.data(), bytes.size(), pw, ph)) {
        // The header's size is checked first because imdecode allocates the pixels itself.
        r.detail = picture_size::refusal(pw, ph);
        if (!r.detail.empty()) {
            r.fault = PictureRead::SizeRefused;
            return r;
        }
        bgr = cv::imdecode(bytes, cv::IMREAD_COLOR);
    }
    // Reached by bytes that matched neither format and by a PNG that OpenCV could not decode.
    if (bgr.empty()) {
        r.fault = PictureRead::Undecodable;
        r.detail = "cannot decode picture (not a readable JPEG or PNG)";
        return r;
    }
    // The frame keeps the picture's own size, even when odd; only the buffer is padded. 641x481
    // gets a stride of 656 and 482 luma rows, 474288 bytes.
    f.width = bgr.cols;
    f.height = bgr.rows;
    f.nv12 = frame_convert::bgrToNv12(bgr);
    return r;
}

bool PictureSource::load(const std::string &file, Frame &f, std::string &err) {
    std::vector<unsigned char> bytes;
    const bool raw = isRawFile(file);
    int w = rawW_, h = rawH_;
    if (raw) {
        // The name is consulted only when no width was given, so a given size wins over the one in
        // the name.
        if (w == 0 && !sizeFromName(file, w, h)) {
            err = "no size for raw frame (give --size WxH)";
            return false;
        }
        // Refused before the file is read, so its bytes are not loaded for nothing.
        err = picture_size::refusal(w, h);
        if (!err.empty()) {
            return false;
        }
    }
    if (!readBytes(file, bytes, err)) {
        return false;
    }
    const PictureRead r = decodePicture(bytes, raw, w, h, f);
    // A warning does not fail the load: the frame goes out with whatever was decoded.
    if (!r.warning.empty()) {
        detect_log::error(file + ": warning: " + r.warning);
        ++damaged_;
    }
    err = r.detail;
    return r.fault == PictureRead::None;
}
