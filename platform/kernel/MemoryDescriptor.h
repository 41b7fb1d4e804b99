#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/kernel/IOReturn.h"

namespace platform::kernel {

enum IODirection : IOOptionBits {
    kIODirectionNone = 0,
    kIODirectionIn = 1,   // device to memory
    kIODirectionOut = 2,  // memory to device
    kIODirectionInOut = 3,
};

// Memory the kernel side shares with a user client; backed by a memory file so that a transport
// can hand the same pages to another process. The file is sealed at its size (it can neither shrink
// nor grow, and the seals cannot be taken off), so a user holding it cannot make the kernel side's
// pages vanish under it.
inline constexpr IOOptionBits kIOMemoryKernelUserShared = 0x00000200;

// A run of memory that USB transfers and user clients use (IOMemoryDescriptor).
class MemoryDescriptor {
  public:
    virtual ~MemoryDescriptor() = default;
    virtual void* getBytesNoCopy() = 0;
    virtual std::size_t getLength() const = 0;
    virtual IODirection getDirection() const = 0;
};

// Memory the kit allocates and owns (IOBufferMemoryDescriptor). Whoever holds a reference keeps it
// alive, so a user's mapping outlives the driver that made it.
class BufferMemoryDescriptor final : public MemoryDescriptor {
  public:
    static std::shared_ptr<BufferMemoryDescriptor> withCapacity(std::size_t capacity, IODirection direction);
    // `options` may hold a direction and kIOMemoryKernelUserShared; the memory starts zeroed.
    static std::shared_ptr<BufferMemoryDescriptor> withOptions(IOOptionBits options, std::size_t capacity,
                                                               std::size_t alignment = 1);

    ~BufferMemoryDescriptor() override;
    BufferMemoryDescriptor(const BufferMemoryDescriptor&) = delete;
    BufferMemoryDescriptor& operator=(const BufferMemoryDescriptor&) = delete;

    void* getBytesNoCopy() override { return bytes_; }
    std::size_t getLength() const override { return length_; }
    IODirection getDirection() const override { return direction_; }
    std::size_t getCapacity() const { return capacity_; }
    // The length in use, at most the capacity.
    void setLength(std::size_t length);

    // The sealed memory file behind kernel-user shared memory (-1 otherwise); the descriptor keeps it.
    int SharedMemoryFd() const { return fd_; }

  private:
    BufferMemoryDescriptor() = default;

    std::uint8_t* bytes_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
    IODirection direction_ = kIODirectionNone;
    int fd_ = -1;
    bool mapped_ = false;
};

}  // namespace platform::kernel
