// Messages on standard error, one whole line at a time from any thread.
#ifndef TQ_TOOLS_DETECT_LOG_H
#define TQ_TOOLS_DETECT_LOG_H

#include <string>

namespace detect_log {

// "tq_motor_detect: MESSAGE" on its own line (clears a progress line first).
void error(const std::string &message);
// A progress line that the next message or progress line replaces.
void progress(const std::string &line);
// Ends a pending progress line.
void endProgress();

}  // namespace detect_log

#endif
