/*
 * Carries messages over a stream socket, each as a four-byte length followed by its body, and
 * turns property values into bytes and back. Both senders go through Send, which may attach one
 * file descriptor to a message's first byte. ReceiveMessage takes exactly one message and leaves
 * what follows in the socket, while MessageReader reads ahead into a buffer, so a socket served by
 * a MessageReader must be read through it alone. A send or receive that fails midway leaves the
 * stream between message boundaries, so the connection cannot be used further.
 */
#include "platform/kernel/SocketWire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace platform::kernel::wire {

namespace {

// These numbers travel on the wire, so both ends must agree on them; a new kind needs a branch in
// Writer::Property and in Reader::Property.
enum class PropertyKind : std::uint8_t { Boolean = 1, Number = 2, Text = 3, Bytes = 4 };

// A stream may deliver fewer bytes than asked for, hence the loop. A closed peer or the socket's
// receive time-out counts as failure; a size of 0 succeeds without touching the socket.
bool ReadAll(int socket, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(socket, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> TurnedAwayMessage(TurnedAway why) { return {0xFF, static_cast<std::uint8_t>(why)}; }

// Only a body of exactly two bytes starting with 0xFF counts, so no ordinary answer may take that
// form. A reason not listed below gives none, and Exchange then passes the message on as an
// ordinary answer.
std::optional<TurnedAway> TurnedAwayReason(const std::vector<std::uint8_t>& message) {
    if (message.size() != 2 || message[0] != 0xFF) return std::nullopt;
    switch (static_cast<TurnedAway>(message[1])) {
        case TurnedAway::Busy:
        case TurnedAway::TooManySessions:
            return static_cast<TurnedAway>(message[1]);
    }
    return std::nullopt;
}

Writer& Writer::Property(const PropertyValue& value) {
    if (const bool* flag = std::get_if<bool>(&value))
        return U8(static_cast<std::uint8_t>(PropertyKind::Boolean)).U8(*flag);
    if (const auto* number = std::get_if<std::uint64_t>(&value))
        return U8(static_cast<std::uint8_t>(PropertyKind::Number)).U64(*number);
    if (const auto* text = std::get_if<std::string>(&value))
        return U8(static_cast<std::uint8_t>(PropertyKind::Text)).Text(*text);
    // Throws if the variant holds a type that has no branch above.
    const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
    return U8(static_cast<std::uint8_t>(PropertyKind::Bytes)).Bytes(bytes.data(), bytes.size());
}

bool Reader::Property(PropertyValue& value) {
    std::uint8_t kind = 0;
    if (!U8(kind)) return false;
    switch (static_cast<PropertyKind>(kind)) {
        case PropertyKind::Boolean: {
            std::uint8_t flag = 0;
            if (!U8(flag)) return false;
            value = flag != 0;
            return true;
        }
        case PropertyKind::Number: {
            std::uint64_t number = 0;
            if (!U64(number)) return false;
            value = number;
            return true;
        }
        case PropertyKind::Text: {
            std::string text;
            if (!Text(text)) return false;
            value = std::move(text);
            return true;
        }
        case PropertyKind::Bytes: {
            std::vector<std::uint8_t> bytes;
            if (!Bytes(bytes)) return false;
            value = std::move(bytes);
            return true;
        }
    }
    // The length of an unknown kind cannot be told, so nothing after it could be read either.
    return false;
}

bool WaitForInput(int socket, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Taken anew from the fixed deadline on each round, so signals that interrupt poll do not
        // lengthen the wait. A time-out of zero still looks once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{socket, POLLIN, 0};
        const int ready =
            ::poll(&waiting, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30)));
        // A hang-up or an error also counts as ready; the read that follows finds out which it is.
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

namespace {

// Waits until `socket` takes more bytes; false once `deadline` passed (errno ETIMEDOUT) or the
// socket broke.
bool WaitForRoom(int socket, Deadline deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd waiting{socket, POLLOUT, 0};
        // The milliseconds were rounded down, so one is added: with 2.7 ms left, poll waits 3
        // rather than waking early. The upper bound keeps the value within an int, and the loop
        // goes round again for longer waits.
        const int ready =
            ::poll(&waiting, 1, static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 1 << 30)));
        if (ready > 0) return (waiting.revents & POLLOUT) != 0;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// One send of what is left of a message; the descriptor rides on the first byte that leaves.
ssize_t SendPart(int socket, const iovec* parts, std::size_t count, int passFd, bool wait) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passFd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* entry = CMSG_FIRSTHDR(&message);
        entry->cmsg_level = SOL_SOCKET;
        entry->cmsg_type = SCM_RIGHTS;
        entry->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(entry), &passFd, sizeof(int));
    }
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and could end the
        // process.
        n = ::sendmsg(socket, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    return n;
}

bool Send(int socket, const std::vector<std::uint8_t>& body, int passFd,
          const std::optional<Deadline>& deadline) {
    // Refused before any byte leaves, so the stream is still in step, unlike after a failure
    // further down.
    if (body.size() > kMaximumMessage) return false;
    std::uint8_t header[4];
    for (int i = 0; i < 4; ++i)
        header[i] = static_cast<std::uint8_t>(body.size() >> (8 * i));
    // Header and body in as few calls as the socket allows.
    std::size_t sent = 0;
    // An empty body still sends its header; Exchange reads such a message as a refusal.
    const std::size_t total = sizeof header + body.size();
    while (sent < total) {
        iovec parts[2];
        std::size_t count = 0;
        // With a body of 10 bytes and 3 sent, this gives the last header byte and the whole body;
        // with 6 sent, the header is left out and the body goes on from byte 2.
        if (sent < sizeof header) parts[count++] = {header + sent, sizeof header - sent};
        const std::size_t bodySent = sent > sizeof header ? sent - sizeof header : 0;
        if (bodySent < body.size())
            parts[count++] = {const_cast<std::uint8_t*>(body.data()) + bodySent, body.size() - bodySent};
        // The descriptor goes along only until a first byte has left; later it would reach the
        // peer a second time.
        const ssize_t n = SendPart(socket, parts, count, sent == 0 ? passFd : -1, !deadline);
        if (n < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitForRoom(socket, *deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Blocks as long as the socket's own send time-out lets each call wait. The descriptor stays the
// caller's to close.
bool SendMessage(int socket, const std::vector<std::uint8_t>& body, int passFd) {
    return Send(socket, body, passFd, std::nullopt);
}

// The deadline covers the whole message, so a peer that drains it slowly cannot stretch the wait.
bool SendMessageBy(int socket, const std::vector<std::uint8_t>& body, Deadline deadline, int passFd) {
    return Send(socket, body, passFd, deadline);
}

namespace {

// Keeps the first descriptor a read brought when one is wanted and closes every other. False when
// some were dropped on the way for want of room: that is not the message that was sent.
bool TakeDescriptors(msghdr& message, int* receivedFd) {
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) continue;
        // One entry can carry several descriptors (the padding of the room for one holds a second).
        const std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(entry) + i * sizeof(int), sizeof(int));
            // A negative value means none kept yet, which is why both receivers set it to -1
            // before their first read.
            if (receivedFd && *receivedFd < 0) {
                *receivedFd = fd;
            } else {
                ::close(fd);  // an unasked-for descriptor is not kept
            }
        }
    }
    return (message.msg_flags & MSG_CTRUNC) == 0;
}

// One read into `data`, with room for a passed descriptor: the number of bytes, 0 at the end.
ssize_t ReadWithDescriptor(int socket, std::uint8_t* data, std::size_t size, int* receivedFd) {
    iovec part{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // The close-on-exec flag is set as the descriptor arrives, leaving no moment in which a
        // child process could inherit it.
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n > 0 && !TakeDescriptors(message, receivedFd)) return -1;
    return n;
}

// Lowest byte first, as Send writes it: 2C 01 00 00 gives 0x2C + 0x100 = 300.
std::uint32_t SizeIn(const std::uint8_t* header) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size |= static_cast<std::uint32_t>(header[i]) << (8 * i);
    return size;
}

bool ReceiveInto(int socket, std::vector<std::uint8_t>& body, int* receivedFd) {
    std::uint8_t header[4];
    // Asks for the header only, so no byte of a later message is taken. The descriptor comes with
    // the first byte, so the remaining reads need no room for one.
    const ssize_t n = ReadWithDescriptor(socket, header, sizeof header, receivedFd);
    if (n <= 0 || !ReadAll(socket, header + n, sizeof header - static_cast<std::size_t>(n))) return false;
    const std::uint32_t size = SizeIn(header);
    if (size > kMaximumMessage) return false;
    body.resize(size);
    return ReadAll(socket, body.data(), size);
}

// A broken message keeps nothing.
void Drop(int* receivedFd) {
    if (receivedFd && *receivedFd >= 0) {
        ::close(*receivedFd);
        *receivedFd = -1;
    }
}

}  // namespace

// On success the caller owns the descriptor, which is still -1 if none came; on failure the body
// may be partly filled.
bool ReceiveMessage(int socket, std::vector<std::uint8_t>& body, int* receivedFd) {
    if (receivedFd) *receivedFd = -1;
    if (ReceiveInto(socket, body, receivedFd)) return true;
    Drop(receivedFd);
    return false;
}

// A descriptor goes to the call whose read brought it, and a message already buffered is returned
// without a read. One request and one answer at a time keep message and descriptor together.
bool MessageReader::Receive(std::vector<std::uint8_t>& body, int* receivedFd) {
    if (receivedFd) *receivedFd = -1;
    if (ReceiveInto(body, receivedFd)) return true;
    Drop(receivedFd);
    return false;
}

bool MessageReader::ReceiveInto(std::vector<std::uint8_t>& body, int* receivedFd) {
    while (end_ - begin_ < 4)
        if (!Read(receivedFd)) return false;
    const std::size_t size = SizeIn(buffer_.data() + begin_);
    if (size > kMaximumMessage) return false;
    while (end_ - begin_ < 4 + size)
        if (!Read(receivedFd)) return false;
    // Taken only after the last Read, which may move the bytes or reallocate the buffer.
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_ + 4);
    body.assign(first, first + static_cast<std::ptrdiff_t>(size));
    // Bytes beyond this message stay for the next call: with 20 buffered and a body of 10, begin_
    // becomes 14 and 6 remain, though the socket itself may have nothing left to report.
    begin_ += 4 + size;
    if (begin_ == end_) {
        // Only an empty buffer may be swapped for a small one, as the swap discards its contents.
        begin_ = end_ = 0;
        if (buffer_.capacity() > kReadSize)
            std::vector<std::uint8_t>(kReadSize).swap(buffer_);  // a big one passed
    }
    return true;
}

bool MessageReader::Read(int* receivedFd) {
    if (begin_ > 0) {  // what is left of the last read moves to the front
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        // Must come before begin_ is cleared, or end_ would count bytes that are no longer there.
        end_ -= begin_;
        begin_ = 0;
    }
    // Room for one more read: a message grows the buffer as its bytes come, whatever its header says.
    if (buffer_.size() < end_ + kReadSize) buffer_.resize(end_ + kReadSize);
    const ssize_t n = ReadWithDescriptor(socket_, buffer_.data() + end_, buffer_.size() - end_, receivedFd);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
}

}  // namespace platform::kernel::wire
