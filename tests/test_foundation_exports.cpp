// The library exports the C interface and the toolkit names, nothing else
// (no std:: template instantiations), under the soname libtq_det_motor.so.0.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs a command through the shell and returns its standard output as lines without their line
// ends. An empty result can mean that the command failed as well as that it printed nothing, so
// callers must not take it for success.
std::vector<std::string> CommandLines(const std::string &cmd) {
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return lines;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        lines.push_back(s);
    }
    // A non-zero exit status discards what was read, so a half-printed symbol list is not judged
    // as if it were complete.
    if (pclose(p) != 0) lines.clear();
    return lines;
}

// Demangled names of the defined dynamic symbols.
std::vector<std::string> ExportedNames() {
    std::vector<std::string> names;
    // The library path joins the command by literal concatenation, so TQ_LIBRARY_FILE must expand
    // to a string literal. The quotes keep a path with blanks in one argument.
    for (const std::string &line : CommandLines("nm -D --defined-only -C '" TQ_LIBRARY_FILE "'")) {
        // "<address> <type> <name>"; names may contain blanks.
        const size_t a = line.find(' ');
        // The name begins three characters after the first blank: in "0000000000001234 T
        // tq_motor_init" the blank is at 16 and the name at 19. Lines too short for that are
        // skipped, since substr would throw for a start past the end.
        if (a == std::string::npos || a + 3 > line.size()) continue;
        names.push_back(line.substr(a + 3));
    }
    return names;
}

// compare() limits itself to the characters present, so a string shorter than the prefix compares
// unequal without an error.
bool StartsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// C names must match whole, so "tq_motor_internal" does not pass on a shared beginning. Functions
// match up to the opening parenthesis, which admits overloads but not "iou_helper(". Classes match
// up to "::", which keeps "Utilsx::" out, and their typeinfo and vtable symbols are compared as
// whole names. A new public function or class must be added to these lists.
bool Allowed(const std::string &name) {
    static const std::set<std::string> cNames = {
        "tq_motor_init",           "tq_motor_process_batch", "tq_motor_process_batch_dvpp",
        "tq_motor_get_model_info", "tq_motor_release",       "tq_motor_getversion"};
    static const char *const functions[] = {"nms_yolov8(", "iou(", "cmp(", "FastExp("};
    static const char *const classes[] = {"Utils",        "ModelProcess",      "tq_utils::CNNExtract",
                                          "DvppProcessx", "DvppCropAndPastex", "DvppJpegDx"};
    if (cNames.count(name) != 0) return true;
    for (const char *f : functions) {
        if (StartsWith(name, f)) return true;
    }
    for (const char *c : classes) {
        const std::string cls(c);
        if (StartsWith(name, cls + "::")) return true;
        if (name == "typeinfo for " + cls || name == "typeinfo name for " + cls || name == "vtable for " + cls)
            return true;
    }
    return false;
}

TEST(Exports, OnlyInterfaceAndToolkitNames) {
    const std::vector<std::string> names = ExportedNames();
    // An empty list would pass the loop below without checking anything, so a failed listing has
    // to end the test here.
    ASSERT_FALSE(names.empty()) << "could not list " TQ_LIBRARY_FILE;
    for (const std::string &n : names) EXPECT_TRUE(Allowed(n)) << "unexpected export: " << n;

    // The lookup compares whole demangled text, including the blank in "> >" and the parameter
    // types, so a changed signature counts as missing even where the prefix filter would admit it.
    const std::set<std::string> have(names.begin(), names.end());
    const char *const required[] = {
        "tq_motor_init",
        "tq_motor_process_batch",
        "tq_motor_process_batch_dvpp",
        "tq_motor_get_model_info",
        "tq_motor_release",
        "tq_motor_getversion",
        ("nms_yolov8(std::vector<std::vector<float, std::allocator<float> >, std::allocator<std::vector<float, "
         "std::allocator<float> > > >&, std::vector<float, std::allocator<float> > const&, int, int, float, float)"),
        "iou(float const*, float const*)",
        "cmp(std::vector<float, std::allocator<float> > const&, std::vector<float, std::allocator<float> > const&)",
    };
    for (const char *r : required) EXPECT_EQ(have.count(r), 1u) << "missing export: " << r;
}

TEST(Exports, EveryToolkitClassWithAPublicHeaderExportsMembers) {
    // A class whose header is public but which lost its export mark would
    // leave callers with link errors.
    struct Owner {
        const char *header, *prefix;
    };
    // Pairs a header with a prefix that its exports must start with. utils.h appears twice because
    // FastExp is a free function and is not covered by "Utils::".
    const Owner owners[] = {{"utils.h", "Utils::"},
                            {"utils.h", "FastExp("},
                            {"model_process.h", "ModelProcess::"},
                            {"cnn_extractor.h", "tq_utils::CNNExtract::"},
                            {"dvpp_processx.h", "DvppProcessx::"},
                            {"dvpp_cropandpastex.h", "DvppCropAndPastex::"},
                            {"dvpp_jpegdx.h", "DvppJpegDx::"}};
    const std::vector<std::string> names = ExportedNames();
    for (const Owner &o : owners) {
        const std::string header = std::string(TQ_SOURCE_DIR) + "/include/" + o.header;
        // Opening the file serves as an existence test: a header that is not in the include
        // directory drops its row instead of failing it.
        if (FILE *f = std::fopen(header.c_str(), "r")) {
            std::fclose(f);
        } else {
            continue;
        }
        // One matching symbol is enough. This proves that the class is exported at all, not that
        // each member is.
        size_t count = 0;
        for (const std::string &n : names) count += StartsWith(n, o.prefix) ? 1 : 0;
        EXPECT_GT(count, 0u) << o.prefix << " declared in " << o.header << " but nothing exported";
    }
}

// Feeds the filter near misses: names that share a beginning with an allowed one, template
// instantiations that mention allowed types, and typeinfo of a foreign class. Two accepted names
// follow, a data member and a vtable, so a filter that rejects everything fails too.
TEST(Exports, AllowListRejectsWhatMustStayLocal) {
    // The check above is only as good as this filter.
    const char *const local[] = {
        "std::vector<float, std::allocator<float> >::_M_default_append(unsigned long)",
        ("void std::vector<std::vector<float, std::allocator<float> >, std::allocator<std::vector<float, "
         "std::allocator<float> > > >::_M_realloc_insert<std::vector<float, std::allocator<float> > >()"),
        "tq_nms::IouCore(tq_nms::Edges const&, float, float, tq_nms::Edges const&, float)",
        "iou_helper(float)",
        "Utilsx::Copy()",
        "typeinfo for std::length_error",
        "tq_motor_internal",
    };
    for (const char *n : local) EXPECT_FALSE(Allowed(n)) << n;
    EXPECT_TRUE(Allowed("Utils::runMode_"));
    EXPECT_TRUE(Allowed("vtable for DvppJpegDx"));
}

TEST(Exports, SonameIsMajorVersionZero) {
    std::string soname;
    for (const std::string &line : CommandLines("readelf -d '" TQ_LIBRARY_FILE "'")) {
        // readelf prints the name in brackets at the end of the line, so the text from '[' onward
        // is kept and the expected value includes the brackets. If the command fails or there is
        // no such entry, soname stays empty and the comparison fails.
        if (line.find("(SONAME)") != std::string::npos) soname = line.substr(line.find('['));
    }
    EXPECT_EQ(soname, "[libtq_det_motor.so.0]");
}

}  // namespace
