/*
 * Answers group questions from the system's passwd and group databases through the reentrant *_r
 * calls; buffers are local to each call, so the object keeps no state.
 */
#include "platform/kernel/AccountDatabase.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace platform::kernel {

namespace {

class SystemAccountDatabase final : public AccountDatabase {
  public:
    std::vector<gid_t> GroupsOf(uid_t uid) override {
        std::vector<char> buffer(16384);
        passwd entry{};
        const passwd* found = ReadAccountEntry(
            entry, buffer, [&](passwd* into, char* bytes, std::size_t size, passwd** result) {
                return ::getpwuid_r(uid, into, bytes, size, result);
            });
        if (!found) return {};
        int count = 32;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        // Too small an array makes the call fail with count set to the size needed: 40 groups fail
        // at 32, then fit.
        while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
            // If count was not raised, doubling keeps the loop from retrying at the same size.
            if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
            if (count > 65536) return {found->pw_gid};
            groups.resize(static_cast<std::size_t>(count));
        }
        // Cuts off the unused entries, whose zeros would read as group 0.
        groups.resize(static_cast<std::size_t>(count));
        return groups;
    }

    std::vector<uid_t> MembersOf(gid_t gid) override {
        std::vector<char> buffer(16384);
        group entry{};
        const group* found =
            ReadAccountEntry(entry, buffer, [&](group* into, char* bytes, std::size_t size, group** result) {
                return ::getgrgid_r(gid, into, bytes, size, result);
            });
        std::vector<uid_t> members;
        if (!found || !found->gr_mem) return members;
        // The names in gr_mem point into `buffer`, so the accounts are read into another, which
        // keeps its growth between names.
        std::vector<char> account(16384);
        for (char** name = found->gr_mem; *name; ++name) {
            passwd user{};
            const passwd* known = ReadAccountEntry(
                user, account, [&](passwd* into, char* bytes, std::size_t size, passwd** result) {
                    return ::getpwnam_r(*name, into, bytes, size, result);
                });
            // A listed name with no readable account is skipped.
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
