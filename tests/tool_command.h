// Command prefix for running one of the project's programs from a test. In a
// cross build the programs run under the emulator the build was configured with.
#pragma once

#include <string>

#ifndef TQ_TOOL_EMULATOR
#define TQ_TOOL_EMULATOR ""
#endif

namespace tq_test {

// Quoted path of a program built in this tree, with the emulator in front.
inline std::string ToolCommand(const std::string &binaryPath) {
    const std::string emulator = TQ_TOOL_EMULATOR;
    return (emulator.empty() ? std::string() : emulator + " ") + "'" + binaryPath + "'";
}

}  // namespace tq_test
