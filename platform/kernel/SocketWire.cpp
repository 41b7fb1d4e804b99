#include "platform/kernel/SocketWire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform::kernel::wire {

namespace {

enum class PropertyKind : std::uint8_t { Boolean = 1, Number = 2, Text = 3, Bytes = 4 };

bool WriteAll(int socket, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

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

// The 4-byte header as a message with room for one passed descriptor.
struct HeaderMessage {
    explicit HeaderMessage(std::uint8_t (&header)[4]) : part{header, sizeof header} {
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    HeaderMessage(const HeaderMessage&) = delete;
    HeaderMessage& operator=(const HeaderMessage&) = delete;

    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

}  // namespace

Writer& Writer::Property(const PropertyValue& value) {
    if (const bool* flag = std::get_if<bool>(&value))
        return U8(static_cast<std::uint8_t>(PropertyKind::Boolean)).U8(*flag);
    if (const auto* number = std::get_if<std::uint64_t>(&value))
        return U8(static_cast<std::uint8_t>(PropertyKind::Number)).U64(*number);
    if (const auto* text = std::get_if<std::string>(&value))
        return U8(static_cast<std::uint8_t>(PropertyKind::Text)).Text(*text);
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
    return false;
}

bool SendMessage(int socket, const std::vector<std::uint8_t>& body, int passFd) {
    if (body.size() > kMaximumMessage) return false;
    std::uint8_t header[4];
    for (int i = 0; i < 4; ++i)
        header[i] = static_cast<std::uint8_t>(body.size() >> (8 * i));
    if (passFd < 0)
        return WriteAll(socket, header, sizeof header) && WriteAll(socket, body.data(), body.size());

    // The descriptor rides on the header's first byte.
    HeaderMessage framed(header);
    msghdr& message = framed.message;
    cmsghdr* entry = CMSG_FIRSTHDR(&message);
    entry->cmsg_level = SOL_SOCKET;
    entry->cmsg_type = SCM_RIGHTS;
    entry->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(entry), &passFd, sizeof(int));
    ssize_t n;
    do {
        n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    return WriteAll(socket, header + n, sizeof header - static_cast<std::size_t>(n)) &&
           WriteAll(socket, body.data(), body.size());
}

namespace {
bool ReceiveInto(int socket, std::vector<std::uint8_t>& body, int* receivedFd);
}  // namespace

bool ReceiveMessage(int socket, std::vector<std::uint8_t>& body, int* receivedFd) {
    if (receivedFd) *receivedFd = -1;
    if (ReceiveInto(socket, body, receivedFd)) return true;
    if (receivedFd && *receivedFd >= 0) {
        ::close(*receivedFd);  // a broken message keeps nothing
        *receivedFd = -1;
    }
    return false;
}

namespace {

bool ReceiveInto(int socket, std::vector<std::uint8_t>& body, int* receivedFd) {
    std::uint8_t header[4];
    HeaderMessage framed(header);
    msghdr& message = framed.message;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) continue;
        // One entry can carry several descriptors (the padding of the room for one holds a second).
        const std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(entry) + i * sizeof(int), sizeof(int));
            if (receivedFd && *receivedFd < 0) {
                *receivedFd = fd;
            } else {
                ::close(fd);  // an unasked-for descriptor is not kept
            }
        }
    }
    // Descriptors that found no room were dropped on the way: this is not the message that was sent.
    if (message.msg_flags & MSG_CTRUNC) return false;
    if (!ReadAll(socket, header + n, sizeof header - static_cast<std::size_t>(n))) return false;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size |= static_cast<std::uint32_t>(header[i]) << (8 * i);
    if (size > kMaximumMessage) return false;
    body.resize(size);
    return ReadAll(socket, body.data(), size);
}

}  // namespace

}  // namespace platform::kernel::wire
