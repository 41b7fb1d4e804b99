#include "platform/kernel/AccountDatabase.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>

namespace platform::kernel {

namespace {

// Entries of the passwd and group databases are read into a buffer that grows until they fit.
constexpr std::size_t kLargestEntry = 1u << 20;

class SystemAccountDatabase final : public AccountDatabase {
  public:
    std::vector<gid_t> GroupsOf(uid_t uid) override {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        int error = 0;
        while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
               buffer.size() < kLargestEntry)
            buffer.resize(buffer.size() * 2);
        if (error != 0 || !found) return {};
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
        group* found = nullptr;
        int error = 0;
        while ((error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
               buffer.size() < kLargestEntry)
            buffer.resize(buffer.size() * 2);
        std::vector<uid_t> members;
        if (error != 0 || !found || !found->gr_mem) return members;
        std::vector<char> account(16384);
        for (char** name = found->gr_mem; *name; ++name) {
            passwd user{};
            passwd* known = nullptr;
            while ((error = ::getpwnam_r(*name, &user, account.data(), account.size(), &known)) == ERANGE &&
                   account.size() < kLargestEntry)
                account.resize(account.size() * 2);
            if (error == 0 && known) members.push_back(known->pw_uid);
        }
        return members;
    }
};

}  // namespace

std::shared_ptr<AccountDatabase> AccountDatabase::System() {
    return std::make_shared<SystemAccountDatabase>();
}

}  // namespace platform::kernel
