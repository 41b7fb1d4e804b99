/*
 * Checks the kernel-style log and the memory buffers that driver code works with. The log tests
 * send pieces of text through IOLog and look at what comes out of its three outputs: the lines
 * kept in memory, a file and standard error. They share one process-wide log, so the fixture
 * empties it before a test and puts its file and capacity back afterwards. The buffer tests need
 * no fixture and check sizes, zeroing, alignment and sharing through a memory file.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/kernel/KernelLog.h"
#include "platform/kernel/MemoryDescriptor.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::kernel;

class KernelLogTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        KernelLog::Shared().Clear();
    }
    void TearDown() override {
        KernelLog::Shared().CloseFile();
        // The log outlives the test, so a capacity of 3 or 0 set by one test would make later ones
        // lose lines.
        KernelLog::Shared().SetCapacity(50000);
        CorvaneTest::TearDown();
    }
};

TEST_F(KernelLogTest, LinesBuiltInPiecesStayWholeAcrossThreads) {
    // Writes a line in three calls, of which the last alone has the line break. If the threads
    // shared one unfinished line, their pieces would mix; 0xab printed four wide gives the three
    // blanks before \"ab\" that are checked below.
    auto writer = [](char tag) {
        for (int i = 0; i < 200; ++i) {
            IOLog("%c line %d:", tag, i);
            IOLog(" %4x", 0xab);
            IOLog("\n");
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    const auto lines = KernelLog::Shared().Lines();
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& line : lines)
        ASSERT_TRUE(line.ends_with(":   ab")) << line;
    EXPECT_EQ(KernelLog::Shared().Count("a line"), 200u);
    EXPECT_TRUE(KernelLog::Shared().Contains("b line 199:   ab"));
}

TEST_F(KernelLogTest, KeepsTheNewestLinesAndCopiesThemToAFile) {
    KernelLog::Shared().SetCapacity(3);
    const std::string path = Root() + "/kernel.log";
    ASSERT_TRUE(KernelLog::Shared().OpenFile(path));
    for (int i = 0; i < 5; ++i)
        IOLog("ZyrUSBDriver :: test(): %d\n", i);
    EXPECT_EQ(KernelLog::Shared().Lines(),
              (std::vector<std::string>{"ZyrUSBDriver :: test(): 2", "ZyrUSBDriver :: test(): 3",
                                        "ZyrUSBDriver :: test(): 4"}));
    KernelLog::Shared().CloseFile();
    std::ifstream file(path);
    std::string line;
    int count = 0;
    while (std::getline(file, line)) {
        // Only the end is compared, as the file puts text of its own before the message.
        EXPECT_TRUE(line.ends_with("  ZyrUSBDriver :: test(): " + std::to_string(count))) << line;
        ++count;
    }
    EXPECT_EQ(count, 5);
}

// %n shows whether a call's text was formatted at all. A line that nothing takes is not; a line
// that is under way is finished at the level it began with, whatever the level of its last piece.
TEST_F(KernelLogTest, OnlyLinesSomeOutputTakesAreFormatted) {
    auto& log = KernelLog::Shared();
    // With no room in memory and neither file nor echo on, a line has no taker, so %n leaves
    // `formatted` at -1.
    log.SetCapacity(0);
    int formatted = -1;
    IOLog("ZyrUSBDriver :: trace()%n\n", &formatted);
    EXPECT_EQ(formatted, -1) << "nothing takes the trace";

    const std::string path = Root() + "/kernel.log";
    ASSERT_TRUE(log.OpenFile(path));
    IOLog("ZyrUSBDriver :: trace()%n\n", &formatted);
    // The text before %n is 23 characters long: 12 for the name, 4 for the separator and 7 for the
    // call.
    EXPECT_EQ(formatted, 23) << "the file takes every line";
    log.CloseFile();

    testing::internal::CaptureStderr();
    log.SetEchoToStandardError(true, LogLevel::Error);
    formatted = -1;
    IOLog("ZyrUSBDriver :: trace()%n\n", &formatted);
    EXPECT_EQ(formatted, -1) << "standard error takes errors alone";
    IOLogAt(LogLevel::Error, "ZyrUSBDriver: an error ");
    // IOLog alone is below the echo's level, as the trace above showed, but this piece continues
    // an error line. It is therefore formatted, and %n counts the 11 characters of this call, not
    // of the whole line.
    IOLog("and its end%n\n", &formatted);
    log.SetEchoToStandardError(false);
    const std::string echoed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(formatted, 11) << "the end of a line under way";
    EXPECT_NE(echoed.find("  ZyrUSBDriver: an error and its end\n"), std::string::npos) << echoed;
    EXPECT_EQ(echoed.find("trace"), std::string::npos) << echoed;
    EXPECT_TRUE(log.Lines().empty());
}

TEST(BufferMemoryDescriptor, SharedMemoryCanBeMappedAgainFromItsFile) {
    auto memory = BufferMemoryDescriptor::withOptions(kIOMemoryKernelUserShared | kIODirectionInOut, 6044, 1);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->getLength(), 6044u);
    const auto* bytes = static_cast<const std::uint8_t*>(memory->getBytesNoCopy());
    EXPECT_TRUE(std::all_of(bytes, bytes + 6044, [](std::uint8_t b) { return b == 0; }));
    ASSERT_GE(memory->SharedMemoryFd(), 0);

    // What another process would do with the memory file: its mapping shares the bytes.
    void* other = mmap(nullptr, 6044, PROT_READ | PROT_WRITE, MAP_SHARED, memory->SharedMemoryFd(), 0);
    ASSERT_NE(other, MAP_FAILED);
    // Writes the last byte, so the whole length has to be shared, although 6044 is not a multiple
    // of the page size.
    static_cast<std::uint8_t*>(other)[6043] = 0x42;
    EXPECT_EQ(bytes[6043], 0x42);
    munmap(other, 6044);
}

TEST(BufferMemoryDescriptor, PlainBuffersAreZeroedAndKeepTheirCapacity) {
    auto memory = BufferMemoryDescriptor::withCapacity(128, kIODirectionIn);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->SharedMemoryFd(), -1);
    EXPECT_EQ(memory->getDirection(), kIODirectionIn);
    // A length beyond the capacity is cut to it: 200 becomes 128. A shorter one is taken as it is.
    memory->setLength(200);
    EXPECT_EQ(memory->getLength(), 128u);
    memory->setLength(64);
    EXPECT_EQ(memory->getLength(), 64u);
    auto aligned = BufferMemoryDescriptor::withOptions(kIODirectionOut, 100, 4096);
    ASSERT_TRUE(aligned);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned->getBytesNoCopy()) % 4096, 0u);
    EXPECT_FALSE(BufferMemoryDescriptor::withCapacity(0, kIODirectionIn));
}

}  // namespace
