#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/record/Record.h"

class DevicePropertiesClass;

// One firmware update under way, as the data folder keeps it: the headset's model, the firmware it is
// being given (none for a custom-firmware package's, which the package brings again), the version it
// ran before, and what tells the headset apart when it comes back in its update mode.
class UpdateUnderWay final : public platform::record::Record<UpdateUnderWay> {
  public:
    std::string Id;
    std::int64_t DeviceModelId = 0;
    // The model's released name: a catalogue that gave its id to another model names no headset.
    std::string DeviceModelName;
    std::optional<std::int64_t> FirmwareId;
    std::optional<std::string> FirmwareVersion;
    bool IsCustomFirmware = false;
    std::optional<std::string> FromVersion;
    std::int64_t LocationId = 0;
    // The serial number the headset showed when the update began, and the one it shows in its update
    // mode once seen there.
    std::optional<std::string> SerialNumber;
    std::optional<std::string> UpdateModeSerialNumber;
    std::optional<platform::WallTime> Started;

    static const platform::record::FieldTable<UpdateUnderWay>& Fields();
    // Whether every field a record needs is there and within its bounds.
    bool IsWhole() const;
};

// The updates under way, in the data folder ("update/UpdatesUnderWay.json"), from a headset's switch
// into its update mode until its update ends updated, so that a headset left in that mode by an update
// cut short (the program ended, the cable pulled) is known again when it comes back, also to a later
// run. At most one record per headset and kMaxRecords in all, the oldest going first.
//
// The file is the user's: it is read only as a regular file of at most kMaxFileSize bytes and written
// through a temporary file renamed into place; one that does not read as a list of records is kept
// aside beside itself, never written over, and a record that is not whole is passed over. Safe from
// any thread.
class UpdatesUnderWay {
  public:
    static constexpr std::size_t kMaxRecords = 16;
    static constexpr std::size_t kMaxFileSize = 64 * 1024;

    static std::string FilePath();
    // Every whole record, oldest first.
    static std::vector<UpdateUnderWay> All();
    // Keeps `update` in place of the record of the same id and of any other of the same headset (at the
    // same port, or with the same serial numbers). False when it could not be written.
    static bool Keep(const UpdateUnderWay& update);
    static void Forget(const std::string& id);
    // The record of the headset `arrival` is, a device in its update mode: one whose headset showed the
    // same serial number in both its modes, wherever it is plugged in now; otherwise one at the same port
    // whose serial numbers do not say it is another chip. The newest that fits; none when none does.
    static std::optional<UpdateUnderWay> Of(const DevicePropertiesClass& arrival);
    // A new record's id.
    static std::string NewId();
};
