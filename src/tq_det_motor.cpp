// The detector's C interface, and the decoding and suppression of the model
// output.
#include "tq_det_motor.h"

namespace {
const char kVersion[] = "tq_motor_vdec_arm_v310p_0.0.2.20230810";
}  // namespace

extern "C" const char *tq_motor_getversion(void) { return kVersion; }
