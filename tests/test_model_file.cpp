// Model files: writer, reader and the rejection of malformed files.
#include <cstring>
#include <functional>
#include <limits>

#include <zlib.h>

#include "acl_env.h"
#include "model/model_format.h"
#include "test_model_file_support.h"

using namespace mft;

namespace {

// Writes the value low byte first, whatever the host's byte order: 3 becomes 03 00 00 00. at()
// throws when an offset lies outside the buffer, so a wrong offset fails the test instead of
// damaging memory.
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(off + i) = uint8_t(v >> (8 * i));
}
void put64(std::vector<uint8_t> &b, size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.at(off + i) = uint8_t(v >> (8 * i));
}
// Inverse of put64; the two together let a case nudge a size field relative to its true value.
uint64_t get64(const std::vector<uint8_t> &b, size_t off) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(b.at(off + i)) << (8 * i);
    return v;
}

// Byte offsets inside the files built below.
constexpr size_t kHeaderSizeAt = 16, kPayloadSizeAt = 24, kHeader = hostacl::kPrefixSize;
// Length of one encoded tensor entry: name length (4), name, data type (4), byte size (8), dim
// count (4), then 8 bytes per dim. The input "in" with four dims takes 4 + 2 + 4 + 8 + 4 + 32 = 54
// bytes.
size_t tensorLen(size_t nameLen, size_t dims) { return 4 + nameLen + 4 + 8 + 4 + 8 * dims; }
// Const: input "in" [1,640,480,3]; outputs "a" [2] 5 bytes, "b" scalar 12 bytes.
constexpr size_t kInName = kHeader + 4, kInType = kInName + 4 + 2, kInDims = kInType + 4 + 8 + 4;
// Skips the input count (4), the 54-byte input entry and the output count (4), so the first output
// starts 62 bytes into the header.
const size_t kOutA = kHeader + 4 + tensorLen(2, 4) + 4;
// Past the name length (4), the one-letter name and the data type (4).
const size_t kOutAByteSize = kOutA + 4 + 1 + 4;
// ONNX: width, height, mean[3], scale[3], flags, then the one input "nv12".
constexpr size_t kFlags = kHeader + 8 + 24, kOnnxIn = kFlags + 4 + 4;
// The type follows the name length and the four letters of "nv12"; the dims follow type, byte size
// and dim count.
constexpr size_t kOnnxInType = kOnnxIn + 4 + 4, kOnnxInDims = kOnnxInType + 4 + 8 + 4;

// The Const offsets above hold for exactly this model: a longer name or another dim moves them
// all. The data blocks of 5 and 12 bytes match the declared output sizes, which the writer insists
// on.
hostacl::ConstModel sampleConst() {
    hostacl::ConstModel m;
    m.inputs = {tensor("in", {1, 640, 480, 3}, 640 * 480 * 3 / 2, 4)};
    m.outputs = {tensor("a", {2}, 5), tensor("b", {}, 12, 3)};
    m.outputData = {pattern(5, 1), pattern(12, 2)};
    return m;
}

// The output declares 1 x 3 floats, so 12 bytes. Name and shape have to agree with what the
// network in means.onnx produces, since loading runs it and compares.
hostacl::OnnxModel sampleOnnx(uint32_t w = 64, uint32_t h = 48) {
    hostacl::OnnxModel m;
    m.onnx = fixtureOnnx("means.onnx");
    m.width = w;
    m.height = h;
    m.outputs = {tensor("means", {1, 3}, 12)};
    return m;
}

// Uses EXPECT because GoogleTest's ASSERT macros return without a value and so need a void
// function. On failure the test goes on with whatever b holds.
std::vector<uint8_t> encode(const hostacl::ConstModel &m) {
    std::vector<uint8_t> b;
    std::string err;
    EXPECT_TRUE(hostacl::encodeConstModel(m, &b, &err)) << err;
    return b;
}

std::vector<uint8_t> encode(const hostacl::OnnxModel &m) {
    std::vector<uint8_t> b;
    std::string err;
    EXPECT_TRUE(hostacl::encodeOnnxModel(m, &b, &err)) << err;
    return b;
}

// Grows the header by inserting bytes at off, keeping the size fields true.
void insertInHeader(std::vector<uint8_t> &b, size_t off, size_t n) {
    // The payload moves back with the rest of the file, and its size stays true. The digest no
    // longer matches after this and needs sealModel().
    b.insert(b.begin() + long(off), n, uint8_t('x'));
    put64(b, kHeaderSizeAt, get64(b, kHeaderSizeAt) + n);
}

TEST(ModelFormat, ConstRoundTrip) {
    std::vector<uint8_t> b = encode(sampleConst());
    hostacl::ModelInfo info;
    ASSERT_EQ(hostacl::parseModel(b.data(), b.size(), &info), ACL_SUCCESS);
    EXPECT_EQ(info.kind, hostacl::kKindConst);
    ASSERT_EQ(info.inputs.size(), 1u);
    EXPECT_EQ(info.inputs[0].name, "in");
    EXPECT_EQ(info.inputs[0].dims, (std::vector<int64_t>{1, 640, 480, 3}));
    EXPECT_EQ(info.inputs[0].dataType, 4);
    EXPECT_EQ(info.inputs[0].byteSize, 460800u);
    ASSERT_EQ(info.outputs.size(), 2u);
    EXPECT_EQ(info.outputs[1].name, "b");
    EXPECT_TRUE(info.outputs[1].dims.empty());
    EXPECT_EQ(info.outputs[1].dataType, 3);
    EXPECT_EQ(info.payloadSize, 17u);
    // The payload is the last part of the file, with no bytes after it; its 17 bytes are the two
    // outputs' 5 + 12.
    EXPECT_EQ(info.payloadOffset + info.payloadSize, b.size());
    // Output data lies back to back in output order, so "b" starts right after the 5 bytes of "a".
    EXPECT_EQ(0, std::memcmp(b.data() + info.payloadOffset + 5, pattern(12, 2).data(), 12));
    // The digest: CRC-32 of everything but its own four bytes.
    uLong crc = crc32(0L, Z_NULL, 0);
    // Two chained calls checksum the bytes before the digest and those from the end of the prefix
    // on, as if they were one run.
    crc = crc32(crc, b.data(), uInt(hostacl::kDigestAt));
    crc = crc32(crc, b.data() + hostacl::kPrefixSize, uInt(b.size() - hostacl::kPrefixSize));
    uint32_t stored = 0;
    // Assembled low byte first by hand, so the comparison does not depend on the host's byte
    // order.
    for (int i = 0; i < 4; ++i) stored |= uint32_t(b[hostacl::kDigestAt + i]) << (8 * i);
    EXPECT_EQ(stored, uint32_t(crc));

    std::string path = tmpPath("roundtrip.om");
    std::string err;
    ASSERT_TRUE(hostacl::writeConstModel(path, sampleConst(), &err)) << err;
    // The file writer must produce exactly the bytes of the in-memory encoder, which lets the
    // other tests corrupt encoded bytes and trust that they stand for real files.
    EXPECT_EQ(readBytes(path), b);
    size_t work = 0, weight = 0;
    ASSERT_EQ(aclmdlQuerySize(path.c_str(), &work, &weight), ACL_SUCCESS);
    // The weight size covers header and payload, that is, the file without its fixed prefix.
    EXPECT_EQ(weight, b.size() - hostacl::kPrefixSize);
    EXPECT_GT(work, 0u);
}

TEST(ModelFormat, OnnxQuerySizeCoversPreprocessing) {
    std::string path = tmpPath("query_onnx.om");
    std::string err;
    ASSERT_TRUE(hostacl::writeOnnxModel(path, sampleOnnx(64, 48), &err)) << err;
    size_t work = 0, weight = 0;
    ASSERT_EQ(aclmdlQuerySize(path.c_str(), &work, &weight), ACL_SUCCESS);
    // Working memory must at least hold the picture as three float planes: 64 * 48 * 3 * 4 = 36864
    // bytes.
    EXPECT_GE(work, 64u * 48 * 3 * sizeof(float));
    // Strictly greater, because the header counts towards the weight besides the network bytes.
    EXPECT_GT(weight, fixtureOnnx("means.onnx").size());
    EXPECT_EQ(aclmdlQuerySize(path.c_str(), nullptr, &weight), ACL_ERROR_INVALID_PARAM);
    EXPECT_EQ(aclmdlQuerySize(nullptr, &work, &weight), ACL_ERROR_INVALID_PARAM);
}

TEST(ModelFormat, WriterRefusesInconsistentModels) {
    struct Case {
        const char *what;
        // Receives both models but alters the one named by the onnx flag; the other stays valid
        // and is not encoded.
        std::function<void(hostacl::ConstModel &, hostacl::OnnxModel &)> change;
        bool onnx;
    };
    const Case cases[] = {
        {"name of 128 bytes", [](auto &c, auto &) { c.outputs[0].name = std::string(128, 'n'); }, false},
        {"129 dims", [](auto &c, auto &) { c.inputs[0].dims.assign(129, 1); }, false},
        {"dim -2", [](auto &c, auto &) { c.inputs[0].dims[1] = -2; }, false},
        {"data type 13", [](auto &c, auto &) { c.outputs[1].dataType = 13; }, false},
        {"data shorter than byte size", [](auto &c, auto &) { c.outputData[0].pop_back(); }, false},
        {"data for one output missing", [](auto &c, auto &) { c.outputData.pop_back(); }, false},
        {"empty network", [](auto &, auto &o) { o.onnx.clear(); }, true},
        {"odd width", [](auto &, auto &o) { o.width = 63; }, true},
        {"height 0", [](auto &, auto &o) { o.height = 0; }, true},
        {"width over 8192", [](auto &, auto &o) { o.width = 8194; }, true},
        {"mean not finite", [](auto &, auto &o) { o.mean[1] = std::numeric_limits<float>::infinity(); }, true},
        {"no outputs", [](auto &, auto &o) { o.outputs.clear(); }, true},
        {"byte size not 4 x elements", [](auto &, auto &o) { o.outputs[0].byteSize = 13; }, true},
        {"dynamic output dim",
         [](auto &, auto &o) {
             // The byte size stays at 12, so the negative dim is the one thing changed.
             o.outputs[0].dims = {-1, 3};
         },
         true},
        {"output not float", [](auto &, auto &o) { o.outputs[0].dataType = 4; }, true},
    };
    for (const Case &c : cases) {
        // Built anew for each case, so one case's damage does not carry over into the next.
        hostacl::ConstModel cm = sampleConst();
        hostacl::OnnxModel om = sampleOnnx();
        c.change(cm, om);
        std::vector<uint8_t> bytes;
        std::string err;
        bool ok = c.onnx ? hostacl::encodeOnnxModel(om, &bytes, &err) : hostacl::encodeConstModel(cm, &bytes, &err);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_FALSE(err.empty()) << c.what;
        std::string path = tmpPath("refused.om");
        // Clears a file left by an earlier case or run; otherwise the existence check below would
        // report that one. A refused model must not leave even an empty file.
        std::remove(path.c_str());
        ok = c.onnx ? hostacl::writeOnnxModel(path, om, &err) : hostacl::writeConstModel(path, cm, &err);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
    std::string err;
    // The model itself is valid here, so the refusal comes from the missing directory, and the
    // message has to say so.
    EXPECT_FALSE(hostacl::writeConstModel(tmpPath("no/such/dir.om"), sampleConst(), &err));
    EXPECT_NE(err.find("cannot write"), std::string::npos);
}

TEST(ModelFormat, EveryTruncationIsRejected) {
    for (const std::vector<uint8_t> &b : {encode(sampleConst()), encode(sampleOnnx())}) {
        hostacl::ModelInfo info;
        // The full buffer must parse first, or the rejections below would prove nothing about the
        // cut.
        ASSERT_EQ(hostacl::parseModel(b.data(), b.size(), &info), ACL_SUCCESS);
        for (size_t n = 0; n < b.size(); ++n) {
            // A copy of exactly n bytes, so a read past the end is caught by ASan.
            std::vector<uint8_t> cut(b.begin(), b.begin() + long(n));
            // The first round passes an empty buffer, whose data() may be null, so the parser has
            // to look at the size before it reads.
            EXPECT_TRUE(isFileError(hostacl::parseModel(cut.data(), cut.size(), &info))) << n;
        }
    }
}

// One way of damaging an encoded file. The function works on bytes rather than on a model, because
// the writer would refuse to produce most of these.
struct Malformed {
    const char *what;
    bool onnx;
    std::function<void(std::vector<uint8_t> &)> corrupt;
    bool queryAccepts = false;  // only loading (which runs the network once) finds it
    bool reseal = true;         // digest made to match again, so the later checks are reached
};

std::vector<uint8_t> malformedBase(bool onnx) { return onnx ? encode(sampleOnnx()) : encode(sampleConst()); }

// Runs each damaged file through the three entry points, validation, size query and load, and
// expects a file error from all of them. With a fresh digest the damage has to be found by the
// field checks; without one, by the digest.
TEST(ModelFormat, MalformedFilesAreRejected) {
    const Malformed cases[] = {
        {"magic", false, [](auto &b) { b[3] ^= 0x20; }},
        {"version 1 (files without a digest)", false, [](auto &b) { put32(b, 8, 1); }},
        {"version 3", false, [](auto &b) { put32(b, 8, 3); }},
        {"version 0", true, [](auto &b) { put32(b, 8, 0); }},
        {"unknown kind", false, [](auto &b) { put32(b, 12, 3); }},
        {"truncated in the prefix", false, [](auto &b) { b.resize(20); }},
        {"truncated in the header", false, [](auto &b) { b.resize(kInDims + 3); }},
        {"truncated in the payload", true, [](auto &b) { b.pop_back(); }},
        {"one byte too many", false, [](auto &b) { b.push_back(0); }},
        {"header size + 1", false, [](auto &b) { put64(b, kHeaderSizeAt, get64(b, kHeaderSizeAt) + 1); }},
        {"header size - 1", false, [](auto &b) { put64(b, kHeaderSizeAt, get64(b, kHeaderSizeAt) - 1); }},
        {"payload size + 1", true, [](auto &b) { put64(b, kPayloadSizeAt, get64(b, kPayloadSizeAt) + 1); }},
        {"header size 2^63", false, [](auto &b) { put64(b, kHeaderSizeAt, uint64_t(1) << 63); }},
        {"payload size max", false, [](auto &b) { put64(b, kPayloadSizeAt, ~uint64_t(0)); }},
        {"sizes wrap around", false,
         [](auto &b) {
             // The two sizes add up to b.size() - 32 modulo 2^64, so a check that adds them
             // without watching for overflow would see a small, plausible number.
             put64(b, kHeaderSizeAt, ~uint64_t(0));
             put64(b, kPayloadSizeAt, b.size() - 31);
         }},
        {"input count 2^32-1", false, [](auto &b) { put32(b, kHeader, 0xFFFFFFFFu); }},
        {"input count one too many", false, [](auto &b) { put32(b, kHeader, 2); }},
        {"name length 2^31", false, [](auto &b) { put32(b, kInName, 0x80000000u); }},
        {"name of 128 bytes", false,
         [](auto &b) {
             // The two letters of "in" plus 126 inserted bytes really make 128, so the file is
             // consistent and the limit on name length has to refuse it.
             put32(b, kInName, 128);
             insertInHeader(b, kInName + 4, 126);
         }},
        {"NUL in a name", false, [](auto &b) { b[kInName + 5] = 0; }},
        {"data type 13", false, [](auto &b) { put32(b, kInType, 13); }},
        {"data type -1", false, [](auto &b) { put32(b, kInType, 0xFFFFFFFFu); }},
        {"dim count 129", false,
         [](auto &b) {
             // Four dims exist, and 125 more of 8 bytes are inserted, so all 129 are present and
             // the count itself is what is wrong.
             put32(b, kInDims - 4, 129);
             insertInHeader(b, kInDims, 125 * 8);
         }},
        {"dim count 2^32-1", false, [](auto &b) { put32(b, kInDims - 4, 0xFFFFFFFFu); }},
        {"dim -2", false, [](auto &b) { put64(b, kInDims + 8, uint64_t(-2)); }},
        {"output sizes exceed the payload", false, [](auto &b) { put64(b, kOutAByteSize, 6); }},
        {"output sizes short of the payload", false, [](auto &b) { put64(b, kOutAByteSize, 4); }},
        {"odd picture width", true, [](auto &b) { put32(b, kHeader, 63); }},
        {"picture height 0", true, [](auto &b) { put32(b, kHeader + 4, 0); }},
        {"mean NaN", true, [](auto &b) { put32(b, kHeader + 8, 0x7FC00000u); }},
        {"unknown flag", true, [](auto &b) { put32(b, kFlags, 2); }},
        {"input dims differ from the picture", true, [](auto &b) { put64(b, kOnnxInDims + 8, 50); }},
        {"input not 8-bit", true, [](auto &b) { put32(b, kOnnxInType, 0); }},
        {"input count 0", true, [](auto &b) { put32(b, kOnnxIn - 4, 0); }},
        {"digest of another file", false, [](auto &b) { b[hostacl::kDigestAt] ^= 1; }, false, false},
        {"one header bit flipped", false, [](auto &b) { b[kInName + 5] ^= 4; }, false, false},
        {"one network byte changed", true, [](auto &b) { b[b.size() - 7] ^= 0x80; }, false, false},
        {"payload size + 1, digest kept", true,
         [](auto &b) {
             // Size field and file length grow together and still agree, which leaves the stale
             // digest to give the change away.
             put64(b, kPayloadSizeAt, get64(b, kPayloadSizeAt) + 1);
             b.push_back(0);
         },
         false, false},
        {"network bytes OpenCV refuses", true,
         [](auto &b) {
             // The payload's place is taken from the header instead of a constant, since it
             // depends on the encoded entries. The header stays intact, so the fault lies in the
             // network bytes alone.
             hostacl::ModelInfo info;
             ASSERT_EQ(hostacl::parseModel(b.data(), b.size(), &info), ACL_SUCCESS);
             std::fill(b.begin() + long(info.payloadOffset), b.end(), uint8_t(0xFF));
         }},
    };
    for (const Malformed &c : cases) {
        std::vector<uint8_t> b = malformedBase(c.onnx);
        c.corrupt(b);
        // Must come after the damage, as the digest covers the changed bytes. Without it the
        // digest check could hide whether the later checks work.
        if (c.reseal) hostacl::sealModel(&b);
        hostacl::ModelInfo info;
        EXPECT_TRUE(isFileError(hostacl::validateModel(b.data(), b.size(), &info))) << c.what;
        std::string path = tmpPath("malformed.om");
        writeBytes(path, b);
        size_t work = 0, weight = 0;
        EXPECT_TRUE(isFileError(aclmdlQuerySize(path.c_str(), &work, &weight))) << c.what;
        Dev wk(1 << 20), wt(1 << 20);
        uint32_t id = 0;
        EXPECT_TRUE(isFileError(aclmdlLoadFromFileWithMem(path.c_str(), &id, wk.p, wk.n, wt.p, wt.n))) << c.what;
        // A failed load must not leave a model registered. The count is checked in each round, so
        // a leak is reported under the case that caused it.
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_MODELS), 0u) << c.what;
    }
}

// Files whose header is well formed but does not fit the network: the
// network's own outputs only show when it runs, which loading does once.
TEST(ModelFormat, HeaderThatDoesNotFitTheNetworkIsRejectedAtLoad) {
    // The cases declare a wrong shape, a wrong output name and one output more than the network
    // has. Each header agrees with itself, so the writer accepts it.
    const std::function<void(hostacl::OnnxModel &)> cases[] = {
        [](hostacl::OnnxModel &m) {
            // 1 x 4 floats are 16 bytes, which passes the byte size rule; the network delivers
            // three values.
            m.outputs[0] = tensor("means", {1, 4}, 16);
        },
        [](hostacl::OnnxModel &m) { m.outputs[0].name = "nope"; },
        [](hostacl::OnnxModel &m) { m.outputs.push_back(tensor("", {1}, 4)); },
    };
    for (const auto &change : cases) {
        hostacl::OnnxModel m = sampleOnnx();
        change(m);
        std::string path = tmpPath("misfit.om");
        std::string err;
        // Fatal, because a refusal by the writer would leave no file to load, and the test would
        // then pass or fail for the wrong reason.
        ASSERT_TRUE(hostacl::writeOnnxModel(path, m, &err)) << err;
        size_t work = 0, weight = 0;
        aclError q = aclmdlQuerySize(path.c_str(), &work, &weight);
        // The query may accept the file or report a file error; both are allowed, since the test
        // fixes the outcome for loading alone.
        EXPECT_TRUE(q == ACL_SUCCESS || isFileError(q));
        Dev wk(1 << 20), wt(1 << 20);
        uint32_t id = 0;
        EXPECT_TRUE(isFileError(aclmdlLoadFromFileWithMem(path.c_str(), &id, wk.p, wk.n, wt.p, wt.n)));
        EXPECT_EQ(hostaclTestLiveCount(HOSTACL_MODELS), 0u);
    }
}

// A missing file and a directory must give the same error code. The directory matters because on
// Linux it can be opened for reading and fails only later, at the read. Loading is tried with the
// directory as well, so both entry points are held to it.
TEST(ModelFormat, MissingFileOrDirectory) {
    size_t work = 0, weight = 0;
    EXPECT_EQ(aclmdlQuerySize(tmpPath("absent.om").c_str(), &work, &weight), ACL_ERROR_INVALID_FILE);
    EXPECT_EQ(aclmdlQuerySize(TQ_BINARY_DIR, &work, &weight), ACL_ERROR_INVALID_FILE);
    Dev wk(4096), wt(4096);
    uint32_t id = 0;
    EXPECT_EQ(aclmdlLoadFromFileWithMem(TQ_BINARY_DIR, &id, wk.p, wk.n, wt.p, wt.n), ACL_ERROR_INVALID_FILE);
}

}  // namespace
