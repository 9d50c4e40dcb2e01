// PNG information on arbitrary bytes: no read past the data, outputs only
// on success and then plausible.
#include <memory>

#include "fuzz_dvpp_common.h"

using namespace fuzzdvpp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    std::memcpy(bytes.get(), data, size);
    uint32_t w = 0xAAAA, h = 0xBBBB;
    int32_t comps = -7;
    aclError r = acldvppPngGetImageInfo(size ? bytes.get() : nullptr, uint32_t(size), &w, &h, &comps);
    if (r != ACL_SUCCESS)
        check(w == 0xAAAA && h == 0xBBBB && comps == -7, "info wrote on failure");
    else
        check(w > 0 && h > 0 && comps >= 1 && comps <= 4, "implausible information");
    return 0;
}
