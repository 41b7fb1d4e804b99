#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/Properties.h"

// The messages between the user side and the driver host: a 32-bit length, then the body. Numbers
// are little-endian; texts and byte strings carry their 32-bit length first. Every read is bounded.
namespace platform::kernel::wire {

enum class Op : std::uint8_t {
    GetMatchingServices = 1,
    GetPath = 2,
    GetProperty = 3,
    Open = 4,
    CallMethod = 5,
    MapMemory = 6,
    Close = 7,
    // A port held for an update: its location id and the application's token. The answer is a result
    // code; with success the connection stays, and the hold with it, as long as the client keeps it and
    // is heard from (the same message again, within the host's idle time-out).
    Hold = 8,
};

// Each application sends a random token of this size with every open and hold (after what the message
// held before: a host that does not know it reads past it). Its requests pass its own holds.
inline constexpr std::size_t kApplicationTokenSize = 16;

// Nothing that crosses the socket is larger: the shared block is mapped, never copied.
inline constexpr std::size_t kMaximumMessage = 1u << 20;
// Why a host turned an allowed client away, sent instead of the first answer as two bytes: 0xFF and
// the reason. No answer is two bytes that begin so (the short ones begin with 0 or 1), and a host that
// does not let the client in at all sends an empty message instead.
enum class TurnedAway : std::uint8_t {
    Busy = 1,             // every place is held by a client at work or by one with a driver open
    TooManySessions = 2,  // the user's other clients hold every place one user may have
};
std::vector<std::uint8_t> TurnedAwayMessage(TurnedAway why);
std::optional<TurnedAway> TurnedAwayReason(const std::vector<std::uint8_t>& message);

// A method's structure output travels inside its answer up to this size, as the platform passes
// structures in band; the driver's records are 4 bytes.
inline constexpr std::size_t kMaximumStructureOutput = 4096;

// A method call's output count or size when the caller takes no such output.
inline constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

using Deadline = std::chrono::steady_clock::time_point;

class Writer {
  public:
    Writer& U8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    Writer& U32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Writer& U64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Writer& Bytes(const void* data, std::size_t size) {
        U32(static_cast<std::uint32_t>(size));
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        return *this;
    }
    Writer& Text(std::string_view text) { return Bytes(text.data(), text.size()); }
    Writer& Property(const PropertyValue& value);
    const std::vector<std::uint8_t>& Data() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

class Reader {
  public:
    explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    bool U8(std::uint8_t& v) {
        if (!Has(1)) return false;
        v = bytes_[at_++];
        return true;
    }
    bool U32(std::uint32_t& v) {
        if (!Has(4)) return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(bytes_[at_++]) << (8 * i);
        return true;
    }
    bool U64(std::uint64_t& v) {
        if (!Has(8)) return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(bytes_[at_++]) << (8 * i);
        return true;
    }
    bool Bytes(std::vector<std::uint8_t>& out) {
        std::uint32_t size = 0;
        if (!U32(size) || !Has(size)) return false;
        out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
        at_ += size;
        return true;
    }
    bool Text(std::string& out) {
        std::vector<std::uint8_t> raw;
        if (!Bytes(raw)) return false;
        out.assign(raw.begin(), raw.end());
        return true;
    }
    bool Property(PropertyValue& value);

  private:
    bool Has(std::size_t n) const { return n <= bytes_.size() - at_; }
    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
};

// Waits until something arrives on `socket` (or it is closed); false when `timeout` passed first.
// A read blocked on the socket itself would also wake each time the peer takes a message off it (the
// room freed is reported on the same queue); waiting here wakes for input alone.
bool WaitForInput(int socket, std::chrono::milliseconds timeout);

// Whole messages over a stream socket; an optional file descriptor travels with a message.
bool SendMessage(int socket, const std::vector<std::uint8_t>& body, int passFd = -1);
// The same, given up when the whole message has not left by `deadline`: however the reader takes
// it in, bit by bit or not at all, the sender is free again by then.
bool SendMessageBy(int socket, const std::vector<std::uint8_t>& body, Deadline deadline, int passFd = -1);
// False on a closed, broken or oversized stream. `receivedFd` takes a passed descriptor (or -1).
// Reads exactly one message, never a byte of the next.
bool ReceiveMessage(int socket, std::vector<std::uint8_t>& body, int* receivedFd = nullptr);

// The messages of one connection, read as they come: a read takes whatever has arrived, so that a
// message costs one read, and what follows it waits here for the next call. A descriptor passed
// with a read belongs to the message that read completes. The buffer grows with the bytes that
// arrive, never with the size a header announces, and shrinks back once a big message has passed.
class MessageReader {
  public:
    explicit MessageReader(int socket) : socket_(socket) {}
    // As ReceiveMessage.
    bool Receive(std::vector<std::uint8_t>& body, int* receivedFd = nullptr);
    // Whether bytes of a message that has not been asked for yet are here.
    bool Pending() const { return end_ > begin_; }
    // The bytes the reader holds on to.
    std::size_t Reserved() const { return buffer_.capacity(); }

  private:
    static constexpr std::size_t kReadSize = 16 * 1024;

    bool ReceiveInto(std::vector<std::uint8_t>& body, int* receivedFd);
    bool Read(int* receivedFd);

    int socket_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace platform::kernel::wire
