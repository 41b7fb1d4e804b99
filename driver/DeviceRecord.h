#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/kernel/MemoryDescriptor.h"
#include "platform/kernel/UsbHostDevice.h"
#include "platform/kernel/UsbHostInterface.h"
#include "platform/kernel/UsbHostPipe.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"

namespace zyr {

inline constexpr std::size_t kDevicePathSize = 500;
inline constexpr std::size_t kInputBufferSize = 128;

// What the driver keeps of the headset it serves. It belongs to the driver object for its whole
// life. An interface is opened (claimed from its kernel driver) by the first request that sends it
// something and stays so until the client that has the driver open closes it; the device is opened
// and closed again around the operations that need it.
struct DeviceRecord {
    std::shared_ptr<platform::kernel::UsbHostDevice> fpDevice;
    std::shared_ptr<platform::kernel::UsbHostInterface> fpInterface;   // DFU (run-time or DFU mode)
    std::shared_ptr<platform::kernel::UsbHostInterface> fpInterface0;  // Bluetooth HCI
    std::uint8_t dfuInterfaceNumber = 0;                               // wIndex of every DFU request
    // The device shows its DFU interface alone (protocol 2, or DFU 1.0's 0): the boot loader.
    bool dfuMode = false;

    std::unique_ptr<std::uint8_t[]> buffer;  // DFU_XFER_SIZE bytes: the block or HCI command to send

    // The last DFU_GETSTATUS answer.
    std::uint8_t status = 0;
    std::uint8_t bwPollTimeout[3] = {};
    std::uint8_t state = 0;
    std::uint8_t iString = 0;
    std::uint64_t statusAt = 0;  // when it arrived (UptimeNanoseconds): bwPollTimeout counts from there
    // The block the image this driver is downloading takes next: block 0 is that image's only when
    // its numbers wrapped; any other block 0 begins a new image.
    std::optional<std::uint16_t> nextBlock;

    std::uint16_t VID = 0;
    std::uint16_t PID = 0;

    std::unique_ptr<char[]> path;  // kDevicePathSize bytes: the device's registry path
    std::int32_t path_len = 0;

    std::shared_ptr<platform::kernel::UsbHostPipe> intInPipe;
    std::shared_ptr<platform::kernel::UsbHostPipe> bulkInPipe;
    std::shared_ptr<platform::kernel::UsbHostPipe> bulkOutPipe;

    // The DFU functional descriptor: bmAttributes, wDetachTimeOut and wTransferSize; 0 when the
    // interface has none (or a short one).
    std::uint8_t dfuAttributes = 0;
    std::uint16_t detachTimeoutMs = 0;
    std::uint16_t transferSize = 0;
    bool manifestationTolerant = false;  // bitManifestationTolerant of dfuAttributes
    // Bytes read from intInPipe and not yet taken: a read may end inside the next event.
    std::vector<std::uint8_t> hciBytes;

    std::shared_ptr<platform::kernel::BufferMemoryDescriptor> inBuffer;  // kInputBufferSize bytes

    // The block the client that has the driver open maps: a memory file of its own for every open,
    // dropped at the close, so that no client ever sees what another left in it. None while closed.
    std::shared_ptr<platform::kernel::BufferMemoryDescriptor> fClientShared;
    // The request under way reads and answers here, in the driver's own copy of that block, taken
    // when the request begins: what the client does to its mapping meanwhile cannot reach it.
    std::unique_ptr<ClientSharedBlock> shared;
};

}  // namespace zyr
