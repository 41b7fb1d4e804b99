// UpdatesUnderWay: the record of the firmware updates under way in the data folder.
#include "device/UpdatesUnderWay.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "native/DevicePropertiesClass.h"
#include "platform/NoDestructor.h"
#include "platform/record/RecordJson.h"
#include "platform/store/KeptAside.h"
#include "platform/store/Places.h"

using platform::record::F;
using platform::record::FieldTable;

namespace {

// As long as a USB string descriptor can be (126 UTF-16 units, each up to three bytes of UTF-8).
constexpr std::size_t kMaxSerialLength = 378;
constexpr std::size_t kMaxTextLength = 256;

std::mutex& FileMutex() {
    static std::mutex mutex;
    return mutex;
}

bool IsShortText(const std::optional<std::string>& text, std::size_t limit) {
    return !text || text->size() <= limit;
}

// The serial number a headset showed in both its modes: its own, not its boot loader's.
std::optional<std::string> OwnSerial(const UpdateUnderWay& update) {
    if (!update.UpdateModeSerialNumber || update.UpdateModeSerialNumber->empty()) return std::nullopt;
    if (update.SerialNumber != update.UpdateModeSerialNumber) return std::nullopt;
    return update.UpdateModeSerialNumber;
}

// Two serial numbers that are both known and differ: two chips.
bool Contradict(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && !a->empty() && !b->empty() && *a != *b;
}

bool SameHeadset(const UpdateUnderWay& a, const UpdateUnderWay& b) {
    const auto own = OwnSerial(a);
    if (own && own == OwnSerial(b)) return true;
    return a.LocationId == b.LocationId && !Contradict(a.SerialNumber, b.SerialNumber) &&
           !Contradict(a.UpdateModeSerialNumber, b.UpdateModeSerialNumber);
}

// What the file holds, the caller holding the file's lock. A file that is there but is no list of
// records is kept aside and reads as none; when it cannot be moved, nothing may be written over it.
struct FileContent {
    std::vector<UpdateUnderWay> updates;
    bool writable = true;
};

FileContent ReadLocked(const std::string& path) {
    namespace store = platform::store;
    const auto file = store::ReadRegularFile(path, UpdatesUnderWay::kMaxFileSize);
    std::optional<std::string> damage;
    platform::record::Json list;
    switch (file.outcome) {
        case store::FileRead::Outcome::Missing:
            return {};
        case store::FileRead::Outcome::Unavailable:
            // Not to be read for the moment (no descriptor or memory to spare): left as it is, unwritten.
            return {{}, false};
        case store::FileRead::Outcome::NotAFile:
            damage = "not-a-file";
            break;
        case store::FileRead::Outcome::Unreadable:
            damage = "unreadable";
            break;
        case store::FileRead::Outcome::TooLarge:
            damage = "too-large";
            break;
        case store::FileRead::Outcome::Read:
            list = platform::record::ParseJson(file.content);
            if (!list.is_array() || !std::all_of(list.begin(), list.end(),
                                                 [](const auto& element) { return element.is_object(); }))
                damage = "not-a-record-list";
            break;
    }
    if (damage) {
        Logger::Warn("UpdatesUnderWay: " + path + " does not read (" + *damage + "), it is kept aside");
        const bool moved = store::KeepAside(path, *damage).has_value();
        store::ReportKeptAside();
        return {{}, moved};
    }
    FileContent content;
    // The newest are the last.
    const std::size_t skip =
        list.size() > UpdatesUnderWay::kMaxRecords ? list.size() - UpdatesUnderWay::kMaxRecords : 0;
    for (std::size_t i = skip; i < list.size(); ++i) {
        UpdateUnderWay update;
        update.FillFrom(list[i]);
        if (update.IsWhole()) {
            content.updates.push_back(std::move(update));
        } else {
            Logger::Warn("UpdatesUnderWay: record " + std::to_string(i) + " of " + path +
                         " is not whole, passed over");
        }
    }
    return content;
}

bool WriteLocked(const std::string& path, const std::vector<UpdateUnderWay>& updates) {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) platform::store::CreateFolderPath(path.substr(0, slash));
    std::vector<const platform::record::RecordBase*> records;
    records.reserve(updates.size());
    for (const auto& update : updates)
        records.push_back(&update);
    if (platform::store::WriteFileAtomically(path, platform::record::ListToJsonText(records), 0600))
        return true;
    Logger::Warn("UpdatesUnderWay: " + path + " could not be written");
    return false;
}

}  // namespace

const FieldTable<UpdateUnderWay>& UpdateUnderWay::Fields() {
    static const platform::NoDestructor<FieldTable<UpdateUnderWay>> table{
        F("Id", &UpdateUnderWay::Id),
        F("DeviceModelId", &UpdateUnderWay::DeviceModelId),
        F("DeviceModelName", &UpdateUnderWay::DeviceModelName),
        F("FirmwareId", &UpdateUnderWay::FirmwareId),
        F("FirmwareVersion", &UpdateUnderWay::FirmwareVersion),
        F("IsCustomFirmware", &UpdateUnderWay::IsCustomFirmware),
        F("FromVersion", &UpdateUnderWay::FromVersion),
        F("LocationId", &UpdateUnderWay::LocationId),
        F("SerialNumber", &UpdateUnderWay::SerialNumber),
        F("UpdateModeSerialNumber", &UpdateUnderWay::UpdateModeSerialNumber),
        F("Started", &UpdateUnderWay::Started),
    };
    return *table;
}

template class platform::record::Record<UpdateUnderWay>;

bool UpdateUnderWay::IsWhole() const {
    if (Id.empty() || Id.size() > kMaxTextLength) return false;
    if (DeviceModelId <= 0 || DeviceModelName.empty() || DeviceModelName.size() > kMaxTextLength)
        return false;
    // A location id is 32 bits wide; 0 is none.
    if (LocationId <= 0 || LocationId > std::numeric_limits<std::uint32_t>::max()) return false;
    if (!IsShortText(FromVersion, kMaxTextLength) || !IsShortText(SerialNumber, kMaxSerialLength) ||
        !IsShortText(UpdateModeSerialNumber, kMaxSerialLength))
        return false;
    if (IsCustomFirmware) return !FirmwareId;
    return FirmwareId && *FirmwareId > 0 && FirmwareVersion && !FirmwareVersion->empty() &&
           FirmwareVersion->size() <= kMaxTextLength;
}

std::string UpdatesUnderWay::FilePath() {
    return GlobalDefinitions::ProductFolderPath() + "/update/UpdatesUnderWay.json";
}

std::vector<UpdateUnderWay> UpdatesUnderWay::All() {
    std::lock_guard guard(FileMutex());
    return ReadLocked(FilePath()).updates;
}

bool UpdatesUnderWay::Keep(const UpdateUnderWay& update) {
    if (!update.IsWhole()) {
        Logger::Warn("UpdatesUnderWay Keep(): the record is not whole, not kept");
        return false;
    }
    std::lock_guard guard(FileMutex());
    const std::string path = FilePath();
    auto [updates, writable] = ReadLocked(path);
    if (!writable) return false;
    std::erase_if(updates, [&](const UpdateUnderWay& other) {
        return other.Id == update.Id || SameHeadset(other, update);
    });
    updates.push_back(update);
    if (updates.size() > kMaxRecords)
        updates.erase(updates.begin(), updates.end() - static_cast<std::ptrdiff_t>(kMaxRecords));
    Logger::Debug("UpdatesUnderWay Keep(): " + update.DeviceModelName + " at location " +
                  std::to_string(update.LocationId));
    return WriteLocked(path, updates);
}

void UpdatesUnderWay::Forget(const std::string& id) {
    std::lock_guard guard(FileMutex());
    const std::string path = FilePath();
    auto [updates, writable] = ReadLocked(path);
    const auto before = updates.size();
    std::erase_if(updates, [&](const UpdateUnderWay& update) { return update.Id == id; });
    if (!writable || updates.size() == before) return;
    Logger::Debug("UpdatesUnderWay Forget(): the update has ended");
    WriteLocked(path, updates);
}

std::optional<UpdateUnderWay> UpdatesUnderWay::Of(const DevicePropertiesClass& arrival) {
    const std::int64_t location = arrival.LocationId();
    const auto serial = arrival.SerialNumber();
    const auto updates = All();
    for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
        const auto own = OwnSerial(*it);
        const bool bySerial = own && serial == own;
        const bool byPort =
            location != 0 && it->LocationId == location && !Contradict(serial, it->UpdateModeSerialNumber);
        if (bySerial || byPort) return *it;
    }
    return std::nullopt;
}

std::string UpdatesUnderWay::NewId() {
    return Int::ToHexString(GlobalDefinitions::RandomInRange(0, std::numeric_limits<std::int64_t>::max()),
                            true);
}
