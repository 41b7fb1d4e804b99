#pragma once

// The JSON side of the model's kinds of field, for the records' own sources.
#include <cstdint>

#include "model/RecordFields.h"
#include "platform/record/RecordJson.h"

namespace platform::record {

template <typename E>
bool JsonValue<E, std::enable_if_t<std::is_same_v<decltype(E::FromRawValue(0)), std::optional<E>>>>::Read(
    const Json& json, E& value) {
    std::int64_t raw = 0;
    if (!JsonValue<std::int64_t>::Read(json, raw)) return false;
    auto read = E::FromRawValue(raw);
    if (!read) return false;
    value = *read;
    return true;
}

template <typename E>
Json JsonValue<E, std::enable_if_t<std::is_same_v<decltype(E::FromRawValue(0)), std::optional<E>>>>::Write(
    const E& value) {
    return value.rawValue();
}

}  // namespace platform::record
