/*
 * Implements the wrapper for one offered update: a kind, stored as a number, beside up to three
 * referenced records. The factory shares ownership of the records it is given, and the table lists
 * them as fields, so they are stored together with the kind.
 */
#include "model/AvailableUpdate.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<AvailableUpdate>& AvailableUpdate::Fields() {
    static const platform::NoDestructor<FieldTable<AvailableUpdate>> table{
        F("TypeInt", &AvailableUpdate::TypeInt),
        F("DriverData", &AvailableUpdate::DriverData),
        F("ApplicationUpdateData", &AvailableUpdate::ApplicationUpdateData),
        F("ApplicationUpdateInfoData", &AvailableUpdate::ApplicationUpdateInfoData),
    };
    return *table;
}

template class platform::record::Record<AvailableUpdate>;

std::shared_ptr<AvailableUpdate> AvailableUpdate::initWithType(
    AvailableUpdateType type, std::shared_ptr<Driver> driver,
    std::shared_ptr<ApplicationUpdate> applicationUpdate,
    std::shared_ptr<ApplicationUpdateInfo> applicationUpdateInfo) {
    auto update = std::make_shared<AvailableUpdate>();
    // The kind is taken as given and not compared with the records that follow, so the caller has
    // to pass a matching pair.
    update->SetType(type);
    update->DriverData = std::move(driver);
    update->ApplicationUpdateData = std::move(applicationUpdate);
    update->ApplicationUpdateInfoData = std::move(applicationUpdateInfo);
    return update;
}

AvailableUpdateType AvailableUpdate::Type() const {
    // An unknown number reads as Unknown instead of being cast.
    return RecordViews::Enumeration(TypeInt, AvailableUpdateType(AvailableUpdateType::Unknown));
}
