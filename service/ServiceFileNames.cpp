/*
 * Turns received names into paths: PathInFolder joins a name to the folder after IsPlainFileName
 * has ruled out separators, dot names and a NUL, which would cut the path short.
 */
#include "service/ServiceFileNames.h"

namespace ServiceFileNames {

bool IsPlainFileName(const std::optional<std::string>& name) {
    if (!name || name->empty() || *name == "." || *name == "..") return false;
    return name->find('/') == std::string::npos && name->find('\0') == std::string::npos;
}

std::optional<std::string> PathInFolder(const std::string& folder, const std::optional<std::string>& name) {
    if (!IsPlainFileName(name)) return std::nullopt;
    return folder + "/" + *name;
}

}  // namespace ServiceFileNames
