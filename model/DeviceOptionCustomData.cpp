/*
 * Binds the fields of DeviceOptionCustomData to their record names and builds filled instances.
 * The factory goes through the list setters, so a record made here holds its sub-options as text,
 * just as the field table exposes them.
 */
#include "model/DeviceOptionCustomData.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<DeviceOptionCustomData>& DeviceOptionCustomData::Fields() {
    static const platform::NoDestructor<FieldTable<DeviceOptionCustomData>> table{
        F("DeviceOptionId", &DeviceOptionCustomData::DeviceOptionId),
        F("IsEnabled", &DeviceOptionCustomData::IsEnabled),
        F("Description", &DeviceOptionCustomData::Description),
        F("StateSubOptionsString", &DeviceOptionCustomData::StateSubOptionsString),
        F("ValueSubOptionsString", &DeviceOptionCustomData::ValueSubOptionsString),
    };
    return *table;
}

// Instantiates the Record base here, the translation unit that includes RecordFieldsJson.h, so
// other users of the class need only the lighter header.
template class platform::record::Record<DeviceOptionCustomData>;

std::shared_ptr<DeviceOptionCustomData> DeviceOptionCustomData::initWithDeviceOptionId(
    std::int64_t deviceOptionId, bool isEnabled, std::optional<std::string> description,
    const std::optional<std::vector<std::shared_ptr<DeviceSubOption>>>& stateSubOptions,
    const std::optional<std::vector<std::shared_ptr<DeviceSubOption>>>& valueSubOptions) {
    auto data = std::make_shared<DeviceOptionCustomData>();
    data->DeviceOptionId = deviceOptionId;
    data->IsEnabled = isEnabled;
    data->Description = std::move(description);
    // The lists are turned into text at this point; later changes to the caller's sub-option
    // objects leave the record as it is.
    data->SetStateSubOptions(stateSubOptions);
    data->SetValueSubOptions(valueSubOptions);
    return data;
}
