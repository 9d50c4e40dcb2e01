// Unhooked chip-name look-up for the media library, which needs the chip to
// size decoder output but must not show up in call counts or faults.
#include "state.h"

namespace hostacl {

bool socName(std::string *out) {
    State &s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.initialized || !s.socSet) return false;
    *out = s.soc;
    return true;
}

}  // namespace hostacl
