// Fuzzes the unwrapping of the web service's answers: whatever the server sends, the text handed on
// is a piece of it, shorter than it, never half a character when the answer was UTF-8, and parses
// (or fails to) without harm.
#include <cstdint>
#include <string>

#include "platform/record/Record.h"
#include "platform/record/RecordJson.h"
#include "service/FWServerData.h"
#include "tests/fuzz/FuzzSupport.h"

using fuzz::Check;
using fuzz::IsUtf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    const std::string text = FWServerData::GetJSONText(answer);
    Check(answer.find(text) != std::string::npos);
    Check(text.size() < answer.size() || answer.empty());
    if (IsUtf8(answer)) Check(IsUtf8(text));
    (void)platform::record::ParseJson(text);
    return 0;
}
