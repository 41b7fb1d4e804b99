#include "platform/store/Places.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

namespace platform::store {

namespace fs = std::filesystem;

namespace {

struct Overrides {
    std::mutex mutex;
    std::optional<std::string> root;
    std::optional<std::string> resources;
};

Overrides& State() {
    static auto* state = new Overrides();
    return *state;
}

std::optional<std::string> Root() {
    std::lock_guard guard(State().mutex);
    return State().root;
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string ExecutableFolder() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : exe.parent_path().string();
}

}  // namespace

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string HomeFolder() {
    if (auto root = Root()) return *root + "/home";
    return WithoutTrailingSlash(Environment("HOME"));
}

std::string LibraryFolder() {
    if (auto root = Root()) return *root + "/data";
    std::string xdg = Environment("XDG_DATA_HOME");
    if (!xdg.empty() && xdg.front() == '/') return WithoutTrailingSlash(xdg);
    return HomeFolder() + "/.local/share";
}

std::string ConfigurationFolder() {
    if (auto root = Root()) return *root + "/config";
    std::string xdg = Environment("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return WithoutTrailingSlash(xdg);
    return HomeFolder() + "/.config";
}

std::string ResourcesFolder() {
    {
        std::lock_guard guard(State().mutex);
        if (State().resources) return *State().resources;
    }
    std::string fromEnvironment = Environment("CORVANE_RESOURCES");
    if (!fromEnvironment.empty()) return WithoutTrailingSlash(fromEnvironment);
    const std::string beside = ExecutableFolder() + "/resources";
    if (FileExists(beside)) return beside;
    return ExecutableFolder() + "/../share/corvane-updater";
}

void SetRootForTesting(std::optional<std::string> root) {
    std::lock_guard guard(State().mutex);
    State().root = std::move(root);
}

void SetResourcesFolderForTesting(std::optional<std::string> folder) {
    std::lock_guard guard(State().mutex);
    State().resources = std::move(folder);
}

bool CreateFolderIfMissing(const std::string& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) return true;
    fs::create_directory(path, error);
    return fs::is_directory(path, error);
}

bool CreateFolderPath(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    return fs::is_directory(path, error);
}

bool FileExists(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

bool WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string temporary =
        path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return false;
    bool written = true;
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename makes it the file, or a crash leaves it empty.
    if (written && ::fsync(fd) != 0) written = false;
    if (::close(fd) != 0) written = false;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool WriteFileIfChanged(const std::string& path, const std::string& content, unsigned mode) {
    if (ReadFile(path) == content) return true;
    return WriteFileAtomically(path, content, mode);
}

}  // namespace platform::store
