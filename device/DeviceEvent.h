#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/Enumerations.h"

class DevicePropertiesClass;
class ZyrDevice;

// One arrival, removal or forced removal of a headset, queued in EventClass.
class DeviceEvent {
  public:
    DeviceEvent(RaiseEvent type, std::shared_ptr<DevicePropertiesClass> properties)
        : Type(type), Properties(std::move(properties)) {}

    const RaiseEvent Type;
    const std::shared_ptr<DevicePropertiesClass> Properties;
    // The event's identity in the queue: 0 until EventClass::AddEvent gives it one (0 to 32000).
    std::int64_t Id = 0;
    // For an announced arrival: how many looks of the driver host's watch had ended when it was
    // announced; a look that ended later may answer its driver gate.
    std::optional<std::uint64_t> HostLooksBefore;
    // The entry the event is about alone, not whatever headset is at its port by then: a forced removal's,
    // whose disconnect timer ran out, or an arrival that reads the entry's headset again. Nothing is done
    // for it once that entry is off the list.
    std::optional<std::weak_ptr<ZyrDevice>> Entry;
};
