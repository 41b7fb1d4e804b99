/*
 * Ties the button's members to their record keys and reports selections to one process-wide
 * observer. SetIsSelected stores the flag first and, for a selection only, copies the observer
 * under a mutex and calls the copy after unlocking. SetSelectionObserver replaces the observer
 * under that same mutex.
 */
#include "model/TalvoButton.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

#include <mutex>

using platform::record::F;
using platform::record::FieldTable;

namespace {

// Guards the function object that Observer() returns; callers take the lock before they touch it.
std::mutex observerMutex;
TalvoButton::SelectionObserver& Observer() {
    static platform::NoDestructor<TalvoButton::SelectionObserver> observer;
    return *observer;
}

}  // namespace

// The "_IsSelected" key is bound to the stored flag itself, not to SetIsSelected. The two Links
// members have no key here.
const FieldTable<TalvoButton>& TalvoButton::Fields() {
    static const platform::NoDestructor<FieldTable<TalvoButton>> table{
        F("TalvoButtonId", &TalvoButton::TalvoButtonId),
        F("Name", &TalvoButton::Name),
        F("NameVisiable", &TalvoButton::NameVisiable),
        F("Description", &TalvoButton::Description),
        F("IsSupportsTextField", &TalvoButton::IsSupportsTextField),
        F("IsDefault", &TalvoButton::IsDefault),
        F("DescriptionVisiable", &TalvoButton::DescriptionVisiable),
        F("IconBytes", &TalvoButton::IconBytes),
        F("IconFileName", &TalvoButton::IconFileName),
        F("TextField", &TalvoButton::TextField),
        F("_IsSelected", &TalvoButton::IsSelectedStorage),
        F("IsEnabled", &TalvoButton::IsEnabled),
        F("IsOnlyNumbersTextField", &TalvoButton::IsOnlyNumbersTextField),
        F("IsTextFieldEnabled", &TalvoButton::IsTextFieldEnabled),
        F("DeviceSettingsIds", &TalvoButton::DeviceSettingsIds),
    };
    return *table;
}

// A program may hold only one explicit instantiation of this base, so it must not be repeated in
// another source.
template class platform::record::Record<TalvoButton>;

// Members without a parameter, such as IsEnabled and TextField, keep their defaults.
std::shared_ptr<TalvoButton> TalvoButton::initWithTalvoButtonId(
    std::int64_t talvoButtonId, std::optional<std::string> name, std::optional<std::string> description,
    bool isSupportsTextField, bool isDefault, ByteData iconBytes, std::optional<std::string> iconFileName) {
    auto button = std::make_shared<TalvoButton>();
    button->TalvoButtonId = talvoButtonId;
    button->Name = std::move(name);
    button->Description = std::move(description);
    button->IsSupportsTextField = isSupportsTextField;
    button->IsDefault = isDefault;
    button->IconBytes = std::move(iconBytes);
    button->IconFileName = std::move(iconFileName);
    return button;
}

void TalvoButton::SetIsSelected(bool selected) {
    IsSelectedStorage = selected;
    // There is no test for a change: selecting an already selected button notifies again.
    if (!selected) return;
    SelectionObserver observer;
    {
        // The lock covers just the copy. Calling the observer under it would deadlock if the
        // observer called SetSelectionObserver, as std::mutex is not recursive.
        std::lock_guard lock(observerMutex);
        observer = Observer();
    }
    // Calling an empty std::function would throw std::bad_function_call.
    if (observer) observer(*this);
}

void TalvoButton::SetSelectionObserver(SelectionObserver observer) {
    std::lock_guard lock(observerMutex);
    Observer() = std::move(observer);
}
