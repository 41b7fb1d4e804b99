/*
 * Exercises the driver's user client against a simulated headset, through the calls an application
 * would make: look up the service, connect, open the driver with a selector, map the shared block
 * and send request records. Small answers travel in the record itself, while strings and firmware
 * data go through the mapped block. Connecting and opening are separate steps, and requests or
 * mappings sent before the open selector are refused. The tests on plain connections check those
 * states, and the later ones check what single requests do with the block, the device and the
 * clock.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "platform/kernel/UserCallDeadline.h"

#include "tests/driver/DriverTestSupport.h"

namespace drivertest {
namespace {

using namespace platform::kernel;

// Plugs in one headset per test and finds its service, but leaves connecting and opening to the
// test body, so that a test can look at the states in between.
class UserClientTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        headset_ = Plug();
        ASSERT_EQ(transport_->GetMatchingServices(zyr::kDriverClassName, &services_), kIOReturnSuccess);
        // Connect() indexes services_[0] without a check. A fatal failure here makes GoogleTest
        // skip the test body, so an empty list is never indexed.
        ASSERT_EQ(services_.size(), 1u);
    }

    // Only creates the connection; the caller still has to send kSelectorOpenUserClient before
    // requests or mapping work. The check is an EXPECT because ASSERT macros return void and
    // cannot be used in a function with a return value.
    std::unique_ptr<UserConnection> Connect(const PropertyTable& properties = {}) {
        std::unique_ptr<UserConnection> connection;
        EXPECT_EQ(transport_->Open(services_[0], zyr::kUserClientType, &connection, properties),
                  kIOReturnSuccess);
        return connection;
    }

    // Takes the record by value so that tests can pass a braced list. inSize can be set lower than
    // the real record to claim a short input; the output size that comes back is dropped.
    static IOReturn Call(UserConnection& connection, zyr::MySampleStruct in, zyr::MySampleStruct* out,
                         std::size_t inSize = sizeof(zyr::MySampleStruct)) {
        std::size_t outSize = sizeof *out;
        return connection.CallStructMethod(zyr::kSelectorStructIStructO, &in, inSize, out, &outSize);
    }

    std::shared_ptr<sim::SimulatedHeadset> headset_;
    std::vector<ServiceObject> services_;
};

TEST_F(UserClientTest, DriverIsFoundByItsClassNameWithItsDevicePath) {
    EXPECT_EQ(services_[0].className, "ZyrCorp_ZyrUSBDriver");
    EXPECT_EQ(transport_->GetPath(services_[0]), headset_->EntryPath() + "/ZyrCorp_ZyrUSBDriver");
    EXPECT_EQ(transport_->GetProperty(services_[0], "IOUserClientClass"),
              PropertyValue(std::string("ZyrCorp_SimpleUserClient")));
}

TEST_F(UserClientTest, OnlyMemoryType100MapsAndItIsExactly6044Bytes) {
    auto connection = Connect();
    ASSERT_EQ(connection->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
    std::unique_ptr<MappedMemory> memory;
    // The driver is already open at this point, so the refusal is about the memory type; a closed
    // driver would answer kIOReturnNotOpen instead.
    EXPECT_EQ(connection->MapMemory(101, &memory), kIOReturnBadArgument);
    EXPECT_FALSE(memory);
    ASSERT_EQ(connection->MapMemory(zyr::kClientSharedMemoryType, &memory), kIOReturnSuccess);
    EXPECT_EQ(memory->Length(), 6044u);
}

// Exclusive access belongs to the open selector, not to the connection: both connections are made
// without error, and only the second open is refused. The loser is then treated like any client
// that has not opened.
TEST_F(UserClientTest, SecondConnectionIsRefusedWhileTheFirstHoldsTheDriver) {
    auto first = Connect();
    auto second = Connect();
    ASSERT_EQ(first->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
    EXPECT_EQ(second->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnExclusiveAccess);
    zyr::MySampleStruct out{};
    EXPECT_EQ(Call(*second, {zyr::kRequestIsInDFUMode, 0}, &out), kIOReturnNotOpen);
    std::unique_ptr<MappedMemory> memory;
    EXPECT_EQ(second->MapMemory(zyr::kClientSharedMemoryType, &memory), kIOReturnNotOpen);

    EXPECT_EQ(first->CallScalarMethod(zyr::kSelectorCloseUserClient), kIOReturnSuccess);
    // The connection refused earlier can open now without being made again, so a refusal must
    // leave it usable.
    EXPECT_EQ(second->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
}

TEST_F(UserClientTest, ConnectionDroppedWithoutClosingReleasesTheDriver) {
    {
        auto dying = Connect();
        // The scope ends without kSelectorCloseUserClient, so destroying the connection is all
        // that can release the driver. If it did not, the open below would be refused.
        ASSERT_EQ(dying->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
    }
    auto next = Connect();
    EXPECT_EQ(next->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
}

TEST_F(UserClientTest, RequestsAndMappingBeforeOpenGetNotOpen) {
    auto connection = Connect();
    zyr::MySampleStruct out{};
    EXPECT_EQ(Call(*connection, {zyr::kRequestIsInDFUMode, 0}, &out), kIOReturnNotOpen);
    std::unique_ptr<MappedMemory> memory;
    EXPECT_EQ(connection->MapMemory(zyr::kClientSharedMemoryType, &memory), kIOReturnNotOpen);
    EXPECT_EQ(connection->CallScalarMethod(zyr::kSelectorCloseUserClient), kIOReturnNotOpen);
}

TEST_F(UserClientTest, MethodTableChecksArgumentsAndKnowsSevenEntries) {
    auto connection = Connect();
    ASSERT_EQ(connection->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
    zyr::MySampleStruct out{};
    // Claims 3 bytes instead of a whole record. With the driver open, the answer can only come
    // from the size check.
    EXPECT_EQ(Call(*connection, {zyr::kRequestIsInDFUMode, 0}, &out, 3), kIOReturnBadArgument);

    const std::uint64_t two[] = {7, 9};
    // Starts as 0xFF so that the zero expected below proves the call wrote the result.
    std::uint64_t result = 0xFF;
    std::uint32_t count = 1;
    EXPECT_EQ(connection->CallScalarMethod(zyr::kSelectorScalarIScalarO, two, &result, &count),
              kIOReturnSuccess);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(result, 0u);
    // Counted from 0, a table of seven entries ends at 6, and 7 lies just past it. The caller sees
    // the same answer for both.
    EXPECT_EQ(connection->CallScalarMethod(6), kIOReturnUnsupported);
    EXPECT_EQ(connection->CallScalarMethod(7), kIOReturnUnsupported);
}

TEST_F(UserClientTest, UnknownRequestCodeAnswersZeroAndTouchesNothing) {
    auto connection = Open(*headset_);
    ASSERT_TRUE(connection);
    // A non-zero pattern makes stray writes visible, including a driver that merely clears the
    // block. The snapshot then covers all 6044 mapped bytes.
    std::memset(connection->block, 0xA5, sizeof *connection->block);
    const std::vector<std::uint8_t> before(connection->memory->Address(),
                                           connection->memory->Address() + 6044);
    // Forgets what the device was asked up to here, so that an empty list at the end means the
    // unknown codes caused no traffic.
    headset_->ClearRequests();
    for (std::uint16_t code : {11, 12, 0x7FFF, 0xFFFF}) {
        const Answer answer = Request(*connection, code);
        EXPECT_EQ(answer.call, kIOReturnSuccess);
        EXPECT_EQ(answer.status, 0) << code;
    }
    EXPECT_EQ(std::vector<std::uint8_t>(connection->memory->Address(), connection->memory->Address() + 6044),
              before);
    EXPECT_TRUE(headset_->Requests().empty());
    Close(*connection);
}

TEST_F(UserClientTest, AnswerCarriesTheRequestCode) {
    auto connection = Connect();
    ASSERT_EQ(connection->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
    zyr::MySampleStruct out{};
    ASSERT_EQ(Call(*connection, {zyr::kRequestIsInDFUMode, 0}, &out), kIOReturnSuccess);
    EXPECT_EQ(out.request, zyr::kRequestIsInDFUMode);
    // Status 0 is the yes of such a question and 1 the no, the reverse of a C++ bool.
    EXPECT_EQ(out.status, 1) << "a run-time headset is not in DFU mode";
}

TEST_F(UserClientTest, ClientOfTheOtherByteOrderGetsItsRecordSwapped) {
    auto connection = Connect({{"IOUserClientCrossEndian", true}});
    ASSERT_EQ(connection->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
    zyr::MySampleStruct out{};
    // Shifting by 8 equals a byte swap for a code that fits in one byte: 0x00NN becomes 0xNN00.
    // The reply must come back in the client's order too, the request code included.
    ASSERT_EQ(Call(*connection, {static_cast<std::uint16_t>(zyr::kRequestIsInDFUMode << 8), 0}, &out),
              kIOReturnSuccess);
    EXPECT_EQ(out.request, zyr::kRequestIsInDFUMode << 8);
    EXPECT_EQ(out.status, 0x0100) << "status 1, swapped";
}

struct PathCase {
    const char* name;
    // A function rather than a string, because the parameters are built before a headset is
    // plugged in and its entry path is known.
    std::function<std::string(const std::string& path)> wanted;
    std::uint16_t status;
};

class EntryPathTest : public UserClientTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(EntryPathTest, PathIsComparedByteForByteWithinTheField) {
    auto connection = Connect();
    ASSERT_EQ(connection->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
    std::unique_ptr<MappedMemory> memory;
    ASSERT_EQ(connection->MapMemory(zyr::kClientSharedMemoryType, &memory), kIOReturnSuccess);
    auto* block = reinterpret_cast<zyr::ClientSharedBlock*>(memory->Address());
    const std::string wanted = GetParam().wanted(headset_->EntryPath());
    // Clearing the whole field first supplies the terminator for texts shorter than the field. The
    // copy below is capped at the field's size, so the longest case cannot spill into what
    // follows.
    std::memset(block->string, 0, sizeof block->string);
    std::memcpy(block->string, wanted.data(), std::min(wanted.size(), sizeof block->string));
    zyr::MySampleStruct out{};
    ASSERT_EQ(Call(*connection, {zyr::kRequestIsEntryPathEquals, 0}, &out), kIOReturnSuccess);
    EXPECT_EQ(static_cast<std::uint16_t>(out.status), GetParam().status);
}

// Status 0 means equal and 1 different. The longer and shorter paths each share a prefix with the
// real one, so a comparison that stops at the end of either text would wrongly accept one of them.
INSTANTIATE_TEST_SUITE_P(
    Paths, EntryPathTest,
    ::testing::Values(PathCase{"Same", [](const std::string& path) { return path; }, 0},
                      PathCase{"Longer", [](const std::string& path) { return path + "/x"; }, 1},
                      PathCase{"Shorter",
                               [](const std::string& path) { return path.substr(0, path.size() - 1); }, 1},
                      PathCase{"Empty", [](const std::string&) { return std::string(); }, 1},
                      // A text that fills the whole field without a terminator ends nowhere.
                      PathCase{"Unterminated", [](const std::string&) { return std::string(3002, 'I'); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// size is the capacity the client states, terminator included, so at most size - 1 bytes of
// product can appear in expected.
struct ProductStringCase {
    const char* name;
    std::string product;
    std::uint16_t size;
    std::string expected;
};

// Built on DriverTest directly, since each case plugs in a headset with its own product string.
class ProductStringTest : public DriverTest, public ::testing::WithParamInterface<ProductStringCase> {};

TEST_P(ProductStringTest, ProductStringIsCutToTheCapacityAskedAndAlwaysTerminated) {
    sim::HeadsetConfig config;
    config.product = GetParam().product;
    auto headset = Plug(config);
    auto connection = Open(*headset);
    ASSERT_TRUE(connection);
    // Filled with 'x' so that the zeros checked below must come from the driver, which has to
    // clear the field to its end and not just add one terminator. psKey serves as a guard value
    // behind the string.
    std::memset(connection->block->string, 'x', sizeof connection->block->string);
    connection->block->psKey = 0xDEADBEEF;
    connection->block->size = GetParam().size;
    const Answer answer = Request(*connection, zyr::kRequestGetProductString);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(std::string(connection->block->string), GetParam().expected);
    for (std::size_t i = GetParam().expected.size(); i < sizeof connection->block->string; ++i)
        ASSERT_EQ(connection->block->string[i], '\0') << "at " << i;
    EXPECT_EQ(connection->block->psKey, 0xDEADBEEFu) << "the string ran into the next field";
    Close(*connection);
}

// A size of 10 leaves 9 bytes for text, giving "Zyr Heads". A size of 7 leaves 6, but the sixth
// would be the first half of a two-byte character, so 5 remain. A size beyond the field is limited
// to the field, and 0 yields an empty string. The last character takes four bytes in UTF-8 and a
// surrogate pair in the UTF-16 of USB strings.
INSTANTIATE_TEST_SUITE_P(
    Strings, ProductStringTest,
    ::testing::Values(ProductStringCase{"Whole", "Zyr Headset Pro 20ch", 64, "Zyr Headset Pro 20ch"},
                      ProductStringCase{"CutToSize", "Zyr Headset Pro 20ch", 10, "Zyr Heads"},
                      ProductStringCase{"SizeBeyondTheField", "Zyr Headset", 0xFFFF, "Zyr Headset"},
                      ProductStringCase{"SizeZero", "Zyr Headset", 0, ""},
                      // "Zyr Hörer": the cut falls inside "ö" (two bytes) and backs off before it.
                      ProductStringCase{"NeverHalfACharacter", "Zyr H\xC3\xB6rer", 7, "Zyr H"},
                      ProductStringCase{"OutsideTheBasicPlane", "Zyr \xF0\x9F\x8E\xA7", 64,
                                        "Zyr \xF0\x9F\x8E\xA7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, HeadsetWithoutProductStringAnswersBadArgument) {
    sim::HeadsetConfig config;
    config.product.clear();
    config.registryName = "Nameless";
    auto headset = Plug(config);
    const Answer answer = RequestTo(*headset, zyr::kRequestGetProductString,
                                    [](zyr::ClientSharedBlock& block) { block.size = 64; });
    EXPECT_EQ(answer.status, StatusOf(kIOReturnBadArgument));
    // Matches the driver's log text literally, so rewording that message breaks this test.
    EXPECT_TRUE(KernelLog::Shared().Contains(
        "ZyrUSBDriver :: ProcessUserLevelRequest(): desc is null.. return kIOReturnBadArgument(0x2c2)"));
}

// The fault lets the first status answer through and then corrupts all later ones without limit,
// so the write can only end by the driver giving up.
TEST_F(DriverTest, AChipThatStaysBusyCannotKeepARequestPastTheCallsDeadline) {
    sim::HeadsetConfig config;
    config.mode = sim::HeadsetMode::Dfu;
    auto headset = Plug(config);
    auto connection = Open(*headset);
    ASSERT_TRUE(connection);
    // Once the block is sent, every status answer says the chip is busy writing it and asks for 5 s more.
    headset->InjectFault({.kind = sim::FaultKind::CorruptAnswer,
                          .on = sim::Operation::DfuGetStatus,
                          .skip = 1,
                          .times = -1,
                          .corrupt = [](std::vector<std::uint8_t>& answer) {
                              // Leaves answers alone that are not the six bytes of a DFU status.
                              // The poll timeout is 24 bits, low byte first: 0x88, 0x13, 0x00 is
                              // 0x001388, or 5000 ms.
                              if (answer.size() != 6) return;
                              answer[1] = 0x88;  // bwPollTimeout 5000 ms
                              answer[2] = 0x13;
                              answer[3] = 0x00;
                              answer[4] = 4;  // dfuDNBUSY
                          }});
    std::memset(connection->block->data, 0x11, zyr::DFU_XFER_SIZE);
    connection->block->size = static_cast<std::uint16_t>(zyr::DFU_XFER_SIZE);
    connection->block->block = 0;
    const platform::TimePoint began = platform::Now();
    // Runs on its own thread because the request blocks in waits on the simulated clock, which
    // this thread has to move.
    auto answer = std::async(std::launch::async, [&] { return Request(*connection, zyr::kRequestDFUWrite); });
    // Time moves only to the driver's own poll waits, so a slow machine cannot carry the clock past
    // the deadline while the driver is busy between them.
    while (answer.wait_for(std::chrono::microseconds(100)) != std::future_status::ready) {
        const auto next = Clock().NextWaiterDeadline();
        // Jumps only to a waiter that lies ahead by at most 5 s, the length of one poll wait. A
        // more distant deadline is not jumped to directly; the clock reaches it in poll-sized
        // steps, as it would with a real busy chip.
        if (next && *next > platform::Now() && *next - platform::Now() <= std::chrono::seconds(5))
            Clock().Advance(*next - platform::Now());
    }
    EXPECT_EQ(answer.get().status, StatusOf(kIOReturnError));
    // What the user side waits for an answer before it gives up is longer still.
    EXPECT_LE(platform::Now() - began, platform::kernel::kLongestUserCall + std::chrono::seconds(10));
    Close(*connection);
}

TEST_F(UserClientTest, ConnectionToAHeadsetThatLeftAnswersNotAttached) {
    auto connection = Open(*headset_);
    ASSERT_TRUE(connection);
    // The headset goes while the connection is still open and its block still mapped.
    bus_->Unplug(headset_);
    Quiet();
    EXPECT_TRUE(Instances().empty());
    zyr::MySampleStruct out{};
    std::size_t outSize = sizeof out;
    zyr::MySampleStruct in{zyr::kRequestIsInDFUMode, 0};
    EXPECT_EQ(connection->connection->CallStructMethod(zyr::kSelectorStructIStructO, &in, sizeof in, &out,
                                                       &outSize),
              kIOReturnNotAttached);
    // The mapping stays readable after its driver went.
    EXPECT_EQ(connection->memory->Length(), 6044u);
    // Writes through the old mapping as well, which needs the memory to outlive the driver
    // instance until the client closes.
    connection->block->size = 1;
    Close(*connection);
    // Looked for after the close: a reference to the driver still held by then would keep free()
    // from running and the message out of the log.
    EXPECT_TRUE(KernelLog::Shared().Contains("ZyrUSBDriver 2.9.2.1011 :: free(): Entering.."));
}

}  // namespace
}  // namespace drivertest
