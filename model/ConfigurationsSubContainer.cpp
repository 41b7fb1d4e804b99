#include "model/ConfigurationsSubContainer.h"
#include "model/RecordFieldsJson.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<ConfigurationsSubContainer>& ConfigurationsSubContainer::Fields() {
    static const FieldTable<ConfigurationsSubContainer> table{
        F("SubOptionName", &ConfigurationsSubContainer::SubOptionName),
        F("Configurations", &ConfigurationsSubContainer::Configurations),
    };
    return table;
}

template class platform::record::Record<ConfigurationsSubContainer>;
