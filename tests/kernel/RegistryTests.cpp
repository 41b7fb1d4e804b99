/*
 * Checks the registry that matches drivers to published devices, and the user clients through
 * which a program calls a driver. A nub is published with a \"kind\", a personality naming that
 * kind makes the registry create, probe and start a driver, and a connection opened on the driver
 * creates a user client. The test classes write what happens to them into one journal, whose order
 * is what several tests compare. Matching and termination may finish after the call that set them
 * off, so the tests wait for the registry to be quiet before they look.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/kernel/InProcessUserClientTransport.h"
#include "platform/kernel/MemoryDescriptor.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/UserClient.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

// What the test classes did, in order.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Add(std::string line) {
        std::lock_guard guard(mutex);
        lines.push_back(std::move(line));
    }
    // Hands over the lines and leaves the journal empty, so a check sees just what happened since
    // the last Take.
    std::vector<std::string> Take() {
        std::lock_guard guard(mutex);
        return std::exchange(lines, {});
    }
};
// Global because the registry creates drivers and clients through factories that take no
// arguments. The lock inside matters: a client call runs on a thread of its own in the termination
// test.
Journal journal;

class TestNub final : public Service {
  public:
    // The \"kind\" property is what the personalities made by AddDriver are matched against.
    explicit TestNub(std::string kind) : Service({"TestNub"}) { setProperty("kind", std::move(kind)); }
};

class TestDriver : public Service {
  public:
    explicit TestDriver(std::string name = "TestDriver") : Service({name}), name_(name) {}
    // The score arrives as the personality set it, and the journal shows it. The \"refuse\"
    // property also comes from the personality; returning null declines the device, and the
    // registry goes on to the next candidate.
    Service* probe(Service* provider, std::int32_t* score) override {
        journal.Add(name_ + " probe " + std::to_string(*score));
        return BooleanProperty(copyProperties(), "refuse").value_or(false) ? nullptr
                                                                           : Service::probe(provider, score);
    }
    bool start(Service* provider) override {
        journal.Add(name_ + " start");
        registerService();
        return Service::start(provider);
    }
    void stop(Service*) override { journal.Add(name_ + " stop"); }
    // Called when the registry is done with the driver, which is not the same as destruction: the
    // termination test sees this line while it still holds a pointer to the driver.
    void free() override { journal.Add(name_ + " free"); }
    // Lent to user clients as memory type 1. It is shared, so a mapping may go on using it after
    // the connection is closed.
    std::shared_ptr<BufferMemoryDescriptor> memory =
        BufferMemoryDescriptor::withCapacity(16, kIODirectionInOut);

  private:
    std::string name_;
};

// A user client with one method that adds its two scalars, and one that waits for the test.
class TestUserClient final : public UserClient {
  public:
    TestUserClient() : UserClient({"TestUserClient"}) {}

    // The gate is static because the registry creates the client, and the test holds only a
    // connection to it. The values last from test to test, so they are set again before use.
    static std::mutex gateMutex;
    static std::condition_variable gateChanged;
    static bool gateOpen;
    // Atomic, so the test can poll it without taking the gate's mutex.
    static std::atomic<bool> waiting;

    // Picks the table entry for the selector and leaves the rest to the base class, which compares
    // the argument counts with the entry before calling it. An unknown selector keeps the dispatch
    // it came with, and the entry without a function, selector 2, is answered as unsupported.
    IOReturn externalMethod(std::uint32_t selector, ExternalMethodArguments* arguments,
                            const ExternalMethodDispatch* dispatch, Service* target,
                            void* reference) override {
        static const ExternalMethodDispatch kMethods[] = {
            {&Add, 2, 0, 1, 0},
            {&Wait, 0, 0, 0, 0},
            {nullptr, 0, 0, 0, 0},
        };
        if (selector < std::size(kMethods)) dispatch = &kMethods[selector];
        return UserClient::externalMethod(selector, arguments, dispatch, target ? target : this, reference);
    }
    IOReturn clientMemoryForType(std::uint32_t type, IOOptionBits*,
                                 std::shared_ptr<MemoryDescriptor>* memory) override {
        if (type != 1) return kIOReturnBadArgument;
        *memory = static_cast<TestDriver*>(getProvider())->memory;
        return kIOReturnSuccess;
    }
    // Closing ends the client itself. The base class's clientDied comes here too, which is why a
    // dropped connection leaves \"client died\" and then \"client close\" in the journal.
    IOReturn clientClose() override {
        journal.Add("client close");
        terminate();
        return kIOReturnSuccess;
    }
    IOReturn clientDied() override {
        journal.Add("client died");
        return UserClient::clientDied();
    }
    bool didTerminate(Service* provider, IOOptionBits options, bool* defer) override {
        journal.Add("client didTerminate");
        return UserClient::didTerminate(provider, options, defer);
    }
    void stop(Service*) override { journal.Add("client stop"); }

  private:
    static IOReturn Add(Service*, void*, ExternalMethodArguments* arguments) {
        // Reads two inputs without a check of its own, relying on the counts in the table: two
        // scalars in, one out.
        arguments->scalarOutput[0] = arguments->scalarInput[0] + arguments->scalarInput[1];
        return kIOReturnSuccess;
    }
    static IOReturn Wait(Service*, void*, ExternalMethodArguments*) {
        std::unique_lock lock(gateMutex);
        // Set with the mutex held, before the wait gives it up. Once the test sees it, the call is
        // under way and counts for termination.
        waiting = true;
        gateChanged.wait(lock, [] { return gateOpen; });
        journal.Add("call returns");
        return kIOReturnSuccess;
    }
};
std::mutex TestUserClient::gateMutex;
std::condition_variable TestUserClient::gateChanged;
bool TestUserClient::gateOpen = false;
std::atomic<bool> TestUserClient::waiting{false};

class RegistryTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        // Throws away what an earlier test left, such as lines written while its registry was
        // taken down.
        journal.Take();
        registry_ = std::make_unique<Registry>();
        registry_->RegisterClass("TestDriver", [] { return std::make_shared<TestDriver>(); });
        registry_->RegisterClass("Picky", [] { return std::make_shared<TestDriver>("Picky"); });
        registry_->RegisterClass("TestUserClient", [] { return std::make_shared<TestUserClient>(); });
    }
    void TearDown() override {
        registry_.reset();
        CorvaneTest::TearDown();
    }

    // The nub is attached below the root before it is registered, as registering starts the
    // matching. The wait lets any driver for it be probed and started before the caller looks.
    std::shared_ptr<TestNub> Publish(std::string kind) {
        auto nub = std::make_shared<TestNub>(std::move(kind));
        EXPECT_TRUE(nub->attach(registry_->getRoot()));
        nub->registerService();
        EXPECT_TRUE(registry_->WaitQuiet(testsupport::kPatience));
        return nub;
    }

    void AddDriver(std::string kind, std::int32_t score = 0, std::string ioClass = "TestDriver",
                   PropertyTable properties = {}) {
        // emplace keeps an entry that is already there, so a test may name another client class in
        // its own properties.
        properties.emplace("IOUserClientClass", std::string("TestUserClient"));
        registry_->AddPersonality(
            Personality{ioClass, "TestNub", {{"kind", std::move(kind)}}, score, properties});
        EXPECT_TRUE(registry_->WaitQuiet(testsupport::kPatience));
    }

    std::unique_ptr<Registry> registry_;
};

TEST_F(RegistryTest, DriversMatchByProviderClassAndProperties) {
    AddDriver("a");
    auto matching = Publish("a");
    auto other = Publish("b");
    const auto drivers = registry_->GetMatchingServices("TestDriver");
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0]->getProvider(), matching.get());
    EXPECT_EQ(drivers[0]->getPath(), "IOService:/TestNub/TestDriver");
    // One probe and one start: the nub of kind \"b\" set nothing off, since the personality asks
    // for \"a\".
    EXPECT_EQ(journal.Take(), (std::vector<std::string>{"TestDriver probe 0", "TestDriver start"}));

    // A personality added later matches what is already published.
    AddDriver("b");
    EXPECT_EQ(registry_->GetMatchingServices("TestDriver").size(), 2u);
    EXPECT_EQ(registry_->GetMatchingServices("IOService").size(), 5u) << "root, two nubs, two drivers";
}

TEST_F(RegistryTest, HigherScoreIsProbedFirstAndARefusalFallsToTheNext) {
    // Score 10 goes before score 0. Picky refuses, so it is freed without having been started, and
    // TestDriver gets its turn.
    AddDriver("a", 10, "Picky", {{"refuse", true}});
    AddDriver("a", 0);
    Publish("a");
    EXPECT_EQ(journal.Take(), (std::vector<std::string>{"Picky probe 10", "Picky free", "TestDriver probe 0",
                                                        "TestDriver start"}));
}

TEST_F(RegistryTest, TerminationWaitsForCallsThenStopsClientsBeforeProvidersAndFreesOnce) {
    AddDriver("a");
    auto nub = Publish("a");
    auto driver = registry_->GetMatchingServices("TestDriver").at(0);
    InProcessUserClientTransport transport(*registry_);
    std::unique_ptr<UserConnection> connection;
    ASSERT_EQ(transport.Open({driver->getRegistryEntryID(), "TestDriver"}, 0, &connection), kIOReturnSuccess);
    journal.Take();

    // Closed before the call starts; left open by an earlier run, it would let the call return
    // before termination meets it.
    TestUserClient::gateOpen = false;
    TestUserClient::waiting = false;
    // Selector 1 blocks until the gate opens, so the call needs a thread of its own while the test
    // terminates the nub beneath it.
    auto call = std::async(std::launch::async, [&] { return connection->CallScalarMethod(1); });
    ASSERT_TRUE(testsupport::Eventually([] { return TestUserClient::waiting.load(); }));

    // Returns while the call is still blocked: entries turn inactive at once, and stopping them is
    // left until the call has ended.
    EXPECT_TRUE(nub->terminate());
    EXPECT_TRUE(nub->isInactive());
    EXPECT_TRUE(driver->isInactive()) << "everything below goes inactive at once";
    EXPECT_FALSE(nub->terminate()) << "only once";
    EXPECT_TRUE(registry_->GetMatchingServices("TestDriver").empty());
    {
        // Changed under the mutex the call waits with, so the change cannot fall between its check
        // of the gate and its sleep and be missed.
        std::lock_guard guard(TestUserClient::gateMutex);
        TestUserClient::gateOpen = true;
    }
    TestUserClient::gateChanged.notify_all();
    EXPECT_EQ(call.get(), kIOReturnSuccess);
    ASSERT_TRUE(registry_->WaitQuiet(testsupport::kPatience));
    // Termination waited for the call under way: nothing of it comes before the call's end.
    EXPECT_EQ(journal.Take(), (std::vector<std::string>{"call returns", "client didTerminate", "client stop",
                                                        "TestDriver stop", "TestDriver free"}));
    EXPECT_FALSE(driver->getPath()) << "a terminated entry has no path";
    // The client has been stopped already, yet dropping the connection still reports the death to
    // it. Its second terminate adds no further stop to the journal.
    connection.reset();
    EXPECT_EQ(journal.Take(), (std::vector<std::string>{"client died", "client close"}));
}

TEST_F(RegistryTest, UserConnectionCallsMethodsAndMapsMemory) {
    AddDriver("a");
    Publish("a");
    InProcessUserClientTransport transport(*registry_);
    std::vector<ServiceObject> services;
    ASSERT_EQ(transport.GetMatchingServices("TestDriver", &services), kIOReturnSuccess);
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(transport.GetPath(services[0]), "IOService:/TestNub/TestDriver");

    std::unique_ptr<UserConnection> connection;
    ASSERT_EQ(transport.Open(services[0], 0, &connection), kIOReturnSuccess);
    const std::uint64_t in[] = {2, 40};
    std::uint64_t out = 0;
    // Room for outputs on the way in, the number written on the way out.
    std::uint32_t count = 1;
    EXPECT_EQ(connection->CallScalarMethod(0, in, &out, &count), kIOReturnSuccess);
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(count, 1u);
    // One input where the table asks for two is turned away before Add can read the missing one.
    EXPECT_EQ(connection->CallScalarMethod(0, std::span(in, 1), &out, &count), kIOReturnBadArgument);
    EXPECT_EQ(connection->CallScalarMethod(2), kIOReturnUnsupported);

    std::unique_ptr<MappedMemory> mapping;
    EXPECT_EQ(connection->MapMemory(7, &mapping), kIOReturnBadArgument);
    ASSERT_EQ(connection->MapMemory(1, &mapping), kIOReturnSuccess);
    EXPECT_EQ(mapping->Length(), 16u);
    EXPECT_EQ(connection->Close(), kIOReturnSuccess);
    EXPECT_EQ(connection->CallScalarMethod(0, in, &out, &count), kIOReturnBadArgument) << "closed";
    mapping->Address()[15] = 1;  // still the driver's memory, still alive

    std::unique_ptr<UserConnection> stale;
    EXPECT_EQ(transport.Open(ServiceObject{123456789, "TestDriver"}, 0, &stale), kIOReturnNotFound);
}

TEST_F(RegistryTest, OpenIsForOneClientAtATime) {
    auto nub = Publish("x");
    // Not attached to anything; they serve as identities to open and close the nub with.
    TestDriver first;
    TestDriver second;
    EXPECT_TRUE(nub->open(&first));
    EXPECT_TRUE(nub->isOpen(&first));
    EXPECT_FALSE(nub->open(&second));
    EXPECT_FALSE(nub->open(&second, kIOServiceSeize)) << "no client here gives way to a seize";
    nub->close(&second);
    EXPECT_TRUE(nub->isOpen(&first)) << "closed only by its owner";
    nub->close(&first);
    EXPECT_FALSE(nub->isOpen());
    EXPECT_TRUE(nub->open(&second));
    nub->close(&second);
}

TEST_F(RegistryTest, PathIsRefusedWhenItDoesNotFit) {
    auto nub = Publish("x");
    char path[32];
    int length = sizeof path;
    ASSERT_TRUE(nub->getPath(path, &length, gIOServicePlane));
    EXPECT_STREQ(path, "IOService:/TestNub");
    // The length goes in as the size of the buffer and comes back as that of the text without its
    // terminator: 11 characters for \"IOService:/\" and 7 for \"TestNub\". A buffer of 18 is
    // therefore one byte short.
    EXPECT_EQ(length, 18);
    length = 18;  // no room for the terminator
    EXPECT_FALSE(nub->getPath(path, &length, gIOServicePlane));
    length = sizeof path;
    // The entry is not in this plane, so there is no path to give, however large the buffer.
    EXPECT_FALSE(nub->getPath(path, &length, "IODeviceTree"));
}

}  // namespace
