/*
 * Defines the stored fields of the tie between an ADK and a core configuration, and converts its
 * version interval between object and text.
 */
#include "model/AdkVersionInterval.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<AdkVersionInterval>& AdkVersionInterval::Fields() {
    // The two linked pointers are left out: Catalogue::LinkAll sets them from CoreConfigurationId
    // and AdkId.
    static const platform::NoDestructor<FieldTable<AdkVersionInterval>> table{
        F("AdkVersionIntervalId", &AdkVersionInterval::AdkVersionIntervalId),
        F("VersionIntervalString", &AdkVersionInterval::VersionIntervalString),
        F("CoreConfigurationId", &AdkVersionInterval::CoreConfigurationId),
        F("AdkId", &AdkVersionInterval::AdkId),
    };
    return *table;
}

template class platform::record::Record<AdkVersionInterval>;

std::shared_ptr<VersionInterval> AdkVersionInterval::Interval() const {
    if (GlobalDefinitions::IsNullOrEmpty(VersionIntervalString)) return nullptr;
    return VersionInterval::FromJsonText(VersionIntervalString);
}

void AdkVersionInterval::SetInterval(const std::shared_ptr<VersionInterval>& interval) {
    // Interval() turns the empty text back into null, so an absent interval survives the round
    // trip.
    VersionIntervalString = interval ? interval->ToJsonText() : std::string();
}
