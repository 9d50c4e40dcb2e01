/*
 * Turns the command line into a checked Options and answers questions about the files it names.
 * parseOptions lets CLI11 fill the members, then checks what the parser cannot: numbers read as
 * text, options that need another one, and output files that would overwrite each other or
 * something the run reads. That last check rests on sameFile, which compares file identity where
 * it can and resolved path names where it cannot. canWriteFile tests an output path without
 * changing it, and videoSettings copies the stream-related members into the form the video code
 * takes.
 */
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <CLI/CLI.hpp>

#include "picture_source.h"
#include "snapshot_writer.h"
#include "tq_det_motor.h"
#include "video_source.h"

namespace {

namespace fs = std::filesystem;

// A path with its symbolic links followed as far as they lead, made
// absolute and normal: two spellings of a file that is not there yet
// (x, ./x, d/../x, a link to it) come out the same.
fs::path resolved(const std::string &p) {
    // Errors go into ec rather than being thrown, so a path that cannot be looked up still yields
    // a value to compare.
    std::error_code ec;
    fs::path at = fs::absolute(p, ec);
    if (ec) return fs::path(p).lexically_normal();
    // The limit of 40 ends the walk for links that point at each other in a circle.
    for (int hops = 0; hops < 40; ++hops) {
        // weakly_canonical follows links only along the part of the path that exists, so a link to
        // a missing file stays in the result under its own name. The rest of the loop follows such
        // a link by hand. With /tmp/out linking to a missing new.json, the first round yields
        // /tmp/out and then /tmp/new.json; the second finds no link there and stops.
        at = fs::weakly_canonical(at, ec);
        if (ec || !fs::is_symlink(fs::symlink_status(at, ec))) break;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) break;
        // A relative target counts from the directory that holds the link, not from the working
        // directory.
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return at.lexically_normal();
}

}  // namespace

// When both files exist, device and inode decide, so hard links and symbolic links to one file
// count as the same whatever their names. If either stat fails there is no inode pair to compare,
// and the resolved names decide instead.
bool sameFile(const std::string &a, const std::string &b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    return resolved(a) == resolved(b);
}

// Sets why only when it returns false. The answer holds for the moment of the call: permissions
// may change before the file is really opened.
bool canWriteFile(const std::string &path, std::string &why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            why = std::strerror(EISDIR);
            return false;
        }
        // Opened without truncating: the file stays as it is until written.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        // O_NONBLOCK matters for a named pipe: without a reader, a plain write-only open would
        // wait for one, while this one fails at once and lands here.
        if (fd < 0) {
            why = std::strerror(errno);
            return false;
        }
        ::close(fd);
        return true;
    }
    // errno is still the one from the first stat, as nothing has run since it failed. ENOENT alone
    // leads on to the directory check; it also covers a missing directory, which the next stat
    // then reports.
    if (errno != ENOENT) {
        why = std::strerror(errno);
        return false;
    }
    // Not there: its directory must take a new file (nothing is made now).
    fs::path dir = fs::path(path).parent_path();
    // A bare name such as out.json has an empty parent path, and stat on an empty string fails, so
    // the working directory is named explicitly.
    if (dir.empty()) dir = ".";
    if (::stat(dir.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = std::strerror(ENOTDIR);
        return false;
    }
    // Adding an entry to a directory takes both write and search permission on it.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// False, with the options and the reason, when a file the run writes would
// replace another that it writes or reads: the counts, written at the end,
// the JSON lines; --out, opened at the start, the model or an input.
bool outputsClash(const Options &o, std::string &options, std::string &why) {
    // Files the run reads, each with the option to name in the message. Unset ones stay in the
    // list as empty strings and are skipped in the comparison. Without --classes the default path
    // is entered, so with --model m/a the file m/classes.txt is protected too.
    std::vector<std::pair<std::string, std::string>> read = {
        {"--model", o.model},
        {"--classes", o.classes.empty() ? (fs::path(o.model).parent_path() / "classes.txt").string() : o.classes},
        {"--mqtt-credentials", o.mqttCredentials},
        {"--mqtt-ca", o.mqttCa}};
    for (const std::string &in : o.inputs) {
        // A stream URL is no path on disk, so it takes no part in the comparison.
        if (!isStreamUrl(in)) read.emplace_back("INPUT", in);
    }
    const std::pair<std::string, std::string> written[] = {{"--out", o.out}, {"--counts", o.counts}};
    for (const auto &w : written) {
        if (w.second.empty()) continue;
        auto others = read;
        // --out joins the list only in the round for --counts, so that it is never compared with
        // itself, and the pair is still checked once. Being first, it is also the clash reported
        // first.
        if (w.first == "--counts") others.insert(others.begin(), {"--out", o.out});
        for (const auto &r : others) {
            if (!r.second.empty() && sameFile(w.second, r.second)) {
                options = r.first + " and " + w.first;
                why = "both name one file ('" + r.second + "' and '" + w.second + "')";
                return false;
            }
        }
    }
    // Without --out the JSON lines go to standard output: a file there too.
    struct stat so {};
    struct stat sc {};
    // Only a regular file counts here, so a terminal, a pipe or /dev/null as standard output
    // passes. A file the shell redirects to exists before the program starts, which is why stat
    // can find it under the --counts name.
    if (!o.counts.empty() && o.out.empty() && ::fstat(STDOUT_FILENO, &so) == 0 && S_ISREG(so.st_mode) &&
        ::stat(o.counts.c_str(), &sc) == 0 && so.st_dev == sc.st_dev && so.st_ino == sc.st_ino) {
        options = "--counts";
        why = "'" + o.counts + "' is the file standard output goes to, with the JSON lines (give them --out)";
        return false;
    }
    return true;
}

}  // namespace

// Returns -1 when the run should go on, otherwise the process's exit code: 0 after the help or
// version text, 2 after a bad command line. On an exit code o may be partly filled. An option that
// is not given leaves its member as the caller passed it, except for the threshold, which is set
// from the text default.
int parseOptions(int argc, char **argv, Options &o) {
    CLI::App app{
        "Runs the detector on each INPUT and writes one JSON object per frame.\n"
        "INPUT is a JPEG or PNG picture, a raw NV12 frame (.nv12 or .yuv; give --size WxH or put _WxH in\n"
        "its name), a directory of them, a video file (MP4, MKV, MPEG-TS, AVI, ...: whatever FFmpeg\n"
        "decodes) or a network stream URL (rtsp://, http://, udp://, tcp://, ...). Pictures form one\n"
        "stream; each video file and URL is a stream of its own, run concurrently with its own detector.",
        "tq_motor_detect"};
    // Throwing Success leaves parse() at once and reaches the first handler below, so no later
    // check runs.
    app.add_flag_callback(
        "--version",
        [] {
            std::printf("%s\n", tq_motor_getversion());
            throw CLI::Success();
        },
        "Print the library's version text");
    // Both are taken as text and converted after parsing, so that the whole word can be checked
    // and the message can quote it.
    std::string threshold = "0.25", size;
    app.add_option("--model", o.model, "Offline model")->required();
    app.add_option("--threshold", threshold, "Confidence threshold, a number in [0, 1] (default 0.25)");
    app.add_option("--batch", o.batch, "Frames per tq_motor_process_batch call (default 8)")
        ->check(CLI::Range(1, 1024));
    app.add_flag("--tiles", o.tiles,
                 "Also detect in overlapping tiles of the model's input size, for objects too small in the whole "
                 "frame (the boxes merged; costs one model run per tile)");
    app.add_option("--size", size, "Size WxH of raw NV12 inputs");
    app.add_option("--classes", o.classes, "Class names, one per line (default: classes.txt beside the model)");
    app.add_option("--out", o.out, "Write the JSON lines to FILE instead of standard output");
    app.add_option("--draw", o.draw,
                   "Write annotated pictures (one per picture) and videos (one per video stream) into DIR");
    app.add_flag("--timing", o.timing, "Print the time each stage of this run took");
    app.add_flag("--quiet", o.quiet, "No progress line");
    app.add_option("--every", o.every, "Keep one video frame in N (default 1)")->check(CLI::Range(1, 1000000));
    app.add_option("--reconnect", o.reconnect, "Reopen a network stream that drops up to N times in a row (default 5)")
        ->check(CLI::Range(0, 1000000));
    app.add_option("--timeout", o.timeout, "Seconds a network stream may stay silent (default 5)")
        ->check(CLI::Range(0.1, 3600.0));
    app.add_option("--queue", o.queue, "Decoded frames waiting per stream (default 8)")->check(CLI::Range(1, 1024));
    app.add_option("--decoder", o.decoder,
                   "Video decoder: vdec (the media engine's), cpu (FFmpeg's) or auto (default: vdec for "
                   "H.264 and H.265, 8-bit 4:2:0, 128..4096, else cpu)")
        ->check(CLI::IsMember({"auto", "vdec", "cpu"}));
    app.add_flag("--realtime", o.realtime, "Read video files at their own frame rate, as a camera delivers");
    app.add_option("--mqtt", o.mqtt,
                   "Publish each frame's JSON to an MQTT v5 broker at mqtt://HOST:PORT/TOPIC, on TOPIC/STREAM");
    app.add_option("--mqtt-credentials", o.mqttCredentials,
                   "File with the broker user name on its first line and the password on its second "
                   "(else TQ_MQTT_USERNAME and TQ_MQTT_PASSWORD from the environment)");
    app.add_option("--mqtt-ca", o.mqttCa, "CA certificate file: connect to the broker with TLS");
    app.add_option("--mqtt-outbox", o.mqttOutbox, "Messages kept while the broker is away (default 1000)")
        ->check(CLI::Range(1, 10000000));
    app.add_option("--mqtt-linger", o.mqttLinger, "Seconds to wait at the end for unsent messages (default 10)")
        ->check(CLI::Range(0.0, 3600.0));
    std::vector<std::string> lines;
    app.add_flag("--track", o.track, "Follow objects from frame to frame: each box gets a \"track_id\"");
    // Since lines is a vector, CLI11 would let one --line take several words, and in "--line
    // NAME:0,0,9,9 in.mp4" it would swallow the input. With extra arguments off, each --line takes
    // one value and the option is repeated for more.
    app.add_option("--line", lines,
                   "Count tracks crossing the segment from (X1,Y1) to (X2,Y2), in frame pixels, as NAME "
                   "(NAME:X1,Y1,X2,Y2; repeatable; implies --track)")
        ->allow_extra_args(false);
    app.add_option("--counts", o.counts, "Write the line counts, summed over the streams, to FILE at the end");
    app.add_option("--snapshots", o.snapshots,
                   "Write a JPEG of each crossing's vehicle (its box and a margin, at most 320 pixels a side) as "
                   "DIR/STREAM/LINE-TRACK-FRAME.jpg; the crossing's JSON names it in \"snapshot\". A crossing that "
                   "finds the few waiting snapshots full gets none (counted as dropped; needs a --line)");
    app.add_option("INPUT", o.inputs, "Pictures, raw frames, directories, video files, stream URLs")->required();
    // The checks after parse() throw the parser's own error type, so their failures take the same
    // way out as a mistyped option.
    try {
        app.parse(argc, argv);
        char *end = nullptr;
        const double t = std::strtod(threshold.c_str(), &end);
        // A leftover character means the text was not all number: for "0.5x" strtod stops at the
        // x. The isfinite test is needed for "nan", which would slip past both range comparisons.
        if (threshold.empty() || *end != '\0' || !std::isfinite(t) || t < 0.0 || t > 1.0) {
            throw CLI::ValidationError("--threshold", "bad threshold '" + threshold + "' (a number in [0, 1])");
        }
        o.threshold = static_cast<float>(t);
        // CLI11's range checks let NaN through.
        if (std::isnan(o.timeout)) throw CLI::ValidationError("--timeout", "bad timeout 'nan'");
        // A range check that asks whether a value is below the minimum or above the maximum gets
        // no twice for NaN, hence the separate test.
        if (std::isnan(o.mqttLinger)) throw CLI::ValidationError("--mqtt-linger", "bad linger time 'nan'");
        if (!size.empty() && !parseSize(size, o.rawW, o.rawH)) {
            throw CLI::ValidationError("--size", "bad size '" + size + "' (WxH, 1..16384 each)");
        }
        std::string why;
        // Must come before the --counts and --snapshots checks and the --track rule, which all
        // look at o.lines, filled here from the raw texts.
        if (!parseLines(lines, o.lines, why)) throw CLI::ValidationError("--line", why);
        if (!o.counts.empty() && o.lines.empty()) throw CLI::ValidationError("--counts", "needs a --line to count");
        if (!o.snapshots.empty() && o.lines.empty()) {
            throw CLI::ValidationError("--snapshots", "needs a --line whose crossings it pictures");
        }
        std::string options;
        // options and why are set only on a false return, and become the name and text of the
        // error.
        if (!outputsClash(o, options, why)) throw CLI::ValidationError(options, why);
        // Crossings are counted on tracks, so a line turns tracking on even without --track.
        o.track = o.track || !o.lines.empty();
    } catch (const CLI::Success &e) {
        // Success is itself a ParseError, so its handler has to stand first; in the other order,
        // --help would be reported as an error with code 2.
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "tq_motor_detect: %s\n(see --help)\n", e.what());
        return 2;
    }
    return -1;
}

// Copies without checking: the ranges are those parseOptions enforced, so o should have been
// through it first. held is 0 without --snapshots, otherwise one more than the snapshot queue's
// length, and has to follow if that queue's rules change.
VideoSettings videoSettings(const Options &o) {
    VideoSettings s;
    s.decoder = o.decoder;
    s.batch = o.batch;
    s.queue = o.queue;
    s.every = o.every;
    s.realtime = o.realtime;
    s.reconnect = o.reconnect;
    s.timeout = o.timeout;
    // Each waiting snapshot and the one being cropped may hold a VDEC picture.
    s.held = o.snapshots.empty() ? 0 : static_cast<int>(SnapshotWriter::kQueue) + 1;
    return s;
}
