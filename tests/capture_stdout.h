// What a piece of test code writes to standard output.
#ifndef TQ_TESTS_CAPTURE_STDOUT_H
#define TQ_TESTS_CAPTURE_STDOUT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tq_test {

// Runs fn with standard output captured; returns the text.
template <typename F>
std::string Captured(F &&fn) {
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace tq_test

#endif
