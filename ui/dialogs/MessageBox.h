#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The application's modal message box: the text, the informative text and the buttons in their
// order, the one of index `defaultButton` (the first when there is no such) the default. It belongs to the
// window that asked (placement::OwnerOfNewBox), opens centred on it and is wide enough for its title. Answers
// the index of the pressed button; the last one when the user closed or escaped the box; the number of
// buttons when the end of the event loops closed it. Main thread.
std::size_t RunMessageBox(const QString& title, const std::string& messageText,
                          const std::optional<std::string>& informativeText,
                          const std::vector<std::string>& buttons, std::size_t defaultButton = 0);
