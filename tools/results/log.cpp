/*
 * Writes messages to standard error under one mutex, which also guards the flag for a progress
 * line still open.
 */
#include "log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace detect_log {
namespace {

std::mutex mu;
bool progressShown = false;

void writeAll(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        // A write may take only part of the text; the next round sends the rest.
        const ssize_t n = ::write(STDERR_FILENO, s.data() + done, s.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void error(const std::string &message) {
    std::lock_guard<std::mutex> lk(mu);
    // The library writes to the same descriptor through stdio.
    std::fflush(stdout);
    std::fflush(stderr);
    writeAll((progressShown ? "\n" : "") + std::string("tq_motor_detect: ") + message + "\n");
    progressShown = false;
}

void progress(const std::string &line) {
    std::lock_guard<std::mutex> lk(mu);
    // The carriage return overwrites the previous progress line, and the escape sequence erases
    // what a longer one left.
    writeAll("\r" + line + "\033[K");
    progressShown = true;
}

void endProgress() {
    std::lock_guard<std::mutex> lk(mu);
    if (progressShown) {
        writeAll("\n");
        progressShown = false;
    }
}

}  // namespace detect_log
