/*
 * Holds the active custom-firmware package of the process and the table that ties the package's
 * field names to its members. SetInstance swaps a shared pointer under a mutex, and Instance hands
 * out a copy of that pointer under the same mutex. The lock covers the pointer only, not the
 * package behind it, so a reader that already holds a package keeps it alive and unchanged after a
 * later swap.
 */
#include "model/CustomFirmwareModel.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

#include <mutex>
#include <utility>

using platform::record::F;
using platform::record::FieldTable;

namespace {

std::mutex instanceMutex;
// Call with instanceMutex held. The pointer is allocated once and not deleted, so a thread still
// asking while statics are destroyed at exit finds it intact.
std::shared_ptr<const CustomFirmwareModel>& ActivePackage() {
    static auto* package = new std::shared_ptr<const CustomFirmwareModel>();
    return *package;
}

}  // namespace

const FieldTable<CustomFirmwareModel>& CustomFirmwareModel::Fields() {
    // The quoted names are the keys of the package's JSON object: a member can be renamed freely,
    // its string cannot.
    static const platform::NoDestructor<FieldTable<CustomFirmwareModel>> table{
        F("DeviceName", &CustomFirmwareModel::DeviceName),
        F("FirmwarePath", &CustomFirmwareModel::FirmwarePath),
        F("ErasePath", &CustomFirmwareModel::ErasePath),
        F("EFPath", &CustomFirmwareModel::EFPath),
        F("DFUFile", &CustomFirmwareModel::DFUFile),
        F("EFFile", &CustomFirmwareModel::EFFile),
        F("EraseFile", &CustomFirmwareModel::EraseFile),
        F("VersionString", &CustomFirmwareModel::VersionString),
        F("IsEnabledEncryption", &CustomFirmwareModel::IsEnabledEncryption),
        F("KeyPath", &CustomFirmwareModel::KeyPath),
        F("CustomFirmwareFilePath", &CustomFirmwareModel::CustomFirmwareFilePath),
        F("PSKeyEF", &CustomFirmwareModel::PSKeyEF),
        F("IsPSKeyEFConfigured", &CustomFirmwareModel::IsPSKeyEFConfigured),
        F("efChipVersion", &CustomFirmwareModel::efChipVersion),
        F("PSKeyVersion", &CustomFirmwareModel::PSKeyVersion),
        F("IsPSKeyEFVersionConfigured", &CustomFirmwareModel::IsPSKeyEFVersionConfigured),
        F("wordShift", &CustomFirmwareModel::wordShift),
        F("version", &CustomFirmwareModel::version),
    };
    return *table;
}

template class platform::record::Record<CustomFirmwareModel>;

std::shared_ptr<const CustomFirmwareModel> CustomFirmwareModel::Instance() {
    std::lock_guard guard(instanceMutex);
    return ActivePackage();
}

// Passing null ends custom-firmware mode. Locals are destroyed in reverse order, so `previous`
// must be declared before the guard; with the two lines swapped, the last reference to the old
// package could be dropped while readers wait on the mutex.
void CustomFirmwareModel::SetInstance(std::shared_ptr<const CustomFirmwareModel> package) {
    std::shared_ptr<const CustomFirmwareModel> previous;  // released outside the lock
    std::lock_guard guard(instanceMutex);
    previous = std::exchange(ActivePackage(), std::move(package));
}
