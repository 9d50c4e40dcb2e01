// The plugin's tests: GStreamer set up as its own element tests set it up
// (the plugin from the build folder, a registry of the test's own), pipelines
// run to their end with their bus messages kept.
#ifndef TQ_GST_TESTS_GST_SUPPORT_H
#define TQ_GST_TESTS_GST_SUPPORT_H

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tool_support.h"

namespace tq_gst_test {

// The plugins of Debian's the pipelines use: sources, demuxers, parsers,
// FFmpeg's decoder, the converter, the application sink, RTP and RTSP.
inline const char *const kSystemPlugins[] = {"coreelements",
                                             "typefindfunctions",
                                             "isomp4",
                                             "matroska",
                                             "videoparsersbad",
                                             "libav",
                                             "videoconvertscale",
                                             "app",
                                             "rtp",
                                             "rtpmanager",
                                             "rtsp",
                                             "udp",
                                             "tcp"};

// systemPlugins: those of Debian's plugins beside ours (a folder of links to
// them: loading every installed plugin would scan them all, and put their
// uninstrumented code in the sanitizers' view); else ours alone, as
// GStreamer's own element tests run.
inline void initGst(bool systemPlugins) {
    static tq_test::TempDir registry("tq_gst_registry_");
    const std::filesystem::path linked = registry.path() / "system";
    std::filesystem::create_directories(linked);
    if (systemPlugins) {
        for (const char *p : kSystemPlugins) {
            const std::string so = std::string("libgst") + p + ".so";
            const std::filesystem::path from = std::filesystem::path(TQ_GST_SYSTEM_PLUGIN_DIR) / so;
            EXPECT_TRUE(std::filesystem::exists(from)) << from;
            std::error_code ec;
            std::filesystem::create_symlink(from, linked / so, ec);
        }
    }
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", systemPlugins ? linked.c_str() : "", 1);
    setenv("GST_PLUGIN_PATH_1_0", TQ_GST_PLUGIN_BUILD_DIR, 1);
    setenv("GST_REGISTRY_1_0", (registry.path() / "registry.bin").c_str(), 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    gst_init(nullptr, nullptr);
}

// A value as gst-launch descriptions take it: in double quotes.
inline std::string gstQuote(const std::string &v) {
    std::string o = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

struct Messages {
    bool eos = false;
    std::string error;  // the first error's message and debug text
    std::vector<std::string> warnings;
    std::vector<GstStructure *> elements;  // element messages, copies
    Messages() = default;
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;
    ~Messages() {
        for (GstStructure *s : elements) gst_structure_free(s);
    }
    std::vector<const GstStructure *> named(const std::string &name) const {
        std::vector<const GstStructure *> out;
        for (const GstStructure *s : elements) {
            if (gst_structure_has_name(s, name.c_str())) out.push_back(s);
        }
        return out;
    }
};

// The text of an error or warning message: its message, then its debug text.
inline std::string messageText(GstMessage *m) {
    GError *e = nullptr;
    gchar *debug = nullptr;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(m, &e, &debug);
    } else {
        gst_message_parse_warning(m, &e, &debug);
    }
    std::string s = std::string(e != nullptr ? e->message : "") + " | " + (debug != nullptr ? debug : "");
    if (e != nullptr) g_error_free(e);
    g_free(debug);
    return s;
}

// Takes the messages on bus until the end of the stream or an error (or the deadline).
inline void collect(GstBus *bus, Messages &out, double seconds) {
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(tq_tool_test::scaled(seconds) * 1e6);
    while (!out.eos && out.error.empty()) {
        const gint64 left = end - g_get_monotonic_time();
        if (left <= 0) break;
        GstMessage *m = gst_bus_timed_pop(bus, static_cast<GstClockTime>(left) * 1000);
        if (m == nullptr) break;
        switch (GST_MESSAGE_TYPE(m)) {
            case GST_MESSAGE_EOS:
                out.eos = true;
                break;
            case GST_MESSAGE_ERROR:
                out.error = messageText(m);
                break;
            case GST_MESSAGE_WARNING:
                out.warnings.push_back(messageText(m));
                break;
            case GST_MESSAGE_ELEMENT:
                if (gst_message_get_structure(m) != nullptr) {
                    out.elements.push_back(gst_structure_copy(gst_message_get_structure(m)));
                }
                break;
            default:
                break;
        }
        gst_message_unref(m);
    }
}

// Runs a gst-launch description to its end; EOS expected unless an error ends it.
inline void runPipeline(const std::string &desc, Messages &out, double seconds = 120) {
    GError *err = nullptr;
    GstElement *p = gst_parse_launch(desc.c_str(), &err);
    ASSERT_NE(p, nullptr) << desc << ": " << (err != nullptr ? err->message : "");
    ASSERT_EQ(err, nullptr) << desc << ": " << err->message;
    GstBus *bus = gst_element_get_bus(p);
    if (gst_element_set_state(p, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE && out.error.empty()) {
        collect(bus, out, 5);
        if (out.error.empty()) out.error = "state change failed";
    } else {
        collect(bus, out, seconds);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(p);
}

}  // namespace tq_gst_test

#endif
