#pragma once

#include <optional>
#include <string>

#include "model/RecordFields.h"

// The content answers of the service taken apart: the firmware images and the driver archive arrive
// as JSON arrays of byte values inside the (already unwrapped) answer text.
namespace ContentAnswers {

// Which images a firmware names, so which the answer is searched for.
struct FirmwareParts {
    bool dfu = false;    // the firmware has a name
    bool ef = false;     // its first external-flash part has a name
    bool erase = false;  // it names an erase image
};

struct FirmwareImages {
    std::optional<Bytes> dfu;
    std::optional<Bytes> ef;
    std::optional<Bytes> erase;
};

// The content object holds its three arrays in the order DFU image, "EF", "Erase", and nothing else:
// a text that does not split into exactly those parts yields no image. In an array, null entries are
// skipped; an array of nothing but nulls, an empty one, or one with an entry that is not a byte value
// yields no image.
FirmwareImages ParseFirmwareContent(const std::string& text, const FirmwareParts& wanted);
// The archive's bytes, by the same rules for one array; none when no byte came.
std::optional<Bytes> ParseDriverArchive(const std::string& text);

}  // namespace ContentAnswers
