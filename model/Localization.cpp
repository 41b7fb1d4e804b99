/*
 * Looks at the first preferred localisation alone; an empty list counts as not Chinese.
 */
#include "model/Localization.h"

#include "platform/store/Localization.h"

bool IsChineseLocalization() {
    const auto localizations = platform::store::PreferredLocalizations();
    return !localizations.empty() && localizations.front().find("zh") != std::string::npos;
}
