// tq_model_pack: packs an ONNX network or a description of fixed outputs into
// an offline model file for the CPU stand-in.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "hostacl/model_file.h"

namespace {

const char kUsage[] =
    "usage:\n"
    "  tq_model_pack onnx NET.onnx --size WxH (--preset yolov8 | --mean R,G,B --scale R,G,B) [--bgr] -o OUT.om\n"
    "  tq_model_pack const DESC.txt -o OUT.om\n"
    "  tq_model_pack --help\n"
    "\n"
    "onnx: the model takes an NV12 picture of W x H (even W in 18..4096, even H in\n"
    "  6..4096: the pictures the scaler writes), converts it to RGB (BT.601, limited\n"
    "  range), computes (v - mean) * scale per channel and feeds the network float\n"
    "  NCHW [1,3,H,W] in R,G,B order (B,G,R with --bgr). --mean and --scale are as the\n"
    "  network was trained; --preset yolov8 sets mean 0,0,0 and scale 1/255 (input\n"
    "  0..1, as ultralytics exports take), and a --mean or --scale given as well\n"
    "  overrides it. The output shapes come from running the network once.\n"
    "\n"
    "const: the model writes fixed bytes to its outputs. DESC.txt has one tensor a line\n"
    "  ('#' starts a comment line):\n"
    "    input  NAME DIMS BYTES [type=N]\n"
    "    output NAME DIMS BYTES [type=N] DATA\n"
    "  NAME '-' for empty; DIMS comma-separated (-1 dynamic), '-' for none; type: data\n"
    "  type number (0 float32, 4 uint8; default 0). DATA gives exactly BYTES bytes:\n"
    "    floats V1 V2 ...   float32 values\n"
    "    bytes HH HH ...    hexadecimal bytes\n"
    "    fill B             BYTES copies of byte B\n"
    "  e.g.  input images 1,224,224,3 75264 type=4\n"
    "        output out 1,2 8 floats 0.25 -1\n";

// Status 2 marks a mistake on the command line; fail returns 1 for a file, network or description
// that could not be processed.
int usageError(const std::string &msg) {
    std::fprintf(stderr, "tq_model_pack: %s\n(see tq_model_pack --help)\n", msg.c_str());
    return 2;
}

int fail(const std::string &msg) {
    std::fprintf(stderr, "tq_model_pack: %s\n", msg.c_str());
    return 1;
}

// Decimal, or hexadecimal after 0x; a leading zero does not make it octal.
bool parseInt(const std::string &s, long long lo, long long hi, long long *out) {
    const bool hex = s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits = hex ? s.substr(2) : s;
    if (digits.empty()) return false;
    if (hex) {
        // With the prefix cut off, strtoll would still take a sign or a second prefix, so each
        // character is checked first: 0x-5 is refused here.
        for (char c : digits) {
            if (!std::isxdigit(uint8_t(c))) return false;
        }
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(digits.c_str(), &end, hex ? 16 : 10);
    // A character left over, as in 12q, refuses the whole word. The caller's value is written only
    // after the range check has passed.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Accepts a word only if strtof uses it up entirely. strtof reads inf and nan without reporting an
// error, hence the finite check; 1e50 is too large for a float and is refused through errno.
bool parseFloat(const std::string &s, float *out) {
    if (s.empty()) return false;
    errno = 0;
    char *end = nullptr;
    float v = std::strtof(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Empty parts are kept: "1,,3" gives three parts with an empty middle one, and an empty string
// gives one empty part. The number parsers refuse an empty part, so a doubled or trailing
// separator is reported as an error instead of being skipped.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// On failure the numbers before the bad one are already in out, so the caller must not use it
// then; packOnnx stops with a usage error.
bool parseTriple(const std::string &s, float out[3]) {
    std::vector<std::string> p = split(s, ',');
    if (p.size() != 3) return false;
    for (int i = 0; i < 3; ++i) {
        if (!parseFloat(p[i], &out[i])) return false;
    }
    return true;
}

// An empty file counts as read, which is why packOnnx tests for emptiness itself.
bool readFile(const std::string &path, std::vector<uint8_t> *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Checks all arguments before it opens a file, then loads the network, lets onnxOutputs fill in
// the output tensors and writes the model. Options may come in any order, and a repeated one
// replaces the earlier value.
int packOnnx(const std::vector<std::string> &args) {
    std::string net, out, size;
    hostacl::OnnxModel m;
    bool haveSize = false, haveMean = false, haveScale = false, preset = false;
    float mean[3] = {0, 0, 0}, scale[3] = {1, 1, 1};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // see it again. The value may start with a minus sign, so --mean -1,0,0 works; false means
        // that the option was the last argument.
        auto value = [&](std::string *v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--size") {
            if (!value(&size)) return usageError("--size needs WxH");
            haveSize = true;
        } else if (a == "--mean") {
            if (!value(&v) || !parseTriple(v, mean)) return usageError("--mean needs three numbers R,G,B");
            haveMean = true;
        } else if (a == "--scale") {
            if (!value(&v) || !parseTriple(v, scale)) return usageError("--scale needs three numbers R,G,B");
            haveScale = true;
        } else if (a == "--preset") {
            if (!value(&v) || v != "yolov8") return usageError("--preset takes yolov8 (mean 0, scale 1/255)");
            preset = true;
        } else if (a == "--bgr") {
            m.bgr = true;
        } else if (a == "-o") {
            if (!value(&out)) return usageError("-o needs a file name");
        } else if (!a.empty() && a[0] == '-') {
            return usageError("unknown option " + a);
        } else if (net.empty()) {
            net = a;
        } else {
            return usageError("unexpected argument " + a);
        }
    }
    if (net.empty()) return usageError("no ONNX file given");
    if (out.empty()) return usageError("no output file given (-o)");
    if (!haveSize) return usageError("--size WxH is required");
    // Packed with a guessed normalisation the network sees other values than it
    // was trained on and finds boxes everywhere: no default.
    if (!preset && (!haveMean || !haveScale))
        return usageError(
            "give the network's input normalisation: --preset yolov8 (mean 0, scale 1/255) or both --mean and "
            "--scale");
    // Without --preset both flags are set by now, so the fallbacks apply to the preset alone. For
    // example, --preset yolov8 --mean 1,2,3 packs mean 1,2,3 with scale 1/255, wherever the preset
    // stands among the options.
    for (int c = 0; c < 3; ++c) {
        m.mean[c] = haveMean ? mean[c] : 0.0f;
        m.scale[c] = haveScale ? scale[c] : 1.0f / 255.0f;
    }
    // Only a lower-case x separates: 640x480 gives two parts, while 640X480 stays one part and is
    // refused below.
    std::vector<std::string> wh = split(size, 'x');
    long long w = 0, h = 0;
    if (wh.size() != 2 || !parseInt(wh[0], 18, 4096, &w) || !parseInt(wh[1], 6, 4096, &h) || w % 2 || h % 2)
        return usageError("--size needs WxH with even W in 18..4096 and even H in 6..4096, got '" + size + "'");
    m.width = uint32_t(w);
    m.height = uint32_t(h);
    if (!readFile(net, &m.onnx) || m.onnx.empty()) return fail("cannot read " + net);

    std::string err;
    // Has to come before the write, since it puts the output tensors into m; a network it refuses
    // leaves no model written.
    if (!hostacl::onnxOutputs(m.onnx, m.width, m.height, &m.outputs, &err)) return fail(net + ": " + err);
    if (!hostacl::writeOnnxModel(out, m, &err)) return fail(err);
    return 0;
}

// A lone '-' gives an empty list, which is a valid result. The lower bound of -1 lets dynamic
// dimensions through and refuses other negative numbers.
bool parseDims(const std::string &s, std::vector<int64_t> *dims) {
    dims->clear();
    if (s == "-") return true;
    for (const std::string &p : split(s, ',')) {
        long long v = 0;
        if (!parseInt(p, -1, INT64_MAX, &v)) return false;
        dims->push_back(v);
    }
    return true;
}

// The words are joined before they are cut into pairs, so "0a 1b" and "0a1b" give the same two
// bytes. An odd number of digits is refused, and no words at all give no bytes, which suits an
// output of size 0.
bool parseHex(const std::vector<std::string> &words, std::vector<uint8_t> *out) {
    std::string digits;
    for (const std::string &w : words) digits += w;
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        long long v = 0;
        if (!std::isxdigit(uint8_t(digits[i])) || !std::isxdigit(uint8_t(digits[i + 1])) ||
            !parseInt("0x" + digits.substr(i, 2), 0, 255, &v))
            return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

// Lets a check store its reason and return false in one statement.
bool bad(std::string *why, const std::string &reason) {
    *why = reason;
    return false;
}

// One line of a description; false with a reason.
bool parseLine(const std::vector<std::string> &w, hostacl::ConstModel *m, std::string *why) {
    // The first word exists because packConst skips lines without words.
    const bool output = w[0] == "output";
    if (!output && w[0] != "input") return bad(why, "expected 'input' or 'output', got '" + w[0] + "'");
    if (w.size() < 4) return bad(why, "expected " + w[0] + " NAME DIMS BYTES");
    hostacl::ModelTensor t;
    t.name = w[1] == "-" ? "" : w[1];
    if (!parseDims(w[2], &t.dims)) return bad(why, "bad dims '" + w[2] + "'");
    long long bytes = 0;
    // The bound is 1 TiB. For an input this size is only recorded; an output must also supply
    // exactly that many bytes, which is checked further down.
    if (!parseInt(w[3], 0, 1ll << 40, &bytes)) return bad(why, "bad byte size '" + w[3] + "'");
    t.byteSize = uint64_t(bytes);
    size_t next = 4;
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix. The word is optional, and next moves past it only when it is there.
    if (next < w.size() && w[next].rfind("type=", 0) == 0) {
        long long type = 0;
        if (!parseInt(w[next].substr(5), 0, 12, &type)) return bad(why, "bad " + w[next]);
        t.dataType = int32_t(type);
        ++next;
    }
    if (!output) {
        if (next != w.size()) return bad(why, "unexpected '" + w[next] + "' after an input");
        m->inputs.push_back(t);
        return true;
    }
    if (next >= w.size()) return bad(why, "output " + w[1] + " has no data (floats, bytes or fill)");
    const std::string kind = w[next];
    std::vector<std::string> rest(w.begin() + long(next) + 1, w.end());
    std::vector<uint8_t> data;
    if (kind == "floats") {
        for (const std::string &s : rest) {
            float f = 0;
            if (!parseFloat(s, &f)) return bad(why, "bad float '" + s + "'");
            uint8_t b[4];
            // Copies the float's four bytes as this machine holds them in memory, so the data is
            // in host byte order.
            std::memcpy(b, &f, 4);
            data.insert(data.end(), b, b + 4);
        }
    } else if (kind == "bytes") {
        if (!parseHex(rest, &data)) return bad(why, "bad hexadecimal bytes");
    } else if (kind == "fill") {
        long long v = 0;
        if (rest.size() != 1 || !parseInt(rest[0], 0, 255, &v)) return bad(why, "fill needs one byte value");
        // Checked before the allocation: fill alone reserves memory from a declared number, which
        // may be as large as 1 TiB here, while the other kinds grow with the words on the line.
        if (bytes > (1ll << 30)) return bad(why, "fill of more than 1 GiB");
        data.assign(size_t(bytes), uint8_t(v));
    } else {
        return bad(why, "unknown data kind '" + kind + "' (floats, bytes or fill)");
    }
    // For example, "output out 1,2 8 floats 0.25 -1" gives two floats of four bytes each, which
    // matches the declared 8; a third float would make 12 and be refused.
    if (data.size() != t.byteSize)
        return bad(why, "output " + w[1] + ": data gives " + std::to_string(data.size()) + " bytes, byte size is " +
                            std::to_string(t.byteSize));
    // The two lists run in parallel: entry i of outputData holds the bytes of entry i of outputs.
    // Both grow together, and only after every check on the line has passed.
    m->outputs.push_back(t);
    m->outputData.push_back(std::move(data));
    return true;
}

// Reads the description line by line into one model and writes it at the end, so the first bad
// line stops the run before any output is written.
int packConst(const std::vector<std::string> &args) {
    std::string desc, out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            if (i + 1 >= args.size()) return usageError("-o needs a file name");
            out = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usageError("unknown option " + args[i]);
        } else if (desc.empty()) {
            desc = args[i];
        } else {
            return usageError("unexpected argument " + args[i]);
        }
    }
    if (desc.empty()) return usageError("no description file given");
    if (out.empty()) return usageError("no output file given (-o)");
    std::ifstream in(desc);
    if (!in) return fail("cannot read " + desc);
    hostacl::ConstModel m;
    std::string line;
    // The count also advances over blank and comment lines, so the number in a message is the
    // line's place in the file.
    for (int no = 1; std::getline(in, line); ++no) {
        std::istringstream ss(line);
        // The extra parentheses around the first iterator keep this from being read as a function
        // declaration.
        std::vector<std::string> words((std::istream_iterator<std::string>(ss)), std::istream_iterator<std::string>());
        // A '#' opens a comment only as the first character of the line's first word; after the
        // data it would be taken as one more data word.
        if (words.empty() || words[0][0] == '#') continue;
        std::string why;
        if (!parseLine(words, &m, &why)) return fail(desc + ":" + std::to_string(no) + ": " + why);
    }
    std::string err;
    if (!hostacl::writeConstModel(out, m, &err)) return fail(err);
    return 0;
}

// Help is looked for among all the arguments before anything else, so "onnx --help" prints the
// usage and ends with status 0. The arguments are a copy, so the command can be cut off before the
// rest is handed on.
int run(std::vector<std::string> args) {
    for (const std::string &a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (args.empty()) return usageError("no command given (onnx or const)");
    std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "onnx") return packOnnx(args);
    if (cmd == "const") return packConst(args);
    return usageError("unknown command '" + cmd + "'");
}

}  // namespace

int main(int argc, char **argv) {
    // An exception, such as a failed allocation for a large fill, ends as a message and status 1
    // instead of terminating the program.
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
