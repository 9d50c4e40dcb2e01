// Model files: reader, writer and checksum.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <zlib.h>

#include "hostacl/model_file.h"
#include "model_format.h"

namespace hostacl {

namespace {

// Walks a fixed byte range from front to back. The first read past the end clears ok_ for good,
// and later reads then yield null or zero without moving, so a caller can read several fields in a
// row and test ok() once before using any of them.
class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return pos_ == n_; }
    const uint8_t *take(size_t k) {
        // pos_ never passes n_, so the subtraction cannot wrap; testing pos_ + k > n_ instead
        // could overflow for a huge k. Taking zero bytes succeeds even at the very end, which is
        // how an empty name gets through.
        if (!ok_ || n_ - pos_ < k) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t *r = p_ + pos_;
        pos_ += k;
        return r;
    }
    // Assembles the value lowest byte first whatever the host's byte order: bytes 01 02 00 00 give
    // 0x0201, or 513. k must not exceed 8, as a larger shift is undefined.
    uint64_t le(size_t k) {
        const uint8_t *b = take(k);
        uint64_t v = 0;
        if (b) {
            for (size_t i = 0; i < k; ++i) v |= uint64_t(b[i]) << (8 * i);
        }
        return v;
    }
    uint32_t u32() { return uint32_t(le(4)); }
    int32_t i32() { return int32_t(u32()); }
    uint64_t u64() { return le(8); }
    int64_t i64() { return int64_t(u64()); }
    float f32() {
        // Goes through the integer so the file's byte order holds for floats too. Any bit pattern
        // passes here, NaN and infinity included; pictureProblem turns those away later.
        uint32_t u = u32();
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }

private:
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Mirror of Reader: each method appends exactly the bytes its counterpart consumes. It does not
// own the vector, which must outlive it.
class Writer {
public:
    explicit Writer(std::vector<uint8_t> *out) : out_(out) {}
    void le(uint64_t v, size_t k) {
        for (size_t i = 0; i < k; ++i) out_->push_back(uint8_t(v >> (8 * i)));
    }
    void u32(uint32_t v) { le(v, 4); }
    void i32(int32_t v) { le(uint32_t(v), 4); }
    void u64(uint64_t v) { le(v, 8); }
    void i64(int64_t v) { le(uint64_t(v), 8); }
    void f32(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        u32(u);
    }
    void bytes(const void *p, size_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        out_->insert(out_->end(), b, b + n);
    }

private:
    std::vector<uint8_t> *out_;
};

// Checks the reader and the writer share: nullptr when sound, else the
// writer's reason (the reader turns it into its error code).
const char *pictureProblem(uint32_t width, uint32_t height, const float mean[3], const float scale[3]) {
    static_assert(kMaxPicture == 8192, "the reason names the limit");
    // Even sides keep width * height * 3 / 2, the input's byte size, a whole number. The upper
    // limit also keeps the size arithmetic that follows small.
    if (width < 2 || height < 2 || width > kMaxPicture || height > kMaxPicture || width % 2 != 0 || height % 2 != 0)
        return "picture size must be even and within 2..8192";
    for (int c = 0; c < 3; ++c) {
        if (!std::isfinite(mean[c]) || !std::isfinite(scale[c])) return "mean and scale must be finite";
    }
    return nullptr;
}

// A network output: float32, positive dims and byte size 4 * elements.
bool floatOutput(int32_t dataType, const std::vector<int64_t> &dims, uint64_t byteSize) {
    // Stricter than the general tensor rules, which let a dim be 0 or -1. The product starts at 4,
    // the bytes of one float, so dims {1, 3, 2} need 24 bytes and an empty list means a single
    // element. Overflow counts as a mismatch, since a wrapped product could equal byteSize by
    // accident.
    if (dataType != kDtFloat) return false;
    uint64_t n = 4;
    for (int64_t d : dims) {
        if (d <= 0 || __builtin_mul_overflow(n, uint64_t(d), &n)) return false;
    }
    return n == byteSize;
}

// Reads one tensor description in the order writeTensor stores it. Running out of bytes gives
// ACL_ERROR_PARSE_FILE, a value outside its limits ACL_ERROR_FILE_ATTR_INVALID. byteSize is not
// compared with the dims here; checkConst and checkOnnx judge it by the model's kind.
aclError readTensor(Reader &r, TensorInfo *t) {
    uint32_t nameLen = r.u32();
    if (!r.ok()) return ACL_ERROR_PARSE_FILE;
    // The limit is tested before the bytes are taken, so a wild length is reported as a bad
    // attribute and not as a short file.
    if (nameLen > kMaxNameLen) return ACL_ERROR_FILE_ATTR_INVALID;
    const uint8_t *name = r.take(nameLen);
    if (!name) return ACL_ERROR_PARSE_FILE;
    t->name.assign(reinterpret_cast<const char *>(name), nameLen);
    if (t->name.find('\0') != std::string::npos) return ACL_ERROR_FILE_ATTR_INVALID;
    t->dataType = r.i32();
    t->byteSize = r.u64();
    uint32_t dimCount = r.u32();
    // One test covers the three reads above, because a failed read sticks. It has to come before
    // the range checks, which would otherwise accept the zeros a failed read returns.
    if (!r.ok()) return ACL_ERROR_PARSE_FILE;
    if (t->dataType < 0 || t->dataType > kMaxDataType) return ACL_ERROR_FILE_ATTR_INVALID;
    if (dimCount > ACL_MAX_DIM_CNT) return ACL_ERROR_FILE_ATTR_INVALID;
    for (uint32_t i = 0; i < dimCount; ++i) {
        int64_t d = r.i64();
        if (!r.ok()) return ACL_ERROR_PARSE_FILE;
        if (d < -1) return ACL_ERROR_FILE_ATTR_INVALID;
        t->dims.push_back(d);
    }
    return ACL_SUCCESS;
}

aclError readTensors(Reader &r, std::vector<TensorInfo> *list) {
    uint32_t count = r.u32();
    if (!r.ok()) return ACL_ERROR_PARSE_FILE;
    // Bounds the loop and the list's growth before any element is read.
    if (count > kMaxTensors) return ACL_ERROR_FILE_ATTR_INVALID;
    for (uint32_t i = 0; i < count; ++i) {
        TensorInfo t;
        aclError e = readTensor(r, &t);
        if (e != ACL_SUCCESS) return e;
        list->push_back(std::move(t));
    }
    return ACL_SUCCESS;
}

// The payload of a constant model is its outputs' data back to back, so the byte sizes must add up
// to it exactly: outputs of 8 and 16 bytes need a payload of 24. The sizes come from the file, so
// the sum is checked for overflow; a wrapped total could match a small payload. Inputs have no
// data and are not counted.
aclError checkConst(const ModelInfo &m) {
    uint64_t total = 0;
    for (const TensorInfo &t : m.outputs) {
        if (__builtin_add_overflow(total, t.byteSize, &total)) return ACL_ERROR_INVALID_FILE_SIZE;
    }
    return total == m.payloadSize ? ACL_SUCCESS : ACL_ERROR_INVALID_FILE_SIZE;
}

// The picture is checked first, as the expected input is computed from its width and height.
aclError checkOnnx(const ModelInfo &m) {
    if (pictureProblem(m.width, m.height, m.mean, m.scale)) return ACL_ERROR_FILE_ATTR_INVALID;
    if (m.inputs.size() != 1) return ACL_ERROR_FILE_ATTR_INVALID;
    const TensorInfo &in = m.inputs[0];
    // The dims describe an H x W x 3 picture while the byte size is that of NV12, half as much:
    // 640 x 480 has dims {1, 480, 640, 3} and 460800 bytes, not 921600. encodeOnnxModel builds its
    // input to the same rule, so the two must change together.
    const std::vector<int64_t> want = {1, int64_t(m.height), int64_t(m.width), 3};
    if (in.dims != want || in.dataType != kDtUint8 || in.byteSize != uint64_t(m.width) * m.height * 3 / 2)
        return ACL_ERROR_FILE_ATTR_INVALID;
    if (m.outputs.empty() || m.payloadSize == 0) return ACL_ERROR_FILE_ATTR_INVALID;
    for (const TensorInfo &t : m.outputs) {
        if (!floatOutput(t.dataType, t.dims, t.byteSize)) return ACL_ERROR_FILE_ATTR_INVALID;
    }
    return ACL_SUCCESS;
}

// Rounds up to a multiple of 64 and leaves exact multiples alone: 48 becomes 64, 64 stays 64, 100
// becomes 128.
size_t align64(size_t n) { return (n + 63) & ~size_t(63); }

// Work memory an ONNX model needs: the network input.
size_t onnxWorkBytes(uint32_t width, uint32_t height) { return align64(size_t(width) * height * 3 * sizeof(float)); }

// The field order is the file format and must match readTensor. The sizes are narrowed to 32 bits
// without a test, so checkTensors has to have passed the tensor first.
void writeTensor(Writer &w, const ModelTensor &t) {
    w.u32(uint32_t(t.name.size()));
    w.bytes(t.name.data(), t.name.size());
    w.i32(t.dataType);
    w.u64(t.byteSize);
    w.u32(uint32_t(t.dims.size()));
    for (int64_t d : t.dims) w.i64(d);
}

// Applies readTensor's limits before anything is encoded, so the caller gets a message naming the
// tensor instead of the bare error code finish() would report. A limit changed in one place must
// change in the other.
bool checkTensors(const std::vector<ModelTensor> &list, const char *what, std::string *err) {
    if (list.size() > kMaxTensors) {
        *err = std::string("too many ") + what + "s";
        return false;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const ModelTensor &t = list[i];
        std::string at = std::string(what) + " " + std::to_string(i) + ": ";
        if (t.name.size() > kMaxNameLen || t.name.find('\0') != std::string::npos) {
            *err = at + "name longer than " + std::to_string(kMaxNameLen) + " bytes or with a NUL";
            return false;
        }
        if (t.dims.size() > ACL_MAX_DIM_CNT) {
            *err = at + "more than " + std::to_string(ACL_MAX_DIM_CNT) + " dims";
            return false;
        }
        for (int64_t d : t.dims) {
            if (d < -1) {
                *err = at + "dim below -1";
                return false;
            }
        }
        if (t.dataType < 0 || t.dataType > kMaxDataType) {
            *err = at + "data type out of range";
            return false;
        }
    }
    return true;
}

// Must append to an empty buffer, since parseModel and modelDigest find the prefix fields at fixed
// offsets from the start.
void writePrefix(Writer &w, uint32_t kind, size_t headerSize, size_t payloadSize) {
    w.bytes(kModelMagic, sizeof kModelMagic);
    w.u32(kModelVersion);
    w.u32(kind);
    w.u64(headerSize);
    w.u64(payloadSize);
    w.u32(0);  // digest, filled in by finish()
}

// Continues a running CRC, so separate ranges can be chained as if they were adjacent. A length of
// zero returns crc unchanged without calling zlib, which would answer a null pointer with its
// initial value.
uint32_t crcOf(uint32_t crc, const uint8_t *p, size_t n) {
    // zlib takes the length as uInt; feed big blocks in slices.
    while (n > 0) {
        const uInt k = n > (size_t(1) << 30) ? uInt(1) << 30 : uInt(n);
        crc = uint32_t(crc32(crc, p, k));
        p += k;
        n -= k;
    }
    return crc;
}

// Reads the digest in the byte order sealModel stores it. Each byte is widened to unsigned before
// the shift, so a high top byte does not touch a sign bit.
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Last step of both encoders, to be called once the buffer is complete. It seals first because
// parseModel compares the digest, then runs the reader over the result, so a model the reader
// would refuse is not handed out. On failure the buffer is emptied.
bool finish(std::vector<uint8_t> *bytes, std::string *err) {
    sealModel(bytes);
    ModelInfo info;
    aclError e = parseModel(bytes->data(), bytes->size(), &info);
    if (e != ACL_SUCCESS) {
        *err = "inconsistent model description (reader says " + std::to_string(e) + ")";
        bytes->clear();
        return false;
    }
    return true;
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes, std::string *err) {
    // Opening with trunc discards an existing file's content at once, so a later failure does not
    // bring the old model back.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const bool opened = bool(out);
    if (out) out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes what the stream still buffers, and a full disk may show only then; the test
    // for success therefore comes after it.
    if (out) out.close();
    if (!out) {
        // No half-written model left behind; a path that was never opened, or
        // is no regular file (/dev/full), is not ours to remove.
        std::error_code ec;
        if (opened && std::filesystem::is_regular_file(path, ec)) std::remove(path.c_str());
        *err = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

// Checks run from cheap to deep: magic, prefix, sizes, digest, then the header's fields and how
// they fit together. The result is built in a local and moved out at the end, so on any error *out
// holds a default ModelInfo, not a half-filled one.
aclError parseModel(const uint8_t *data, size_t size, ModelInfo *out) {
    *out = ModelInfo();
    if (data == nullptr || size < sizeof kModelMagic) return ACL_ERROR_INVALID_FILE_SIZE;
    // Compared before the full prefix size is required, so a short file of another type is
    // reported as the wrong file and not as a truncated one.
    if (std::memcmp(data, kModelMagic, sizeof kModelMagic) != 0) return ACL_ERROR_INVALID_FILE;
    if (size < kPrefixSize) return ACL_ERROR_INVALID_FILE_SIZE;
    Reader pre(data + sizeof kModelMagic, kPrefixSize - sizeof kModelMagic);
    uint32_t version = pre.u32();
    uint32_t kind = pre.u32();
    uint64_t headerSize = pre.u64();
    uint64_t payloadSize = pre.u64();
    if (version != kModelVersion) return ACL_ERROR_FILE_ATTR_INVALID;
    if (kind != kKindConst && kind != kKindOnnx) return ACL_ERROR_FILE_ATTR_INVALID;
    const uint64_t rest = size - kPrefixSize;
    // Header and payload must fill the rest exactly: with 100 bytes left and a header of 40, the
    // payload has to be 60. Testing the header first keeps the subtraction from wrapping, and no
    // sum of two sizes from the file is formed that could overflow.
    if (headerSize > rest || payloadSize != rest - headerSize) return ACL_ERROR_INVALID_FILE_SIZE;
    // Nothing below the prefix is looked at before the file proves whole: a
    // damaged header or network never reaches a parser.
    if (get32(data + kDigestAt) != modelDigest(data, size)) return ACL_ERROR_INVALID_FILE;

    ModelInfo m;
    m.kind = kind;
    m.headerSize = size_t(headerSize);
    m.payloadOffset = kPrefixSize + size_t(headerSize);
    m.payloadSize = size_t(payloadSize);

    // Limited to the header, so a wrong count or length in it cannot make the reader run on into
    // the payload.
    Reader r(data + kPrefixSize, m.headerSize);
    if (kind == kKindOnnx) {
        m.width = r.u32();
        m.height = r.u32();
        for (float &v : m.mean) v = r.f32();
        for (float &v : m.scale) v = r.f32();
        uint32_t flags = r.u32();
        if (!r.ok()) return ACL_ERROR_PARSE_FILE;
        // Only bit 0 has a meaning here. Refusing the others keeps a file that sets them from
        // being read as if they were absent.
        if (flags & ~1u) return ACL_ERROR_FILE_ATTR_INVALID;
        m.bgr = (flags & 1u) != 0;
    }
    aclError e = readTensors(r, &m.inputs);
    if (e == ACL_SUCCESS) e = readTensors(r, &m.outputs);
    if (e != ACL_SUCCESS) return e;
    // Bytes left over mean the header's size and its contents disagree, which is an error even
    // though every field was read.
    if (!r.atEnd()) return ACL_ERROR_PARSE_FILE;
    e = kind == kKindConst ? checkConst(m) : checkOnnx(m);
    if (e != ACL_SUCCESS) return e;
    *out = std::move(m);
    return ACL_SUCCESS;
}

// CRC-32 over everything except the digest's own place, so storing the result does not change it.
// size must be at least kPrefixSize or the subtraction wraps; both callers test that first.
uint32_t modelDigest(const uint8_t *data, size_t size) {
    uint32_t crc = uint32_t(crc32(0L, Z_NULL, 0));
    crc = crcOf(crc, data, kDigestAt);
    return crcOf(crc, data + kPrefixSize, size - kPrefixSize);
}

// Must be run again after any change to the bytes, or parseModel refuses them. A buffer shorter
// than the prefix is left as it is.
void sealModel(std::vector<uint8_t> *bytes) {
    if (bytes->size() < kPrefixSize) return;
    const uint32_t d = modelDigest(bytes->data(), bytes->size());
    for (size_t i = 0; i < 4; ++i) (*bytes)[kDigestAt + i] = uint8_t(d >> (8 * i));
}

// The weight size counts header and payload but not the prefix. Work memory depends on the picture
// only for an ONNX model: 2 x 2 needs 48 bytes of floats, rounded up to 64. Other models get a
// fixed 4096.
void querySizes(const ModelInfo &info, size_t *workSize, size_t *weightSize) {
    *weightSize = info.headerSize + info.payloadSize;
    *workSize = info.kind == kKindOnnx ? onnxWorkBytes(info.width, info.height) : size_t(4096);
}

// Mixes 32-byte blocks in four independent 64-bit lanes and the remaining bytes one at a time: 70
// bytes make two blocks and a tail of 6. With size 0 the data pointer is not read.
uint64_t checksum(const uint8_t *data, size_t size) {
    const uint64_t k = 0x9E3779B97F4A7C15ull;
    // Distinct seeds keep the lanes distinct even when a block repeats one word four times,
    // because xor and an odd multiplier map different values to different results.
    uint64_t h[4] = {1, 2, 3, 4};
    size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        uint64_t w[4];
        // Copied rather than cast, since data may have any alignment.
        std::memcpy(w, data + i, 32);
        for (int j = 0; j < 4; ++j) h[j] = (h[j] ^ w[j]) * k;
    }
    // Starting from the length ties it into the result, even when no tail bytes are left.
    uint64_t tail = size;
    for (; i < size; ++i) tail = (tail ^ data[i]) * k;
    uint64_t r = tail;
    // A multiplication carries changes only towards higher bits, so each lane's upper bits are
    // folded down before it is mixed in.
    for (int j = 0; j < 4; ++j) r = (r ^ (h[j] >> 29) ^ h[j]) * k;
    return r;
}

// Returns false with a reason in err, which may be null, and leaves bytes empty on failure. Inputs
// are only described; outputs also bring their data, one buffer for each in the same order.
bool encodeConstModel(const ConstModel &model, std::vector<uint8_t> *bytes, std::string *err) {
    std::string dummy;
    if (!err) err = &dummy;
    bytes->clear();
    if (!checkTensors(model.inputs, "input", err) || !checkTensors(model.outputs, "output", err)) return false;
    if (model.outputData.size() != model.outputs.size()) {
        *err = "output data count differs from output count";
        return false;
    }
    size_t payload = 0;
    for (size_t i = 0; i < model.outputs.size(); ++i) {
        if (model.outputData[i].size() != model.outputs[i].byteSize) {
            *err = "output " + std::to_string(i) + ": data is " + std::to_string(model.outputData[i].size()) +
                   " bytes, byte size says " + std::to_string(model.outputs[i].byteSize);
            return false;
        }
        payload += model.outputData[i].size();
    }
    // Built on its own first, because the prefix in front of it has to state its size.
    std::vector<uint8_t> header;
    Writer h(&header);
    h.u32(uint32_t(model.inputs.size()));
    for (const ModelTensor &t : model.inputs) writeTensor(h, t);
    h.u32(uint32_t(model.outputs.size()));
    for (const ModelTensor &t : model.outputs) writeTensor(h, t);

    Writer w(bytes);
    writePrefix(w, kKindConst, header.size(), payload);
    w.bytes(header.data(), header.size());
    for (const std::vector<uint8_t> &d : model.outputData) w.bytes(d.data(), d.size());
    return finish(bytes, err);
}

// Takes the network as opaque bytes: only an empty one is refused here, and its contents are not
// compared with the declared outputs.
bool encodeOnnxModel(const OnnxModel &model, std::vector<uint8_t> *bytes, std::string *err) {
    std::string dummy;
    if (!err) err = &dummy;
    bytes->clear();
    if (model.onnx.empty()) {
        *err = "no network";
        return false;
    }
    if (const char *why = pictureProblem(model.width, model.height, model.mean, model.scale)) {
        *err = why;
        return false;
    }
    if (model.outputs.empty()) {
        *err = "a network needs at least one output";
        return false;
    }
    // Comes before the float check so that names, counts and dims get their own messages.
    if (!checkTensors(model.outputs, "output", err)) return false;
    for (size_t i = 0; i < model.outputs.size(); ++i) {
        const ModelTensor &t = model.outputs[i];
        if (!floatOutput(t.dataType, t.dims, t.byteSize)) {
            *err = "output " + std::to_string(i) + ": needs float32, positive dims and byte size 4 * elements";
            return false;
        }
    }
    // The caller does not supply the input; it follows from the picture size and has to meet
    // checkOnnx exactly.
    ModelTensor in;
    in.name = "nv12";
    in.dims = {1, int64_t(model.height), int64_t(model.width), 3};
    in.dataType = kDtUint8;
    in.byteSize = uint64_t(model.width) * model.height * 3 / 2;

    std::vector<uint8_t> header;
    Writer h(&header);
    // The order up to the flags is the one parseModel reads for this kind, followed by the two
    // tensor lists. The constant 1 below is the input count.
    h.u32(model.width);
    h.u32(model.height);
    for (float v : model.mean) h.f32(v);
    for (float v : model.scale) h.f32(v);
    h.u32(model.bgr ? 1u : 0u);
    h.u32(1);
    writeTensor(h, in);
    h.u32(uint32_t(model.outputs.size()));
    for (const ModelTensor &t : model.outputs) writeTensor(h, t);

    Writer w(bytes);
    writePrefix(w, kKindOnnx, header.size(), model.onnx.size());
    w.bytes(header.data(), header.size());
    w.bytes(model.onnx.data(), model.onnx.size());
    return finish(bytes, err);
}

bool writeConstModel(const std::string &path, const ConstModel &model, std::string *err) {
    std::string dummy;
    if (!err) err = &dummy;
    std::vector<uint8_t> bytes;
    // The file is opened only after encoding has succeeded, so a bad description leaves an
    // existing file at path untouched.
    return encodeConstModel(model, &bytes, err) && writeFile(path, bytes, err);
}

bool writeOnnxModel(const std::string &path, const OnnxModel &model, std::string *err) {
    std::string dummy;
    if (!err) err = &dummy;
    std::vector<uint8_t> bytes;
    return encodeOnnxModel(model, &bytes, err) && writeFile(path, bytes, err);
}

}  // namespace hostacl
