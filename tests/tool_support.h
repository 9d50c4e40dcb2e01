// Running tq_motor_detect and host programs (ffmpeg, mosquitto) from the tool
// tests: whole runs, background processes, free loopback ports, JSON lines.
#ifndef TQ_TESTS_TOOL_SUPPORT_H
#define TQ_TESTS_TOOL_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "file_bytes.h"
#include "temp_dir.h"
#include "tool_command.h"

namespace tq_tool_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline const std::string &modelPath() {
    static const std::string m = std::string(TQ_BINARY_DIR) + "/model/demo.om";
    return m;
}

inline std::string toolCommand() { return tq_test::ToolCommand(std::string(TQ_BINARY_DIR) + "/tools/tq_motor_detect"); }

inline std::string quote(const std::string &s) {
    std::string o = "'";
    for (char c : s) {
        o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return o + "'";
}

using tq_test::readFile;

inline std::vector<std::string> readLines(const fs::path &p) {
    std::vector<std::string> lines;
    std::ifstream in(p, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Each line parsed strictly (throws on a line that is not valid JSON).
inline std::vector<json> parseLines(const std::string &text) {
    std::vector<json> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        v.push_back(json::parse(line));
    }
    return v;
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs "sh -c CMD" with standard output and error captured in files of dir.
inline RunResult runShell(const std::string &cmd, const fs::path &dir) {
    const fs::path o = dir / "run.out", e = dir / "run.err";
    const int rc = std::system((cmd + " >" + quote(o.string()) + " 2>" + quote(e.string())).c_str());
    RunResult r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = readFile(o);
    r.err = readFile(e);
    return r;
}

inline RunResult runTool(const std::string &args, const fs::path &dir) {
    return runShell(toolCommand() + " " + args, dir);
}

// The boxes every frame gets from fixedModelPath(), in its 224 x 224 input:
// centre x, centre y, width, height, class id, score. Apart, so none
// suppresses another, and inside the middle band that a 16:9 or 4:3 frame
// fills once letterboxed.
struct FixedBox {
    float cx, cy, w, h;
    int classId;
    float score;
};
inline constexpr FixedBox kFixedBoxes[] = {
    {112, 112, 60, 40, 0, 0.9f},
    {60, 100, 30, 30, 1, 0.8f},
    {170, 120, 40, 50, 3, 0.6f},
};

// A model with fixed outputs (the stand-in answers it without computing
// anything), packed once per test program, with a classes.txt beside it
// naming the real model's classes: for the tests of the tool's plumbing,
// whose checks do not depend on what a network finds. Empty when it cannot
// be packed (the failure is reported to the test that asked).
inline std::string fixedModelPath() {
    static const std::string packed = [] {
        static tq_test::TempDir dir("tq_fixed_model_");
        const fs::path d = dir.path();
        if (d.empty()) return std::string();
        std::ofstream desc(d / "fixed.txt");
        constexpr int kRows = 16, kClasses = 4;
        desc << "input images 1,224,224,3 75264 type=4\noutput out 1," << kRows << "," << 4 + kClasses << " "
             << kRows * (4 + kClasses) * 4 << " floats";
        for (int r = 0; r < kRows; ++r) {
            float row[4 + kClasses] = {};
            if (r < static_cast<int>(std::size(kFixedBoxes))) {
                const FixedBox &b = kFixedBoxes[r];
                row[0] = b.cx;
                row[1] = b.cy;
                row[2] = b.w;
                row[3] = b.h;
                row[4 + b.classId] = b.score;
            }
            for (float v : row) desc << ' ' << v;
        }
        desc << "\n";
        desc.close();
        std::ofstream(d / "classes.txt") << "car\ntruck\nmotorbike\nbicycle\n";
        const fs::path om = d / "fixed.om";
        const RunResult r = runShell(tq_test::ToolCommand(std::string(TQ_BINARY_DIR) + "/tools/tq_model_pack") +
                                         " const " + quote((d / "fixed.txt").string()) + " -o " + quote(om.string()),
                                     d);
        if (r.status != 0 || !fs::exists(om)) {
            std::fprintf(stderr, "cannot pack the fixed-output model: %s\n", r.err.c_str());
            return std::string();
        }
        return om.string();
    }();
    if (packed.empty()) ADD_FAILURE() << "no fixed-output model";
    return packed;
}

// Deadlines of the tests that start programs, in seconds on this machine:
// programs run under an emulator (a cross build's tests) take many times longer.
inline double scaled(double seconds) {
    const std::string emulator = TQ_TOOL_EMULATOR;
    return emulator.empty() ? seconds : seconds * 10;
}

// Size of a file, 0 when there is none: the output of a program as a measure
// of its progress.
inline uintmax_t fileSize(const fs::path &p) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// True once cond holds; false when progress() (a program's output so far)
// stays the same for idle seconds (scaled), so a slow run on a loaded machine
// is waited for as long as it moves.
inline bool waitWhileMoving(const std::function<bool()> &cond, const std::function<uintmax_t()> &progress,
                            double idle) {
    uintmax_t last = progress();
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled(idle));
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) {
            return true;
        }
        const uintmax_t now = progress();
        if (now != last) {
            last = now;
            until = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled(idle));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// A program started in the background through sh, with its output in files.
class Process {
public:
    Process() = default;
    Process(const std::string &cmd, const fs::path &outFile, const fs::path &errFile) { start(cmd, outFile, errFile); }
    ~Process() { stop(SIGKILL); }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    void start(const std::string &cmd, const fs::path &outFile, const fs::path &errFile) {
        const std::string full = "exec " + cmd + " >" + quote(outFile.string()) + " 2>" + quote(errFile.string());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    void signal(int sig) {
        if (pid_ > 0) {
            ::kill(pid_, sig);
        }
    }
    // Still running (never waits, never kills).
    bool alive() {
        int st = 0;
        if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = 0;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        return pid_ > 0;
    }
    // Exit status, or -1 when it was ended by a signal, or when progress()
    // stayed the same for idle seconds (scaled; it is then killed).
    int waitWhileMoving(const std::function<uintmax_t()> &progress, double idle) {
        tq_tool_test::waitWhileMoving([&] { return !alive(); }, progress, idle);
        return wait(0);
    }
    // Exit status, or -1 when it did not end within the time (it is then killed).
    int wait(double seconds) {
        if (pid_ <= 0) {
            return status_;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = 0;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop(SIGKILL);
        return -1;
    }
    void stop(int sig = SIGTERM) {
        if (pid_ > 0) {
            ::kill(pid_, sig);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = 0;
            status_ = -1;
        }
    }

private:
    pid_t pid_ = 0;
    int status_ = -1;
};

// A named pipe that hands a file's bytes to a program reading it (a sender's
// input) and stays open until end(): the reader sees the end of its input
// only then, when the test has made ready what comes next.
class PipeFeed {
public:
    PipeFeed(const fs::path &fifo, const fs::path &file) : path_(fifo) {
        // Open for reading and writing, so neither this open nor the reader's
        // waits; kept from the programs the test starts.
        if (::mkfifo(fifo.c_str(), 0600) == 0) {
            fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd_ >= 0) {
            feeder_ = std::thread([this, bytes = readFile(file)] {
                for (size_t at = 0; at < bytes.size() && !abort_;) {
                    const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
                    if (n > 0) {
                        at += static_cast<size_t>(n);
                    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                        break;
                    } else {
                        pollfd p{fd_, POLLOUT, 0};
                        ::poll(&p, 1, 50);
                    }
                }
            });
        }
    }
    // A test that failed before its reader took everything: stop feeding.
    ~PipeFeed() {
        abort_ = true;
        end();
    }
    PipeFeed(const PipeFeed &) = delete;
    PipeFeed &operator=(const PipeFeed &) = delete;
    bool ok() const { return fd_ >= 0; }
    const fs::path &path() const { return path_; }
    // Waits until the reader has taken every byte, then closes the pipe.
    void end() {
        if (feeder_.joinable()) {
            feeder_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    fs::path path_;
    int fd_ = -1;
    std::atomic<bool> abort_{false};
    std::thread feeder_;
};

// The ffmpeg command serving MPEG-TS from a pipe at a loopback URL
// (URL?listen=1): it listens once it has read the start of its input.
inline std::string pipeSender(const PipeFeed &feed, const std::string &listenUrl) {
    return "ffmpeg -hide_banner -loglevel error -analyzeduration 200000 -f mpegts -i pipe:0 -c copy -f mpegts " +
           quote(listenUrl) + " <" + quote(feed.path().string());
}

// A TCP socket bound to a free loopback port (port 0 and fd -1 when that fails).
inline int bindLoopback(int &port) {
    port = 0;
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (s >= 0) ::close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

// A loopback TCP port nobody listens on just now.
inline int freePort() {
    int port = 0;
    const int s = bindLoopback(port);
    if (s >= 0) ::close(s);
    return port;
}

// The test's own listener on a free loopback port. Until the test accepts,
// connections complete and no byte comes: a stream that stalls.
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = bindLoopback(port_);
        if (fd_ >= 0 && ::listen(fd_, 4) != 0) close();
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;
    bool ok() const { return fd_ >= 0; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // The next connection (-1 on failure); the caller closes it.
    int accept() { return fd_ < 0 ? -1 : ::accept(fd_, nullptr, nullptr); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1, port_ = 0;
};

// Whether some process listens on the loopback TCP port (asking it by a
// connection would take the one a listening sender waits for).
inline bool listening(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state;
        f >> sl >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) {
            return true;
        }
    }
    return false;
}

// True once cond holds, polling for up to seconds.
inline bool waitFor(const std::function<bool()> &cond, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// A stream's frames as its summary line counts them: "stream NAME: D frames
// in ..., R read, N cause, ...". Where the frames read went besides being
// detected, by cause; detected and read -1 when the line or its count is
// missing.
struct StreamCounts {
    int64_t detected = -1, read = -1;
    std::map<std::string, int64_t> causes;
    int64_t failed() const {
        int64_t n = 0;
        for (const auto &c : causes) {
            n += c.first == "skipped (--every)" ? 0 : c.second;
        }
        return n;
    }
    int64_t accounted() const {
        int64_t n = detected;
        for (const auto &c : causes) {
            n += c.second;
        }
        return n;
    }
};

inline StreamCounts streamCounts(const std::string &err, const std::string &stream) {
    StreamCounts c;
    const std::string head = "stream " + stream + ": ";
    const size_t at = err.find(head);
    if (at == std::string::npos) {
        return c;
    }
    const std::string line = err.substr(at + head.size(), err.find('\n', at) - at - head.size());
    // "D frames in ...", then ", N what" items (what starts with a letter).
    const auto number = [&](size_t from, size_t &end) -> int64_t {
        end = from;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
            ++end;
        }
        return end > from ? std::stoll(line.substr(from, end - from)) : -1;
    };
    size_t end = 0;
    const int64_t detected = number(0, end);
    if (detected >= 0 && line.compare(end, 11, " frames in ") == 0) {
        c.detected = detected;
    }
    for (size_t p = line.find(", "); p != std::string::npos; p = line.find(", ", p + 2)) {
        const int64_t n = number(p + 2, end);
        if (n < 0 || end + 1 >= line.size() || line[end] != ' ' ||
            !std::islower(static_cast<unsigned char>(line[end + 1]))) {
            continue;
        }
        const size_t stop = line.find(", ", end);
        const std::string what = line.substr(end + 1, stop == std::string::npos ? std::string::npos : stop - end - 1);
        // Counts that are not frames: reconnections, the decoder's messages.
        if (what == "read") {
            c.read = n;
        } else if (what != "reconnects" && what != "decoder messages") {
            c.causes[what] += n;
        }
    }
    return c;
}

}  // namespace tq_tool_test

#endif
