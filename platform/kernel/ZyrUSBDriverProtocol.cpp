/*
 * Maps a request code to the spelling of its enumerator through a switch over string literals, so
 * the result has static lifetime and the caller frees nothing.
 */
#include "platform/kernel/ZyrUSBDriverProtocol.h"

namespace zyr {

const char* RequestName(std::uint16_t request) {
    switch (request) {
        case kRequestStartReconfiguring:
            return "kRequestStartReconfiguring";
        case kRequestDFUWrite:
            return "kRequestDFUWrite";
        case kRequestStartVerifying:
            return "kRequestStartVerifying";
        case kRequestIsEntryPathEquals:
            return "kRequestIsEntryPathEquals";
        case kRequestIsInDFUMode:
            return "kRequestIsInDFUMode";
        case kRequestPSRead:
            return "kRequestPSRead";
        case kRequestPSWrite:
            return "kRequestPSWrite";
        case kRequestPSClear:
            return "kRequestPSClear";
        case kRequestWarmReset:
            return "kRequestWarmReset";
        case kRequestGetProductString:
            return "kRequestGetProductString";
        case kRequestGetDFUStatus:
            return "kRequestGetDFUStatus";
        // Codes 0 to 10 are matched above; 11, for example, lands here, so a caller must test for
        // null before using the name as a string.
        default:
            return nullptr;
    }
}

}  // namespace zyr
