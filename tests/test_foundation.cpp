// The caller-visible records, checked against their documented layouts from
// C++ and from C, and the version text.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

#include "tq_det_motor.h"

extern "C" {
// Defined in a table compiled as C and linked in. The arrays have no size here, so sizeof cannot
// be used on them; tq_c_layout_count carries the number of entries, where a field takes two:
// offset, then width.
extern const size_t tq_c_layout[];
extern const size_t tq_c_layout_count;
extern const size_t tq_c_record_sizes[];
}

namespace {

// Keeps the compiled and the documented numbers side by side, so a mismatch can be reported under
// the field's name.
struct Field {
    const char *name;
    size_t offset, width;          // as compiled
    size_t wantOffset, wantWidth;  // documented
};

// Stringizing and literal joining turn zr_img and width into the name "zr_img.width".
// sizeof(type::member) is unevaluated, so no object is needed.
#define FIELD(type, member, off, width) \
    { #type "." #member, offsetof(type, member), sizeof(type::member), off, width }

// The order must match the C table, because the test pairs the two by index: a field added here
// needs its partner at the same place there. The jump from class_id at 16 to score at 24 is 4
// bytes of padding that align the double to 8.
const Field kFields[] = {
    FIELD(tq_motor_param, reserved, 0, 8),
    FIELD(tq_motor_param, model_path, 8, 8),
    FIELD(tq_motor_param, conf_threshold, 16, 4),
    FIELD(zr_img, data, 0, 8),
    FIELD(zr_img, width, 8, 4),
    FIELD(zr_img, height, 12, 4),
    FIELD(zr_img, reserved, 16, 8),
    FIELD(tq_motor_box, x1, 0, 4),
    FIELD(tq_motor_box, y1, 4, 4),
    FIELD(tq_motor_box, x2, 8, 4),
    FIELD(tq_motor_box, y2, 12, 4),
    FIELD(tq_motor_box, class_id, 16, 4),
    FIELD(tq_motor_box, score, 24, 8),
    FIELD(tq_motor_result, boxes, 0, 32000),
    FIELD(tq_motor_result, num_boxes, 32000, 4),
    FIELD(tq_motor_model_info, struct_size, 0, 4),
    FIELD(tq_motor_model_info, input_width, 4, 4),
    FIELD(tq_motor_model_info, input_height, 8, 4),
    FIELD(tq_motor_model_info, num_classes, 12, 4),
    FIELD(tq_motor_model_info, layout, 16, 4),
    FIELD(tq_motor_model_info, num_anchors, 20, 4),
};
#undef FIELD

// Records sit in caller arrays at these distances.
const size_t kRecordSizes[] = {24, 32, 32008, 24};

// These checks stop the build, so a layout change shows before a test runs.
static_assert(offsetof(tq_motor_param, conf_threshold) == 16, "tq_motor_param");
static_assert(sizeof(zr_img) == 24 && offsetof(zr_img, height) == 12, "zr_img");
static_assert(sizeof(tq_motor_box) == 32 && offsetof(tq_motor_box, score) == 24, "tq_motor_box");
// 1000 boxes of 32 bytes make 32000, the count adds 4, and the 8-byte alignment of the doubles
// rounds 32004 up to 32008.
static_assert(sizeof(tq_motor_result) == 32008 && offsetof(tq_motor_result, num_boxes) == 32000, "tq_motor_result");
// Offsets and widths cannot tell a float from an integer of the same size, or signed from
// unsigned, so the types are pinned separately.
static_assert(std::is_same<decltype(tq_motor_param::conf_threshold), float>::value, "32-bit float");
static_assert(std::is_same<decltype(zr_img::width), int32_t>::value &&
                  std::is_same<decltype(zr_img::height), int32_t>::value,
              "signed 32-bit frame size");
static_assert(std::is_same<decltype(tq_motor_box::x1), int32_t>::value &&
                  std::is_same<decltype(tq_motor_box::class_id), int32_t>::value,
              "signed 32-bit box fields");
static_assert(std::is_same<decltype(tq_motor_box::score), double>::value, "64-bit score");
static_assert(std::is_same<decltype(tq_motor_result::num_boxes), int32_t>::value, "signed 32-bit count");
static_assert(std::is_same<decltype(tq_motor_model_info::struct_size), uint32_t>::value, "unsigned 32-bit size");
static_assert(TQ_MOTOR_LAYOUT_ANCHOR_MAJOR == 1 && TQ_MOTOR_LAYOUT_CHANNEL_MAJOR == 2 &&
                  TQ_MOTOR_LAYOUT_RECORDS_OF_8 == 3,
              "layout codes");
static_assert(sizeof(tq_motor_result::boxes) / sizeof(tq_motor_box) == 1000, "1000 boxes");
// Standard layout makes offsetof well defined for the record and lets C share it; trivially
// copyable means it can be copied with memcpy.
static_assert(std::is_standard_layout<tq_motor_result>::value && std::is_trivially_copyable<tq_motor_result>::value,
              "plain C records");

TEST(Layout, FieldsAtDocumentedOffsetsInCppAndC) {
    const size_t n = sizeof kFields / sizeof kFields[0];
    // Has to be fatal: the loop reads entries up to 2 * n - 1 of the C table and would run past
    // its end if that table were shorter. With the 21 fields above it must hold 42 entries.
    ASSERT_EQ(tq_c_layout_count, 2 * n);
    for (size_t i = 0; i < n; ++i) {
        const Field &f = kFields[i];
        EXPECT_EQ(f.offset, f.wantOffset) << f.name;
        EXPECT_EQ(f.width, f.wantWidth) << f.name;
        EXPECT_EQ(tq_c_layout[2 * i], f.wantOffset) << f.name << " (C)";
        EXPECT_EQ(tq_c_layout[2 * i + 1], f.wantWidth) << f.name << " (C)";
    }
    // The order must follow kRecordSizes and the C list: frame, box, result, model info. The
    // literal 4 in the loop grows with them if a record is added.
    const size_t cpp[] = {sizeof(zr_img), sizeof(tq_motor_box), sizeof(tq_motor_result), sizeof(tq_motor_model_info)};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cpp[i], kRecordSizes[i]) << i;
        EXPECT_EQ(tq_c_record_sizes[i], kRecordSizes[i]) << i << " (C)";
    }
}

// Permissions of the mapping of this process that holds addr, e.g. "r--p".
std::string MappingPerms(const void *addr) {
    std::ifstream maps("/proc/self/maps");
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    std::string line;
    while (std::getline(maps, line)) {
        // A line of the map starts with "lo-hi perms" in hexadecimal, and hi is the first address
        // past the mapping, hence the strict comparison. The width 7 leaves room for the
        // terminator in the 8-byte buffer.
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
    }
    // Reached when no mapping holds the address; the caller's length check of 4 then fails.
    return "";
}

// No aclInit anywhere in this program: the version needs no runtime.
TEST(Version, ConstantTextSamePointerInLibraryReadOnlyData) {
    const char *first = tq_motor_getversion();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "tq_motor_vdec_arm_v310p_0.0.2.20230810");
    // Compares addresses, not text: repeated calls must return the same pointer, so a caller may
    // keep it without copying.
    EXPECT_EQ(tq_motor_getversion(), first);
    EXPECT_EQ(tq_motor_getversion(), first);

    // dladdr names the loaded object that contains the address, which shows that the text lives in
    // the shared library and not in this program or on the heap.
    Dl_info info{};
    ASSERT_NE(dladdr(first, &info), 0);
    EXPECT_NE(std::strstr(info.dli_fname, "libtq_det_motor.so"), nullptr) << info.dli_fname;
    const std::string perms = MappingPerms(first);
    // Fatal, so that the index below is not used on an empty string. The second character is the
    // write flag: '-' in "r--p", 'w' in "rw-p".
    ASSERT_EQ(perms.size(), 4u);
    EXPECT_EQ(perms[1], '-') << "version text in a writable mapping: " << perms;
}

}  // namespace
