/*
 * Ties the operating system record to its JSON keys and builds one from separate values. The table
 * lists plain values and id lists but not the linked lists, which exist in memory only.
 */
#include "model/OS.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<OS>& OS::Fields() {
    // Built once, on the first call. The quoted keys are the JSON spelling, so changing one
    // changes the format.
    static const platform::NoDestructor<FieldTable<OS>> table{
        F("OSId", &OS::OSId),
        F("Name", &OS::Name),
        F("MajorVersion", &OS::MajorVersion),
        F("MinorVersion", &OS::MinorVersion),
        F("OSTypeInt", &OS::OSTypeInt),
        F("DriversIds", &OS::DriversIds),
        F("ApplicationsSettingsIds", &OS::ApplicationsSettingsIds),
        F("ApplicationUpdatesIds", &OS::ApplicationUpdatesIds),
    };
    return *table;
}

template class platform::record::Record<OS>;

std::shared_ptr<OS> OS::initWithOSId(std::int64_t osId, std::optional<std::string> name,
                                     std::int64_t majorVersion, std::int64_t minorVersion, OSTypes type,
                                     Links<Driver> drivers, Links<ApplicationSettings> applicationsSettings,
                                     Links<ApplicationUpdate> applicationUpdates) {
    // The three id lists stay absent: passing drivers fills Drivers but not DriversIds, so a
    // record built here has no ids to write.
    auto os = std::make_shared<OS>();
    os->OSId = osId;
    os->Name = std::move(name);
    os->MajorVersion = majorVersion;
    os->MinorVersion = minorVersion;
    os->SetOSType(type);
    os->Drivers = std::move(drivers);
    os->ApplicationsSettings = std::move(applicationsSettings);
    os->ApplicationUpdates = std::move(applicationUpdates);
    return os;
}

OSTypes OS::OSType() const { return RecordViews::Enumeration(OSTypeInt, OSTypes(OSTypes::Unknown)); }
