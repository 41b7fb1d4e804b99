/*
 * Supplies the field table that ties a sub-option's name and rules to their record names, and
 * instantiates the record base for the type.
 */
#include "model/ConfigurationsSubContainer.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

// The table is built on the first call and shared afterwards.
const FieldTable<ConfigurationsSubContainer>& ConfigurationsSubContainer::Fields() {
    static const platform::NoDestructor<FieldTable<ConfigurationsSubContainer>> table{
        F("SubOptionName", &ConfigurationsSubContainer::SubOptionName),
        F("Configurations", &ConfigurationsSubContainer::Configurations),
    };
    return *table;
}

template class platform::record::Record<ConfigurationsSubContainer>;
