// PNG picture information: the header chunks are read by libpng from memory
// with a bounded reader; any error, including running off the end, unwinds
// through libpng's jump buffer and nothing is reported.
#include <png.h>

#include <cstring>

#include "dvpp_objects.h"

namespace {

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

void readBytes(png_structp png, png_bytep out, png_size_t n) {
    auto *r = static_cast<Reader *>(png_get_io_ptr(png));
    if (n > r->size - r->pos) png_error(png, "truncated");
    std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
}

void quiet(png_structp, png_const_charp) {}

void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct Info {
    png_uint_32 width = 0, height = 0;
    int channels = 0;
};

// Kept out of the exported function so that no local of it lives across the
// setjmp.
bool readInfo(const uint8_t *data, size_t size, Info *out) {
    if (size < 8 || png_sig_cmp(data, 0, 8) != 0) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, quiet);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    Reader reader{data, size, 0};
    volatile bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &reader, readBytes);
        png_read_info(png, info);
        out->width = png_get_image_width(png, info);
        out->height = png_get_image_height(png, info);
        out->channels = png_get_channels(png, info);
        ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

}  // namespace

ACL_FUNC_VISIBILITY aclError acldvppPngGetImageInfo(const void *data, uint32_t dataSize, uint32_t *width,
                                                    uint32_t *height, int32_t *components) {
    if (aclError e = hostacl::enter("acldvppPngGetImageInfo")) return e;
    if (data == nullptr || width == nullptr || height == nullptr || components == nullptr)
        return ACL_ERROR_INVALID_PARAM;
    Info info;
    const uint8_t *bytes = hostacl::reach(data, dataSize);
    if (bytes == nullptr || !readInfo(bytes, dataSize, &info)) return ACL_ERROR_INVALID_PARAM;
    if (info.width == 0 || info.height == 0 || info.channels == 0) return ACL_ERROR_INVALID_PARAM;
    *width = info.width;
    *height = info.height;
    *components = info.channels;
    return ACL_SUCCESS;
}
