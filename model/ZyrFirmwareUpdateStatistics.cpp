/*
 * Maps the updates between one pair of firmware versions to record keys and builds filled
 * instances.
 */
#include "model/ZyrFirmwareUpdateStatistics.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<ZyrFirmwareUpdateStatistics>& ZyrFirmwareUpdateStatistics::Fields() {
    // Each entry pairs a key with a member pointer, so renaming a member leaves its key as it is,
    // while changing the string changes the record's form.
    static const platform::NoDestructor<FieldTable<ZyrFirmwareUpdateStatistics>> table{
        F("OldFirmware", &ZyrFirmwareUpdateStatistics::OldFirmware),
        F("NewFirmware", &ZyrFirmwareUpdateStatistics::NewFirmware),
        F("Count", &ZyrFirmwareUpdateStatistics::Count),
        F("UpdatesDateTime", &ZyrFirmwareUpdateStatistics::UpdatesDateTime),
    };
    return *table;
}

template class platform::record::Record<ZyrFirmwareUpdateStatistics>;

// The old version comes before the new one; both have the same type, so the compiler will not
// catch a swap.
std::shared_ptr<ZyrFirmwareUpdateStatistics> ZyrFirmwareUpdateStatistics::initWithOldFirmware(
    std::optional<std::string> oldFirmware, std::optional<std::string> newFirmware, std::int64_t count,
    std::optional<std::vector<platform::WallTime>> updatesDateTime) {
    auto statistics = std::make_shared<ZyrFirmwareUpdateStatistics>();
    statistics->OldFirmware = std::move(oldFirmware);
    statistics->NewFirmware = std::move(newFirmware);
    // Stored as given, not derived from the number of times in the list.
    statistics->Count = count;
    statistics->UpdatesDateTime = std::move(updatesDateTime);
    return statistics;
}
