/*
 * Ties the members of the Chinese texts of a device option to their field names and instantiates
 * the record base for that type here.
 */
#include "model/DeviceOptionChinese.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

// Both choice lists are listed as their stored strings, not as parsed sub-options.
const FieldTable<DeviceOptionChinese>& DeviceOptionChinese::Fields() {
    static const platform::NoDestructor<FieldTable<DeviceOptionChinese>> table{
        F("DeviceOptionChineseId", &DeviceOptionChinese::DeviceOptionChineseId),
        F("DeviceOptionId", &DeviceOptionChinese::DeviceOptionId),
        F("NameChinese", &DeviceOptionChinese::NameChinese),
        F("DescriptionChinese", &DeviceOptionChinese::DescriptionChinese),
        F("StateSubOptionsStringChinese", &DeviceOptionChinese::StateSubOptionsStringChinese),
        F("ValueSubOptionsStringChinese", &DeviceOptionChinese::ValueSubOptionsStringChinese),
    };
    return *table;
}

template class platform::record::Record<DeviceOptionChinese>;
