#pragma once

#include <cstddef>

namespace realusb {

// Image sizes at the edges of the 1023-byte block: none, one byte, a block less one, a block, a block
// and one, two blocks less one, two blocks, two blocks and one, and 1 MiB.
inline constexpr std::size_t kImageSizes[] = {0, 1, 1022, 1023, 1024, 2045, 2046, 2047, 1024 * 1024};

}  // namespace realusb
