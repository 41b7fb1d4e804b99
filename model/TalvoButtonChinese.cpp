/*
 * Binds the Chinese texts of a button to their record keys and builds filled instances. The table
 * is made on the first call of Fields and shared by later ones.
 */
#include "model/TalvoButtonChinese.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<TalvoButtonChinese>& TalvoButtonChinese::Fields() {
    static const platform::NoDestructor<FieldTable<TalvoButtonChinese>> table{
        F("TalvoButtonId", &TalvoButtonChinese::TalvoButtonId),
        F("TalvoButtonChineseId", &TalvoButtonChinese::TalvoButtonChineseId),
        F("Name", &TalvoButtonChinese::Name),
        F("Description", &TalvoButtonChinese::Description),
    };
    return *table;
}

// Instantiates the record base here, with the JSON templates of RecordFieldsJson.h in view.
template class platform::record::Record<TalvoButtonChinese>;

// The two leading ids have the same type, so swapped arguments would still compile.
std::shared_ptr<TalvoButtonChinese> TalvoButtonChinese::initWithTalvoButtonId(
    std::int64_t talvoButtonId, std::int64_t talvoButtonChineseId, std::optional<std::string> name,
    std::optional<std::string> description) {
    auto texts = std::make_shared<TalvoButtonChinese>();
    texts->TalvoButtonId = talvoButtonId;
    texts->TalvoButtonChineseId = talvoButtonChineseId;
    texts->Name = std::move(name);
    texts->Description = std::move(description);
    return texts;
}
