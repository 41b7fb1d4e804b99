// The driver host's look-ups in the account database on their own: who waits, who goes first, what is
// kept, and a database that does not answer.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/kernel/AccountLookUps.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;
using Verdict = AccountLookUps::Verdict;

// Start puts this group in the access policy as the one group it admits. Being found in it decides
// whether a look-up's answer is allowed.
constexpr gid_t kAllowed = 4000;
constexpr uid_t kMember = 1000;    // an account of the allowed group, as the group database lists it
// Its look-up gives group 1001, its own number, which the policy in Start does not admit, so it is
// answered at once and refused.
constexpr uid_t kOutsider = 1001;  // an account of no allowed group
constexpr uid_t kStrangers =
    200000;  // from here on, user ids no account has, which the database is slow about

// An account database whose answers about the users made slow, and whose member lists while they are
// held, come only once the test lets them go; it counts what it is asked.
class Directory final : public AccountDatabase {
  public:
    // The call is counted before it may be held, so Asked shows a look-up that has not been
    // answered yet. Once released, a stranger is found to have no groups and is refused.
    std::vector<gid_t> GroupsOf(uid_t uid) override {
        std::unique_lock lock(mutex_);
        ++asked_[uid];
        if (uid >= kStrangers) Hold(lock);
        if (uid == kMember) return {kAllowed};
        if (uid == kOutsider) return {kOutsider};
        return {};
    }
    // Counts the read before holding it, and looks at members_ after the hold, so a held read
    // returns the list as it stands at its release.
    std::vector<uid_t> MembersOf(gid_t group) override {
        std::unique_lock lock(mutex_);
        ++listings_;
        if (holdListings_) Hold(lock);
        return group == kAllowed ? members_ : std::vector<uid_t>{};
    }
    void ListMembers(std::vector<uid_t> members) {
        std::lock_guard guard(mutex_);
        members_ = std::move(members);
    }
    void HoldListings() {
        std::lock_guard guard(mutex_);
        holdListings_ = true;
    }
    int Held() const {
        std::lock_guard guard(mutex_);
        return held_;
    }
    int Asked(uid_t uid) const {
        std::lock_guard guard(mutex_);
        const auto found = asked_.find(uid);
        return found == asked_.end() ? 0 : found->second;
    }
    int Listings() const {
        std::lock_guard guard(mutex_);
        return listings_;
    }
    // Opens the gate for good: released_ is never set back, so later calls run through Hold
    // without waiting, and a second Release, as in TearDown, changes nothing.
    void Release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    // The wait gives up the mutex, so several threads can be held together and the test can still
    // read the counters. held_ is the number of threads inside at this moment.
    void Hold(std::unique_lock<std::mutex>& lock) {
        ++held_;
        changed_.wait(lock, [&] { return released_; });
        --held_;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uid_t, int> asked_;
    std::vector<uid_t> members_ = {kMember};
    int listings_ = 0;
    bool holdListings_ = false;
    int held_ = 0;
    bool released_ = false;
};

class AccountLookUpsTest : public testsupport::CorvaneTest {
  protected:
    // The gate opens first, as a thread still held in the directory could otherwise never end. The
    // descriptors are closed last, once the unit that was given them is gone.
    void TearDown() override {
        directory_->Release();
        lookUps_.reset();
        for (int fd : mine_)
            ::close(fd);
        CorvaneTest::TearDown();
    }
    // The member list is read from the start, without a client asking, so whatever a test wants of
    // the directory's listings has to be set before this.
    void Start(AccountLookUps::Limits limits = {}) {
        lookUps_ = std::make_unique<AccountLookUps>(directory_, AccessPolicy{{}, {kAllowed}}, limits);
        ASSERT_TRUE(lookUps_->Start());
    }
    // A client's connection, stood in for by a descriptor of its own; the unit closes those it keeps.
    static int Client() { return ::eventfd(0, EFD_CLOEXEC); }
    // Asks for a new client of `uid`; the client stays the unit's while it waits.
    AccountLookUps::Decision Ask(uid_t uid) {
        // Ownership of the descriptor follows the verdict: while the client waits it is the
        // unit's, with any other verdict it stays the test's. A displaced client comes back to the
        // test as well, so its socket joins mine_ to be closed in TearDown.
        const int fd = Client();
        auto decision = lookUps_->Ask(fd, uid);
        if (decision.verdict != Verdict::Waiting) mine_.push_back(fd);
        if (decision.displaced) mine_.push_back(decision.displaced->socket);
        return decision;
    }
    // The answers that came, once `count` have.
    std::vector<AccountLookUps::Answer> Answers(std::size_t count) {
        // Answers may come in several batches, so they are gathered over repeated polls, and more
        // than `count` may be returned. With each answer the socket becomes the test's to close.
        std::vector<AccountLookUps::Answer> answers;
        EXPECT_TRUE(testsupport::Eventually([&] {
            for (const auto& answer : lookUps_->TakeAnswers()) {
                answers.push_back(answer);
                mine_.push_back(answer.socket);
            }
            return answers.size() >= count;
        }));
        return answers;
    }

    // Shared, because look-up threads can outlive the unit and still be inside the directory. Its
    // use count also tells a test when the last of them is gone.
    std::shared_ptr<Directory> directory_ = std::make_shared<Directory>();
    std::unique_ptr<AccountLookUps> lookUps_;
    std::vector<int> mine_;
};

// The stranger's look-up is held while the outsider's is answered, which shows that one slow user
// does not delay another. Kept answers then give a verdict at once, until 30 seconds have passed.
TEST_F(AccountLookUpsTest, AUsersClientsWaitForOneLookUpWhoseAnswerIsKeptForAWhile) {
    Start();
    EXPECT_EQ(Ask(kStrangers).verdict, Verdict::Waiting);
    EXPECT_EQ(Ask(kStrangers).verdict, Verdict::Waiting);
    EXPECT_EQ(Ask(kOutsider).verdict, Verdict::Waiting);
    EXPECT_FALSE(Answers(1).front().allowed) << "the outsider's, while the stranger's look-up is held";
    // Two of the stranger's clients wait, yet one thread is in the database: the second client
    // joined the first one's look-up.
    EXPECT_TRUE(testsupport::Eventually([&] { return directory_->Held() == 1; }));
    directory_->Release();
    const auto answers = Answers(2);
    EXPECT_EQ(answers[0].uid, kStrangers);
    EXPECT_EQ(answers[1].uid, kStrangers);
    EXPECT_EQ(directory_->Asked(kStrangers), 1) << "one look-up for both clients";

    EXPECT_EQ(Ask(kStrangers).verdict, Verdict::Refused);
    EXPECT_EQ(Ask(kOutsider).verdict, Verdict::Refused);
    // Advances the test clock, so the kept answer reaches its age limit without real waiting. The
    // next look-up makes two for the outsider, as checked below.
    Clock().Advance(30s);
    EXPECT_EQ(Ask(kOutsider).verdict, Verdict::Waiting) << "asked again once the answer is as old as kept";
    EXPECT_FALSE(Answers(1).front().allowed);
    EXPECT_EQ(directory_->Asked(kOutsider), 2);
}

TEST_F(AccountLookUpsTest, ClientsWaitAsManyAsTheirUsersPlacesAndAllPlacesAllow) {
    // Four places in all, two for one user, answers kept for 30 seconds. The third client of the
    // first stranger is turned away with two places still free, and a third user finds none free
    // once two users have filled all four.
    Start({4, 2, 30s});
    EXPECT_EQ(Ask(kStrangers).verdict, Verdict::Waiting);
    EXPECT_EQ(Ask(kStrangers).verdict, Verdict::Waiting);
    EXPECT_EQ(Ask(kStrangers).verdict, Verdict::UserFull);
    EXPECT_EQ(Ask(kStrangers + 1).verdict, Verdict::Waiting);
    EXPECT_EQ(Ask(kStrangers + 1).verdict, Verdict::Waiting);
    const auto full = Ask(kStrangers + 2);
    EXPECT_EQ(full.verdict, Verdict::AllFull);
    EXPECT_FALSE(full.displaced) << "a user not known as a member takes no one's place";
    EXPECT_EQ(lookUps_->Waiting(), 4u);
    EXPECT_EQ(lookUps_->WaitingOf(kStrangers), 2u);
}

TEST_F(AccountLookUpsTest, AListedMemberTakesTheMembersLanesFromTheStartWhileStrangersHoldEveryOther) {
    // The look-ups that can run at once for users not known as members. There are two more places
    // than that, so the strangers below fill every place while two of them have no thread.
    constexpr std::size_t kOthersAtOnce = AccountLookUps::kThreads - AccountLookUps::kMemberThreads;
    Start({kOthersAtOnce + 2, 16, 30s});
    // The member's priority comes from the list, so the list has to be in before the strangers
    // crowd the unit.
    ASSERT_TRUE(testsupport::Eventually([&] { return lookUps_->ListedMembers() == 1; }));
    for (uid_t uid = kStrangers; uid < kStrangers + kOthersAtOnce + 2; ++uid)
        ASSERT_EQ(Ask(uid).verdict, Verdict::Waiting);
    // The count stops at the threads open to everyone: the last two strangers wait although the
    // members' threads are idle.
    ASSERT_TRUE(
        testsupport::Eventually([&] { return directory_->Held() == static_cast<int>(kOthersAtOnce); }));

    // Never seen by a look-up, the member neither waits behind the strangers nor is turned away for them.
    const auto member = Ask(kMember);
    EXPECT_EQ(member.verdict, Verdict::Waiting);
    ASSERT_TRUE(member.displaced);
    EXPECT_EQ(member.displaced->uid, kStrangers + kOthersAtOnce + 1) << "the stranger that came last";
    // The strangers are still held here, so this answer can only have come through a thread kept
    // for members.
    const auto answers = Answers(1);
    EXPECT_EQ(answers.front().uid, kMember);
    EXPECT_TRUE(answers.front().allowed);
}

TEST_F(AccountLookUpsTest, TheMembersAreReadAgainOnceTheListIsAsOldAsAnswersAreKept) {
    Start();
    ASSERT_TRUE(testsupport::Eventually([&] { return lookUps_->ListedMembers() == 1; }));
    directory_->ListMembers({kMember, kOutsider, kOutsider + 1});
    // At 29 seconds the list is still fresh enough, so this request leaves it alone. The next
    // second brings it to 30, but time alone starts no read: the count is still 1 until another
    // client asks.
    Clock().Advance(29s);
    Ask(kMember);
    Clock().Advance(1s);
    EXPECT_EQ(directory_->Listings(), 1);
    Ask(kMember);
    EXPECT_TRUE(testsupport::Eventually([&] { return lookUps_->ListedMembers() == 3; }));
    EXPECT_EQ(directory_->Listings(), 2);
}

TEST_F(AccountLookUpsTest, AListThatNeverComesHoldsNoLookUpAndIsReadOnceAtATime) {
    directory_->HoldListings();
    Start();
    // No client has asked yet, so the one thread held is the one reading the list.
    ASSERT_TRUE(testsupport::Eventually([&] { return directory_->Held() == 1; }));
    EXPECT_EQ(Ask(kMember).verdict, Verdict::Waiting);
    EXPECT_TRUE(Answers(1).front().allowed);
    // The list is now due again, but its first read has not returned, so the outsider's request
    // must not start a second one that would hold another thread.
    Clock().Advance(30s);
    Ask(kOutsider);
    Answers(1);
    EXPECT_EQ(directory_->Listings(), 1) << "one read at a time";
}

TEST_F(AccountLookUpsTest, StopHandsTheWaitingClientsBackWhileTheDatabaseNeverAnswers) {
    Start();
    std::set<int> waiting;
    for (uid_t uid = kStrangers; uid < kStrangers + 3; ++uid) {
        // Asks the unit directly instead of through the helper, as the test needs the descriptor
        // numbers to compare them with what Stop hands back.
        const int fd = Client();
        ASSERT_EQ(lookUps_->Ask(fd, uid).verdict, Verdict::Waiting);
        waiting.insert(fd);
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return directory_->Held() == 3; }));
    // Stop returns without waiting for the three held look-ups and gives their clients back, so
    // closing them falls to the test from here on.
    const auto handed = lookUps_->Stop();
    EXPECT_EQ(std::set<int>(handed.begin(), handed.end()), waiting);
    mine_.insert(mine_.end(), handed.begin(), handed.end());
    EXPECT_EQ(Ask(kMember).verdict, Verdict::Stopped);

    // Gone before the database answers: the threads it left behind end once it does, on their own.
    lookUps_.reset();
    // Still three: destroying the unit did not wait for its threads either. After the release they
    // drop their shares of the directory, until the fixture's own is the last.
    EXPECT_EQ(directory_->Held(), 3);
    directory_->Release();
    EXPECT_TRUE(testsupport::Eventually([&] { return directory_.use_count() == 1; }));
}

TEST(SystemAccountDatabaseTest, ListsTheAccountsTheGroupDatabaseNamesForAGroup) {
    const auto database = AccountDatabase::System();
    std::size_t groupsWithMembers = 0;
    ::setgrent();
    while (const group* each = ::getgrent()) {
        // A multiset, so that two member names with the same user id have to be listed twice.
        // Names without an account are left out, and gr_mem does not name accounts that have the
        // group merely as their primary one.
        std::multiset<uid_t> named;
        for (char** member = each->gr_mem; *member; ++member)
            if (const passwd* account = ::getpwnam(*member)) named.insert(account->pw_uid);
        if (!named.empty()) ++groupsWithMembers;
        const auto listed = database->MembersOf(each->gr_gid);
        EXPECT_EQ(std::multiset<uid_t>(listed.begin(), listed.end()), named) << each->gr_name;
    }
    ::endgrent();
    // With no member named anywhere, the comparisons above were of empty lists and show too little
    // to count as a pass.
    if (groupsWithMembers == 0) GTEST_SKIP() << "no group of this machine names a member";
}

}  // namespace
