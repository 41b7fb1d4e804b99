/*
 * Maps a per-device variant of a button choice to its record keys and creates filled instances. A
 * new member needs an entry in the table as well as in the class, or the table will not know it.
 */
#include "model/TalvoButtonCustomData.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<TalvoButtonCustomData>& TalvoButtonCustomData::Fields() {
    static const platform::NoDestructor<FieldTable<TalvoButtonCustomData>> table{
        F("TalvoButtonId", &TalvoButtonCustomData::TalvoButtonId),
        F("IsEnabled", &TalvoButtonCustomData::IsEnabled),
        F("IsOnlyNumbersTextField", &TalvoButtonCustomData::IsOnlyNumbersTextField),
        F("Description", &TalvoButtonCustomData::Description),
    };
    return *table;
}

// Must stay the only explicit instantiation of this base in the program.
template class platform::record::Record<TalvoButtonCustomData>;

// The parameter order differs from the order of members: the description comes before the
// numbers-only flag.
std::shared_ptr<TalvoButtonCustomData> TalvoButtonCustomData::initWithTalvoButtonId(
    std::int64_t talvoButtonId, bool isEnabled, std::optional<std::string> description,
    bool isOnlyNumbersTextField) {
    auto data = std::make_shared<TalvoButtonCustomData>();
    data->TalvoButtonId = talvoButtonId;
    data->IsEnabled = isEnabled;
    data->Description = std::move(description);
    data->IsOnlyNumbersTextField = isOnlyNumbersTextField;
    return data;
}
