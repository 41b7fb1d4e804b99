#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <vector>

namespace platform::kernel {

// Where the driver host learns which groups a user's account is a member of: the system's passwd and
// group databases, as the name service serves them (files, or a directory that may be slow to answer).
class AccountDatabase {
  public:
    virtual ~AccountDatabase() = default;

    // The groups the account of `uid` is a member of, its primary group among them; none when no
    // account has that id or the database cannot be read. May take as long as the database does.
    virtual std::vector<gid_t> GroupsOf(uid_t uid) = 0;
    // The user ids of the accounts the group database lists as members of `group` (those whose primary
    // group it is are not listed there); none when it lists none or cannot be read. May take as long as
    // the database does.
    virtual std::vector<uid_t> MembersOf(gid_t group) = 0;

    // The system's own.
    static std::shared_ptr<AccountDatabase> System();
};

// Entries of the passwd and group databases are read into a buffer that grows until they fit.
constexpr std::size_t kLargestAccountEntry = 1u << 20;

// The entry `read` (one of their *_r calls, given the entry, the buffer and where to say it found it)
// finds; none when there is none or it cannot be read.
template <typename Entry, typename Read>
Entry* ReadAccountEntry(Entry& entry, std::vector<char>& buffer, Read read) {
    Entry* found = nullptr;
    int error = 0;
    while ((error = read(&entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < kLargestAccountEntry)
        buffer.resize(buffer.size() * 2);
    return error == 0 ? found : nullptr;
}

}  // namespace platform::kernel
