/*
 * Checks the event queue on its own, with an empty weak pointer in place of a device manager.
 * Events get their id when added, stay in the order of adding and are removed by that id.
 */
#include <gtest/gtest.h>

#include <set>

#include "device/EventClass.h"
#include "native/DevicePropertiesClass.h"

namespace {

std::shared_ptr<DeviceEvent> Event(RaiseEvent type) {
    return std::make_shared<DeviceEvent>(type, std::make_shared<DevicePropertiesClass>());
}

TEST(EventQueueTest, EventsGetDistinctIdsAndKeepTheirOrder) {
    auto queue = std::make_shared<EventClass>(std::weak_ptr<DeviceManager>());
    std::vector<std::shared_ptr<DeviceEvent>> added;
    for (int i = 0; i < 300; ++i) {
        added.push_back(Event(i % 2 ? RaiseEvent::Connect : RaiseEvent::Disconnect));
        // The id is still 0 here; AddEvent writes it into this same object.
        EXPECT_EQ(added.back()->Id, 0);
        queue->AddEvent(added.back());
    }
    const auto queued = queue->EventList();
    // Shared pointers compare by address, so this demands the same objects in the same order.
    ASSERT_EQ(queued, added);
    std::set<std::int64_t> ids;
    for (const auto& event : queued) {
        EXPECT_GE(event->Id, 0);
        EXPECT_LE(event->Id, 32000);
        ids.insert(event->Id);
    }
    EXPECT_EQ(ids.size(), added.size());
}

TEST(EventQueueTest, RemovingTakesOnlyTheEventOfThatId) {
    auto queue = std::make_shared<EventClass>(std::weak_ptr<DeviceManager>());
    const auto first = Event(RaiseEvent::Connect);
    const auto second = Event(RaiseEvent::Disconnect);
    queue->AddEvent(first);
    queue->AddEvent(second);
    // Finds an id neither event has: with ids 0 and 1 it stops at 2.
    std::int64_t unknown = 0;
    while (unknown == first->Id || unknown == second->Id)
        ++unknown;
    queue->RemoveEvent(unknown);
    EXPECT_EQ(queue->EventList().size(), 2u);
    queue->RemoveEvent(first->Id);
    EXPECT_EQ(queue->EventList(), std::vector<std::shared_ptr<DeviceEvent>>{second});
}

}  // namespace
