#include "platform/kernel/MemoryDescriptor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform::kernel {

std::shared_ptr<BufferMemoryDescriptor> BufferMemoryDescriptor::withCapacity(std::size_t capacity,
                                                                             IODirection direction) {
    return withOptions(direction, capacity, 1);
}

std::shared_ptr<BufferMemoryDescriptor> BufferMemoryDescriptor::withOptions(IOOptionBits options,
                                                                            std::size_t capacity,
                                                                            std::size_t alignment) {
    if (capacity == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    std::shared_ptr<BufferMemoryDescriptor> memory(new (std::nothrow) BufferMemoryDescriptor());
    if (!memory) return nullptr;
    memory->capacity_ = capacity;
    memory->length_ = capacity;
    memory->direction_ = static_cast<IODirection>(options & kIODirectionInOut);

    if (options & kIOMemoryKernelUserShared) {
        // A memory file, so that the pages can later be handed to the application's process. It is
        // sealed at its size: a user who shrank it would make the driver's next read of its pages fault.
        const int fd = memfd_create("ZyrUSBDriver shared memory", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd >= 0 && ftruncate(fd, static_cast<off_t>(capacity)) == 0 &&
            fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
            void* pages = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (pages != MAP_FAILED) {
                memory->bytes_ = static_cast<std::uint8_t*>(pages);
                memory->fd_ = fd;
                memory->mapped_ = true;
                return memory;
            }
        }
        if (fd >= 0) close(fd);
        // Without memory files (a sandbox) the block still serves clients in this process.
    }
    const std::size_t align = std::max<std::size_t>(alignment, alignof(std::max_align_t));
    const std::size_t rounded = (capacity + align - 1) / align * align;
    void* bytes = std::aligned_alloc(align, rounded);
    if (!bytes) return nullptr;
    std::memset(bytes, 0, rounded);
    memory->bytes_ = static_cast<std::uint8_t*>(bytes);
    return memory;
}

BufferMemoryDescriptor::~BufferMemoryDescriptor() {
    if (mapped_) {
        munmap(bytes_, capacity_);
        close(fd_);
    } else {
        std::free(bytes_);
    }
}

void BufferMemoryDescriptor::setLength(std::size_t length) { length_ = std::min(length, capacity_); }

}  // namespace platform::kernel
