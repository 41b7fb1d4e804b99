#include "platform/kernel/AccountDatabase.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace platform::kernel {

namespace {

// Entries of the passwd and group databases are read into a buffer that grows until they fit.
constexpr std::size_t kLargestEntry = 1u << 20;

// The entry `read` (one of their *_r calls, given the entry, the buffer and where to say it found it)
// finds; none when there is none or it cannot be read.
template <typename Entry, typename Read>
Entry* ReadEntry(Entry& entry, std::vector<char>& buffer, Read read) {
    Entry* found = nullptr;
    int error = 0;
    while ((error = read(&entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < kLargestEntry)
        buffer.resize(buffer.size() * 2);
    return error == 0 ? found : nullptr;
}

class SystemAccountDatabase final : public AccountDatabase {
  public:
    std::vector<gid_t> GroupsOf(uid_t uid) override {
        std::vector<char> buffer(16384);
        passwd entry{};
        const passwd* found =
            ReadEntry(entry, buffer, [&](passwd* into, char* bytes, std::size_t size, passwd** result) {
                return ::getpwuid_r(uid, into, bytes, size, result);
            });
        if (!found) return {};
        int count = 32;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
            if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
            if (count > 65536) return {found->pw_gid};
            groups.resize(static_cast<std::size_t>(count));
        }
        groups.resize(static_cast<std::size_t>(count));
        return groups;
    }

    std::vector<uid_t> MembersOf(gid_t gid) override {
        std::vector<char> buffer(16384);
        group entry{};
        const group* found =
            ReadEntry(entry, buffer, [&](group* into, char* bytes, std::size_t size, group** result) {
                return ::getgrgid_r(gid, into, bytes, size, result);
            });
        std::vector<uid_t> members;
        if (!found || !found->gr_mem) return members;
        std::vector<char> account(16384);
        for (char** name = found->gr_mem; *name; ++name) {
            passwd user{};
            const passwd* known =
                ReadEntry(user, account, [&](passwd* into, char* bytes, std::size_t size, passwd** result) {
                    return ::getpwnam_r(*name, into, bytes, size, result);
                });
            if (known) members.push_back(known->pw_uid);
        }
        return members;
    }
};

}  // namespace

std::shared_ptr<AccountDatabase> AccountDatabase::System() {
    return std::make_shared<SystemAccountDatabase>();
}

}  // namespace platform::kernel
