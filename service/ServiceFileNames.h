#pragma once

#include <optional>
#include <string>

// Names that come from the service (documents, archives) used for files: only a plain file name may
// name a file, and only inside the folder it is meant for.
namespace ServiceFileNames {

// Present, not empty, no "/" and no NUL, neither "." nor "..".
bool IsPlainFileName(const std::optional<std::string>& name);
// `folder` + "/" + `name` for a plain file name; none otherwise.
std::optional<std::string> PathInFolder(const std::string& folder, const std::optional<std::string>& name);

}  // namespace ServiceFileNames
