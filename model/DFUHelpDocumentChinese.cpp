/*
 * Ties the three members of the Chinese help document record to their field names, in a table
 * built on the first call, and instantiates the record base for this type here.
 */
#include "model/DFUHelpDocumentChinese.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<DFUHelpDocumentChinese>& DFUHelpDocumentChinese::Fields() {
    static const platform::NoDestructor<FieldTable<DFUHelpDocumentChinese>> table{
        F("DeviceModelId", &DFUHelpDocumentChinese::DeviceModelId),
        F("DFUHelpDocumentChineseId", &DFUHelpDocumentChinese::DFUHelpDocumentChineseId),
        F("DFUHelpChineseDocument", &DFUHelpDocumentChinese::DFUHelpChineseDocument),
    };
    return *table;
}

template class platform::record::Record<DFUHelpDocumentChinese>;
