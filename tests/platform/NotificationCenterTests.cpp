/*
 * Checks the notification center through callbacks that write to locals captured by reference;
 * after posting, the expectations read what those callbacks left, covering name and sender
 * matching, the delivering thread, typed entries and removal.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/notify/NotificationCenter.h"

namespace {

TEST(NotificationCenterTest, DeliversByNameOnThePostingThreadUntilRemoved) {
    platform::NotificationCenter center;
    std::vector<std::string> seen;
    std::thread::id deliveredOn;
    auto token = center.AddObserver("A", [&](const platform::Notification& n) {
        seen.push_back(n.Text("key").value_or("?"));
        deliveredOn = std::this_thread::get_id();
    });
    center.Post("B", {{"key", std::string("ignored")}});
    std::thread poster([&] { center.Post("A", {{"key", std::string("one")}}); });
    // Read before join(), since a joined thread's get_id() returns the empty id.
    const auto posterId = poster.get_id();
    poster.join();
    EXPECT_EQ(seen, std::vector<std::string>{"one"});
    EXPECT_EQ(deliveredOn, posterId);

    center.RemoveObserver(token);
    center.Post("A", {{"key", std::string("two")}});
    EXPECT_EQ(seen.size(), 1u);
}

TEST(NotificationCenterTest, UserInfoEntriesAreTypedAndSendersFilter) {
    platform::NotificationCenter center;
    int senderA = 0;
    int senderB = 0;
    int fromA = 0;
    int any = 0;
    center.AddObserver(
        "N", [&](const platform::Notification&) { ++fromA; }, &senderA);
    // The empty name and absent sender match both posts, so any reaches 2 while fromA stops at 1.
    center.AddObserver("", [&](const platform::Notification& n) {
        ++any;
        EXPECT_FALSE(n.Text("number").has_value()) << "an integer entry is not a text";
        // A failed ASSERT returns from the lambda, so the next line cannot dereference null.
        ASSERT_NE(n.Get<int>("number"), nullptr);
        EXPECT_EQ(*n.Get<int>("number"), 7);
    });
    center.Post("N", {{"number", 7}}, &senderA);
    center.Post("N", {{"number", 7}}, &senderB);
    EXPECT_EQ(fromA, 1);
    EXPECT_EQ(any, 2);
}

TEST(NotificationCenterTest, AnObserverMayRemoveItselfWhileBeingCalled) {
    platform::NotificationCenter center;
    int calls = 0;
    // Declared ahead of the lambda, which reads it by reference once Post runs, after the
    // assignment.
    platform::NotificationCenter::Token token = 0;
    token = center.AddObserver("N", [&](const platform::Notification&) {
        ++calls;
        center.RemoveObserver(token);
    });
    center.Post("N");
    center.Post("N");
    EXPECT_EQ(calls, 1);
}

}  // namespace
