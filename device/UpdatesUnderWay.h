#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/record/Record.h"
#include "platform/store/Places.h"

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
    // The port the update began at; once the headset was seen in its update mode, the port it was seen
    // at there.
    std::int64_t LocationId = 0;
    // The serial number the headset showed in its run-time mode when the update began (none for an
    // update begun in the update mode, where a boot loader's may show), and the one it showed in its
    // update mode once seen there (none: it showed none).
    std::optional<std::string> SerialNumber;
    std::optional<std::string> UpdateModeSerialNumber;
    bool SeenInUpdateMode = false;
    // The chip took the whole image (its last request), and runs it once restarted; the update is then
    // finished by that restart. Records of earlier versions do not say so.
    bool ImageWritten = false;

    static const platform::record::FieldTable<UpdateUnderWay>& Fields();
    // Whether every field a record needs is there and within its bounds.
    bool IsWhole() const;
};

// The updates under way, in the data folder ("update/UpdatesUnderWay.json"), from a headset's switch
// into its update mode until its update ends, so that a headset left in that mode by an update cut
// short (the program ended, the cable pulled) is known again when it comes back, also to a later run.
// A record ends when its update ends updated or with the headset's image untouched, when the same
// headset (by its serial number) is updated again, and when it comes back in its run-time mode. At most
// one record per headset and kMaxRecords in all, the oldest going first.
//
// The file is the user's: it is read only as a regular file of at most kMaxFileSize bytes and written
// through a temporary file renamed into place, never larger than that (the oldest records left out), and
// removed as its last record ends (which a full disk allows);
// one that does not read as a list of records is kept aside beside itself, never written over, and a
// record that is not whole is passed over. Every change holds a lock on "update/UpdatesUnderWay.lock"
// that other processes take too, or, where the file system gives no locks, is made without it (said once
// in the log). A read takes no lock and waits for nobody: a write replaces the file in one step, and a
// file that does not read is kept aside by a reader only when the lock is free at once. Safe from any
// thread.
class UpdatesUnderWay {
  public:
    static constexpr std::size_t kMaxRecords = 16;
    static constexpr std::size_t kMaxFileSize = 64 * 1024;

    static std::string FilePath();
    // Every whole record, oldest first.
    static std::vector<UpdateUnderWay> All();
    // Keeps `update` in place of the record of the same id and of any other of the same headset: with a
    // serial number, the record of that serial number; without, the record without one at the same
    // port. Not done when it could not be written (the file as it was), and why, as errno tells.
    static platform::store::FileWrite Keep(const UpdateUnderWay& update);
    // Not done when the record is still in the file, and why. The last record takes the file with it.
    static platform::store::FileWrite Forget(const std::string& id);
    // The headset of that serial number is back in its run-time mode, its image whole: the records of
    // its updates end.
    static void ForgetHeadset(const std::string& serialNumber);
    // The record that names a chip in its update mode, and how: by the chip's port alone (the port where
    // its update was cut short), or at another port by what it shows and the update mode's ids of the
    // record's model.
    struct ChipMatch {
        UpdateUnderWay update;
        bool byPortAlone = false;
        bool atAnotherPort = false;
    };
    // A record that names a chip listed now, the chip's port, and whether it names it at another port.
    struct NamedChip {
        std::string id;
        std::int64_t location = 0;
        bool atAnotherPort = false;
    };
    // What a chip's naming also depends on: whether the chip shows the update mode's ids of a record's
    // model (as the catalogue has them), and the records that name the other chips listed now.
    struct Around {
        std::function<bool(const UpdateUnderWay&)> showsUpdateModeOf;
        std::vector<NamedChip> listed;
    };
    struct Naming {
        std::optional<ChipMatch> match;
        // The records that name a listed chip at another port and fit this chip alike: neither chip is
        // surely their headset, so they name neither.
        std::vector<std::string> contested;
    };
    // The record of the chip `arrival` is, a device in its update mode, only when it surely is that
    // record's headset: by the headset's own serial number, which the chip shows now (wherever it is
    // plugged in, before any record of the port); otherwise by its port alone, when the chip shows there
    // what the record saw its headset show in its update mode at that port (no serial number, or a boot
    // loader's) and no other record fits alike; otherwise, at a port no record names, by what it shows
    // (what the record saw, not its headset's own serial number) and its ids, those of the update mode of
    // the record's model, when no other record fits alike and the record names no listed chip. None, and
    // why logged, when no record names it.
    static Naming Of(const DevicePropertiesClass& arrival, const Around& around);
    static std::optional<ChipMatch> Of(const DevicePropertiesClass& arrival) { return Of(arrival, {}).match; }
    // The port of a location id as the system names it ("1-2.3": the bus, then the ports from the root
    // hub down).
    static std::string PortName(std::int64_t locationId);
    // A new record's id.
    static std::string NewId();
};
