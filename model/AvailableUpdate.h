#pragma once

#include <cstdint>
#include <memory>

#include "foundation/Enumerations.h"
#include "model/ApplicationUpdate.h"
#include "model/ApplicationUpdateInfo.h"
#include "model/Driver.h"
#include "model/RecordFields.h"

// An application or driver update ready to be offered. The referenced records travel as nested JSON
// objects (without their links); taken from a catalogue they keep that catalogue alive.
class AvailableUpdate final : public platform::record::Record<AvailableUpdate> {
  public:
    std::int64_t TypeInt = 0;
    std::shared_ptr<Driver> DriverData;
    std::shared_ptr<ApplicationUpdate> ApplicationUpdateData;
    std::shared_ptr<ApplicationUpdateInfo> ApplicationUpdateInfoData;

    static const platform::record::FieldTable<AvailableUpdate>& Fields();

    AvailableUpdate() = default;
    static std::shared_ptr<AvailableUpdate> initWithType(
        AvailableUpdateType type, std::shared_ptr<Driver> driver,
        std::shared_ptr<ApplicationUpdate> applicationUpdate,
        std::shared_ptr<ApplicationUpdateInfo> applicationUpdateInfo);

    // Unknown for an integer outside the enumeration, so such an entry is neither added nor removed.
    AvailableUpdateType Type() const;
    void SetType(AvailableUpdateType type) { TypeInt = type.rawValue(); }
};
