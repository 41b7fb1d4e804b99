#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/kernel/IOReturn.h"

// The user-client protocol of ZyrUSBDriver, shared by the driver and the application: the class to
// match, the method selectors, the 4-byte request record, the request codes and the 6044-byte block
// of memory type 100. The application reads and writes the block in place; the driver works on a
// copy it takes when a request begins. It is little-endian and never swapped.
namespace zyr {

static_assert(std::endian::native == std::endian::little, "the shared block is little-endian, read in place");

inline constexpr const char* kDriverClassName = "ZyrCorp_ZyrUSBDriver";
inline constexpr const char* kUserClientClassName = "ZyrCorp_SimpleUserClient";

// Connection type of IOServiceOpen and memory type of IOConnectMapMemory.
inline constexpr std::uint32_t kUserClientType = 0;
inline constexpr std::uint32_t kClientSharedMemoryType = 100;

// Method selectors of the user client (its method table has kNumberOfMethods entries; the last is empty).
enum MethodSelector : std::uint32_t {
    kSelectorOpenUserClient = 0,
    kSelectorCloseUserClient = 1,
    kSelectorScalarIStructI = 2,
    kSelectorScalarIStructO = 3,
    kSelectorScalarIScalarO = 4,
    kSelectorStructIStructO = 5,
    kNumberOfMethods = 7,
};

// Request codes carried in MySampleStruct::request; 11 and above are answered with status 0.
enum RequestCode : std::uint16_t {
    kRequestStartReconfiguring = 0,
    kRequestDFUWrite = 1,
    kRequestStartVerifying = 2,
    kRequestIsEntryPathEquals = 3,
    kRequestIsInDFUMode = 4,
    kRequestPSRead = 5,
    kRequestPSWrite = 6,
    kRequestPSClear = 7,
    kRequestWarmReset = 8,
    kRequestGetProductString = 9,
    kRequestGetDFUStatus = 10,
};

// The name a request goes by in the driver's log; nullptr for codes without one.
const char* RequestName(std::uint16_t request);

// The final request 1 (size 0) when the chip's manifestation could not be confirmed: its status answers
// stayed away or were stalled, or it never ended its manifestation. Never kIOReturnError (700), which
// says the chip is manifesting. bStatus to iString of the block then hold the chip's last status answer
// of that request (bState 0xFF: none came).
inline constexpr platform::kernel::IOReturn kManifestationNotConfirmed =
    platform::kernel::kIOReturnNotResponding;

// The request record: the code in, the same code and a status out (the low 16 bits of the
// driver's platform result code).
struct MySampleStruct {
    std::uint16_t request;
    std::int16_t status;
};
static_assert(sizeof(MySampleStruct) == 4);

inline constexpr std::size_t DFU_XFER_SIZE = 1023;
inline constexpr std::size_t kSharedDataSize = 1024;
inline constexpr std::size_t kSharedStringSize = 3002;
inline constexpr std::size_t kSharedPSDataWords = 1000;

struct ClientSharedBlock {
    std::uint8_t data[kSharedDataSize];  // a DFU block (request 1) or a prepared HCI command (6 to 8)
    std::uint16_t size;                  // bytes in data; for request 9 the capacity of string wanted
    std::uint16_t block;                 // DFU block number (request 1)
    std::uint8_t bStatus;                // answer of request 10 ...
    std::uint8_t bwPollTimeout[3];       // ... as the device sent it, least significant byte first
    std::uint8_t bState;
    std::uint8_t iString;
    char string[kSharedStringSize];            // request 3: the entry path; request 9: the product string
    std::uint32_t psKey;                       // requests 5 and 6
    std::uint16_t psData[kSharedPSDataWords];  // request 5: the words read
    std::uint16_t psCount;                     // request 5: how many
    std::uint16_t padding;
};

inline constexpr std::size_t kClientSharedBlockSize = 6044;
static_assert(sizeof(ClientSharedBlock) == kClientSharedBlockSize);
static_assert(offsetof(ClientSharedBlock, size) == 1024);
static_assert(offsetof(ClientSharedBlock, block) == 1026);
static_assert(offsetof(ClientSharedBlock, bStatus) == 1028);
static_assert(offsetof(ClientSharedBlock, bwPollTimeout) == 1029);
static_assert(offsetof(ClientSharedBlock, bState) == 1032);
static_assert(offsetof(ClientSharedBlock, iString) == 1033);
static_assert(offsetof(ClientSharedBlock, string) == 1034);
static_assert(offsetof(ClientSharedBlock, psKey) == 4036);
static_assert(offsetof(ClientSharedBlock, psData) == 4040);
static_assert(offsetof(ClientSharedBlock, psCount) == 6040);

}  // namespace zyr
