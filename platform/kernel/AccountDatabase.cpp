#include "platform/kernel/AccountDatabase.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>

namespace platform::kernel {

namespace {

class SystemAccountDatabase final : public AccountDatabase {
  public:
    std::vector<gid_t> GroupsOf(uid_t uid) override {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        int error = 0;
        while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
               buffer.size() < (1u << 20))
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
};

}  // namespace

std::shared_ptr<AccountDatabase> AccountDatabase::System() {
    return std::make_shared<SystemAccountDatabase>();
}

}  // namespace platform::kernel
