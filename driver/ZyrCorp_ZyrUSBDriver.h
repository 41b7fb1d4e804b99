#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/DeviceRecord.h"
#include "platform/kernel/MemoryDescriptor.h"
#include "platform/kernel/Service.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"

namespace zyr {

inline constexpr const char* kDriverVersion = CORVANE_DRIVER_VERSION;
inline constexpr const char* kBundleIdentifier = "com.zyrcorp.ZyrUSBDriver";
inline constexpr const char* kBundleVersion = "1.0.0d1";

// The driver's "Entering.." line of an operation.
void LogEntering(const char* operation);

// The driver of one headset: attached to its USB device, it finds the DFU and HCI interfaces and the
// HCI pipes, and carries out the requests of one user client at a time: the DFU steps, PS-key reads
// over BCCMD and the forwarding of prepared HCI commands.
class ZyrCorp_ZyrUSBDriver : public platform::kernel::Service {
  public:
    ZyrCorp_ZyrUSBDriver();
    ~ZyrCorp_ZyrUSBDriver() override;

    bool init(const platform::kernel::PropertyTable* properties) override;
    void free() override;
    platform::kernel::Service* probe(platform::kernel::Service* provider, std::int32_t* score) override;
    bool start(platform::kernel::Service* provider) override;
    void stop(platform::kernel::Service* provider) override;

    // The operations the user client forwards to.
    virtual platform::kernel::IOReturn ScalarIStructI(int inNumber, MySampleStruct* inStruct,
                                                      std::uint32_t inStructSize);
    virtual platform::kernel::IOReturn ScalarIStructO(int inNumber1, int inNumber2, MySampleStruct* outStruct,
                                                      std::uint32_t* outStructSize);
    virtual platform::kernel::IOReturn ScalarIScalarO(int inNumber1, int inNumber2, int* outNumber);
    virtual platform::kernel::IOReturn StructIStructO(MySampleStruct* inStruct, MySampleStruct* outStruct,
                                                      std::uint32_t inStructSize,
                                                      std::uint32_t* outStructSize);
    virtual std::shared_ptr<platform::kernel::BufferMemoryDescriptor> GetClientSharedMemoryPointer();

    platform::kernel::IOReturn ProcessUserLevelRequest(MySampleStruct* inStruct, MySampleStruct* outStruct,
                                                       std::uint32_t inStructSize,
                                                       std::uint32_t* outStructSize);

    // Attachment.
    bool FindPipe(std::uint8_t slot, std::uint8_t interfaceSelector, std::uint8_t type,
                  std::uint8_t direction);

    // USB DFU 1.1, one function per class request, and the state logic above them.
    platform::kernel::IOReturn SendRequestDevice(std::uint8_t bmRequestType, std::uint8_t bRequest,
                                                 std::uint16_t wValue, std::uint16_t wIndex,
                                                 std::uint16_t wLength, void* data, std::uint32_t reserved,
                                                 bool log, std::uint32_t* bytesTransferred = nullptr);
    platform::kernel::IOReturn DetachDevice();
    platform::kernel::IOReturn GetDeviceStatus();
    platform::kernel::IOReturn DFUClear();
    platform::kernel::IOReturn DFUAbort();
    platform::kernel::IOReturn SendDownloadChunk(const std::uint8_t* data, std::uint16_t size,
                                                 std::uint16_t block);
    platform::kernel::IOReturn GoDFUIdle();
    platform::kernel::IOReturn SwitchDeviceToDFU();
    platform::kernel::IOReturn DFUDownload(const std::uint8_t* data, std::uint16_t size, std::uint16_t block);

    // PS keys over BCCMD.
    bool PreparePipesForReading();
    int GetPSSize(std::uint16_t psKey);
    bool ReadPSKey(std::uint16_t psKey, std::uint16_t count, std::uint16_t* words, std::uint16_t* wordsRead);

    // The record, for tests of attachment.
    const DeviceRecord* Record() const { return device.get(); }

  protected:
    // Every client that opens the driver gets a block of its own; the close drops it.
    bool handleOpen(platform::kernel::Service* forClient, platform::kernel::IOOptionBits options,
                    void* arg) override;
    void handleClose(platform::kernel::Service* forClient, platform::kernel::IOOptionBits options) override;

  private:
    // One function per request code.
    platform::kernel::IOReturn RequestStartReconfiguring();
    // The DFU interface, checked and held for the request.
    platform::kernel::IOReturn SeizeDfuInterface();
    platform::kernel::IOReturn RequestDFUWrite(bool* failCall);
    platform::kernel::IOReturn RequestStartVerifying();
    platform::kernel::IOReturn RequestIsEntryPathEquals();
    platform::kernel::IOReturn RequestIsInDFUMode();
    platform::kernel::IOReturn RequestPSRead();
    platform::kernel::IOReturn RequestForwardHciCommand(std::uint16_t request);
    platform::kernel::IOReturn RequestGetProductString();
    platform::kernel::IOReturn RequestGetDFUStatus();

    // The request's copy of the client's block in, and the fields the request answers in back out.
    void TakeClientBlock(platform::kernel::BufferMemoryDescriptor& block);
    void ReturnAnswer(std::uint16_t request, platform::kernel::IOReturn rc,
                      platform::kernel::BufferMemoryDescriptor& block) const;

    platform::kernel::IOReturn ReadPSKeyIntoBlock(std::uint32_t psKey);
    platform::kernel::IOReturn AwaitBlockWritten(std::uint16_t block);
    // After a status request whose answer went astray: sleeps the longest wait the driver honours
    // (`longestMs`), as the chip may have asked for that in the answer.
    void AwaitLostAnswer(std::uint16_t block, std::uint32_t longestMs);
    platform::kernel::IOReturn DFUManifest(std::uint16_t block);
    // Brings the chip to dfuIDLE before the first block of an image.
    platform::kernel::IOReturn ReadyForNewImage();
    // The chip's last bwPollTimeout, at most `cap`.
    std::uint32_t PollTimeoutMilliseconds(std::uint32_t cap) const;
    // Sleeps until that time-out of the last status answer has passed.
    void WaitPollTimeout(std::uint32_t cap);
    // Opens (claims) `interface` for this driver unless it is open already.
    bool HoldInterface(platform::kernel::UsbHostInterface* interface);
    // Closes the interfaces, which hands them back to their kernel drivers.
    void ReleaseInterfaces();
    platform::kernel::IOReturn SendHciCommand(std::uint8_t* command, std::uint16_t length);
    bool SendBccmdMessage(const std::vector<std::uint8_t>& message);
    std::optional<std::vector<std::uint8_t>> ReadHciEvent();
    std::optional<std::vector<std::uint8_t>> ReadBccmdMessage();
    platform::kernel::IOReturn AwaitSetAnswer(const std::uint8_t* command, std::uint16_t size);
    platform::kernel::IOReturn DrainEvents();

    std::unique_ptr<DeviceRecord> device;
    mutable std::mutex clientSharedMutex_;  // device->fClientShared, which opens and closes change
};

}  // namespace zyr
