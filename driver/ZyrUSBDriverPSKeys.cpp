// PS-key reads with BCCMD over HCI, and the forwarding of HCI commands the application prepared.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/ZyrCorp_ZyrUSBDriver.h"
#include "platform/kernel/KernelLog.h"

namespace zyr {

using namespace platform::kernel;

namespace {

constexpr std::uint16_t kBccmdGetRequest = 0;
constexpr std::uint16_t kBccmdGetResponse = 1;
constexpr std::uint16_t kBccmdSetRequest = 2;
constexpr std::uint16_t kVarPsSize = 0x3006;
constexpr std::uint16_t kVarPs = 0x7003;
constexpr std::uint16_t kBccmdStatusOk = 0;
constexpr std::uint16_t kBccmdStatusNoValue = 3;
constexpr std::uint8_t kHciVendorEvent = 0xFF;
constexpr std::uint8_t kBccmdChannel = 0x02;
constexpr std::uint8_t kFragmentFirst = 0x40;
constexpr std::uint8_t kFragmentLast = 0x80;
constexpr std::size_t kMaxFragmentPayload = 254;  // what one HCI parameter-length byte can carry
constexpr std::size_t kMaxPSKeyWords = 128;       // what the application makes room for
constexpr std::uint32_t kHciAnswerTimeoutMs = 2000;
constexpr std::uint32_t kHciCommandTimeoutMs = 5000;
constexpr std::size_t kBccmdHeaderBytes = 10;  // type, length, sequence, variable, status
constexpr int kMaxEventsPerMessage = 8;
constexpr int kMaxStaleEvents = 16;

template <typename T>
T ReadOnce(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

void PutWord(std::vector<std::uint8_t>& bytes, std::size_t index, std::uint16_t value) {
    bytes[2 * index] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[2 * index + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t Word(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    return static_cast<std::uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

// A BCCMD get request: type, length in words, sequence number 1, variable, status 0, then the
// payload words.
std::vector<std::uint8_t> GetRequest(std::uint16_t variable, std::initializer_list<std::uint16_t> payload,
                                     std::size_t zeroWords) {
    const std::size_t words = 5 + payload.size() + zeroWords;
    std::vector<std::uint8_t> message(2 * words, 0);
    PutWord(message, 0, kBccmdGetRequest);
    PutWord(message, 1, static_cast<std::uint16_t>(words));
    PutWord(message, 2, 1);
    PutWord(message, 3, variable);
    PutWord(message, 4, 0);
    std::size_t index = 5;
    for (std::uint16_t word : payload)
        PutWord(message, index++, word);
    return message;
}

constexpr std::uint16_t kVarPsClear = 0x500C;
constexpr std::uint16_t kVarWarmReset = 0x4002;
constexpr std::size_t kBccmdMinimumBytes = 18;   // the header and four words, whatever the variable
constexpr std::size_t kPsWriteHeaderBytes = 16;  // the header, then key, length and stores
constexpr std::size_t kMaxForwardedWords = (kMaxFragmentPayload - kPsWriteHeaderBytes) / 2;

// Why `command` is not the one HCI command request `request` forwards, as the application builds it:
// the vendor command 0xFC00 carrying one whole BCCMD set request (PS write, PS clear or warm reset),
// every length agreeing with the others; none when it is.
std::optional<std::string> NotTheApplicationsCommand(std::uint16_t request, const std::uint8_t* command,
                                                     std::size_t size) {
    if (size < 4 + kBccmdMinimumBytes) return "shorter than a BCCMD command";
    if (command[0] != 0x00 || command[1] != 0xFC) return "not the HCI vendor command 0xFC00";
    if (command[2] != size - 3) return "its parameter length is not its length";
    if (command[3] != (kFragmentFirst | kFragmentLast | kBccmdChannel)) return "not one whole BCCMD message";
    const std::vector<std::uint8_t> message(command + 4, command + size);
    if (message.size() % 2 != 0 || Word(message, 1) != message.size() / 2)
        return "its BCCMD length is not its length";
    if (Word(message, 0) != kBccmdSetRequest) return "not a BCCMD set request";
    if (Word(message, 4) != kBccmdStatusOk) return "its status is not 0";
    const std::uint16_t variable = request == kRequestPSWrite   ? kVarPs
                                   : request == kRequestPSClear ? kVarPsClear
                                                                : kVarWarmReset;
    if (Word(message, 3) != variable) return "not the variable of its request";
    // What follows the fields of the command is zero, as the application leaves it.
    std::size_t fields = 0;
    if (request == kRequestPSWrite) {
        // No words (an empty key) still makes a whole minimal message.
        const std::size_t words = Word(message, 6);
        fields = kPsWriteHeaderBytes + 2 * words;
        if (words > kMaxForwardedWords || message.size() != std::max(fields, kBccmdMinimumBytes))
            return "its PS key length is not its length";
    } else {
        if (message.size() != kBccmdMinimumBytes) return "not the length of its command";
        fields = request == kRequestPSClear ? 14 : 10;  // key and stores; nothing
    }
    if (std::any_of(message.begin() + static_cast<std::ptrdiff_t>(fields), message.end(),
                    [](std::uint8_t byte) { return byte != 0; }))
        return "bytes beyond its fields";
    return std::nullopt;
}

std::string WordsText(const std::uint16_t* words, std::size_t count, const char* format) {
    std::string text;
    char word[16];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(word, sizeof word, format, words[i]);
        text += word;
    }
    return text;
}

}  // namespace

IOReturn ZyrCorp_ZyrUSBDriver::SendHciCommand(std::uint8_t* command, std::uint16_t length) {
    if (!device || !device->fpInterface0) return kIOReturnError;
    // A class request to the HCI interface, which the driver holds (wIndex 0 on this headset).
    const StandardUSB::InterfaceDescriptor* descriptor = device->fpInterface0->getInterfaceDescriptor();
    StandardUSB::DeviceRequest request{0x21, 0, 0,
                                       descriptor ? descriptor->bInterfaceNumber : std::uint8_t{0}, length};
    std::uint32_t transferred = 0;
    const IOReturn rc =
        device->fpInterface0->deviceRequest(this, request, command, transferred, kHciCommandTimeoutMs);
    if (rc != kIOReturnSuccess)
        IOLog("ZyrUSBDriver :: SendHciCommand(): Bad Request device.. Return = %4x\n", rc);
    return rc;
}

bool ZyrCorp_ZyrUSBDriver::SendBccmdMessage(const std::vector<std::uint8_t>& message) {
    if (!device || !device->buffer) return false;
    // A message longer than one HCI command goes out in fragments, marked first and last.
    std::size_t offset = 0;
    do {
        const std::size_t chunk = std::min(kMaxFragmentPayload, message.size() - offset);
        std::uint8_t descriptor = kBccmdChannel;
        if (offset == 0) descriptor |= kFragmentFirst;
        if (offset + chunk == message.size()) descriptor |= kFragmentLast;
        std::uint8_t* command = device->buffer.get();
        std::memset(command, 0, DFU_XFER_SIZE);
        command[0] = 0x00;  // opcode 0xFC00, least significant byte first
        command[1] = 0xFC;
        command[2] = static_cast<std::uint8_t>(chunk + 1);
        command[3] = descriptor;
        std::memcpy(command + 4, message.data() + offset, chunk);
        if (SendHciCommand(command, static_cast<std::uint16_t>(chunk + 4)) != kIOReturnSuccess) return false;
        offset += chunk;
    } while (offset < message.size());
    return true;
}

std::optional<std::vector<std::uint8_t>> ZyrCorp_ZyrUSBDriver::ReadHciEvent() {
    // The pipe carries a stream of events: one may take several reads of the 128-byte buffer, and a
    // read may end inside the next one. Its header says how long each is; what follows it waits for
    // the next call.
    auto& stream = device->hciBytes;
    while (stream.size() < 2 || stream.size() < 2u + stream[1]) {
        std::uint32_t got = 0;
        const IOReturn rc =
            device->intInPipe->io(device->inBuffer.get(), kInputBufferSize, got, kHciAnswerTimeoutMs);
        if (rc != kIOReturnSuccess || got == 0) {
            stream.clear();  // the rest of a broken event would be read as the start of the next
            return std::nullopt;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(device->inBuffer->getBytesNoCopy());
        stream.insert(stream.end(), bytes, bytes + got);
    }
    const std::size_t length = 2u + stream[1];
    std::vector<std::uint8_t> event(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
    return event;
}

std::optional<std::vector<std::uint8_t>> ZyrCorp_ZyrUSBDriver::ReadBccmdMessage() {
    std::vector<std::uint8_t> message;
    bool started = false;
    for (int count = 0; count < kMaxEventsPerMessage; ++count) {
        auto event = ReadHciEvent();
        if (!event) return std::nullopt;
        if (event->size() < 3 || (*event)[0] != kHciVendorEvent || ((*event)[2] & 0x3F) != kBccmdChannel)
            continue;  // not a BCCMD answer
        const std::uint8_t descriptor = (*event)[2];
        if (descriptor & kFragmentFirst) {
            message.clear();
            started = true;
        }
        if (!started) continue;
        message.insert(message.end(), event->begin() + 3, event->end());
        if (descriptor & kFragmentLast) return message;
    }
    return std::nullopt;
}

IOReturn ZyrCorp_ZyrUSBDriver::DrainEvents() {
    device->hciBytes.clear();
    for (int count = 0; count < kMaxStaleEvents; ++count) {
        std::uint32_t got = 0;
        const IOReturn rc = device->intInPipe->readPending(device->inBuffer.get(), kInputBufferSize, got);
        if (rc == kIOUSBTransactionTimeout) return kIOReturnSuccess;  // nothing left
        if (rc != kIOReturnSuccess) return rc;
    }
    return kIOReturnSuccess;
}

bool ZyrCorp_ZyrUSBDriver::PreparePipesForReading() {
    LogEntering("PreparePipesForReading");
    if (!device) {
        IOLog("ZyrUSBDriver :: PreparePipesForReading(): device is null.. return false\n");
        return false;
    }
    if (!device->intInPipe) {
        IOLog("ZyrUSBDriver :: PreparePipesForReading(): intInPipe is null.. return false\n");
        return false;
    }
    IOReturn rc = device->intInPipe->clearStall(false);
    // Answers to commands forwarded earlier (PS writes, clears) were never read; left in the pipe
    // they would be taken for the answer to the next request.
    if (rc == kIOReturnSuccess && device->inBuffer) rc = DrainEvents();
    if (rc != kIOReturnSuccess) {
        IOLog("ZyrUSBDriver :: PreparePipesForReading(): failed to start (0x%.8x\n", rc);
        return false;
    }
    IOLog("ZyrUSBDriver :: PreparePipesForReading(): successful!\n");
    return true;
}

int ZyrCorp_ZyrUSBDriver::GetPSSize(std::uint16_t psKey) {
    LogEntering("GetPSSize");
    if (!device || !device->intInPipe || !device->inBuffer) return -1;
    // 00 FC 13 C2, then type 0, length 9, sequence 1, variable 0x3006, status 0, key, size 0, stores 1, 0.
    if (!SendBccmdMessage(GetRequest(kVarPsSize, {psKey, 0, 1, 0}, 0))) return -1;
    const auto answer = ReadBccmdMessage();
    if (!answer || answer->size() < 16) return -1;
    if (Word(*answer, 0) != kBccmdGetResponse || Word(*answer, 3) != kVarPsSize || Word(*answer, 5) != psKey)
        return -1;  // the answer to something else
    const std::uint16_t status = Word(*answer, 4);
    if (status == kBccmdStatusNoValue) return 0;  // no such key: nothing to read
    if (status != kBccmdStatusOk) return -1;
    // All sixteen bits: a key of 300 words must not read as one of 44.
    return Word(*answer, 6);
}

bool ZyrCorp_ZyrUSBDriver::ReadPSKey(std::uint16_t psKey, std::uint16_t count, std::uint16_t* words,
                                     std::uint16_t* wordsRead) {
    LogEntering("ReadPSKey");
    if (!device) {
        IOLog("ZyrUSBDriver :: ReadPSKey(): device is null.. return false\n");
        return false;
    }
    if (!device->inBuffer || !device->intInPipe) {
        IOLog("ZyrUSBDriver :: ReadPSKey(): inBuffer or intInPipe is null.. return false\n");
        return false;
    }
    if (!words || !wordsRead) {
        IOLog("ZyrUSBDriver :: ReadPSKey(): data is null.. return false\n");
        return false;
    }
    *wordsRead = 0;
    if (count == 0) return true;

    // Type 0, length 8 + n, sequence 1, variable 0x7003, status 0, key, n, stores 1, n zero words.
    if (!SendBccmdMessage(GetRequest(kVarPs, {psKey, count, 1}, count))) {
        IOLog("ZyrUSBDriver :: ReadPSKey(): BAD REQUEST\n");
        return false;
    }
    // The whole answer or none: a key longer than one 128-byte read arrives in several, and one
    // longer than an HCI event in several events; a part of it is never taken for the key.
    const auto answer = ReadBccmdMessage();
    const std::size_t needed = 16 + 2u * count;
    if (!answer || answer->size() < needed || Word(*answer, 0) != kBccmdGetResponse ||
        Word(*answer, 3) != kVarPs || Word(*answer, 4) != kBccmdStatusOk || Word(*answer, 5) != psKey ||
        Word(*answer, 6) != count) {
        IOLog("ZyrUSBDriver :: ReadPSKey(): no whole answer for pskey %d.. return false\n", psKey);
        return false;
    }
    for (std::size_t i = 0; i < count; ++i)
        words[i] = Word(*answer, 8 + i);
    IOLog("ZyrUSBDriver :: ReadPSKey(): RECEIVED DATA 16 for pskey %d:\n", psKey);
    IOLog("%s\n", WordsText(words, count, " %4x").c_str());
    *wordsRead = count;
    return true;
}

IOReturn ZyrCorp_ZyrUSBDriver::RequestPSRead() {
    if (!device->fpDevice || !device->fpInterface || !device->fpInterface0) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): device or fpDevice is null.. return "
            "kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    if (!device->fpDevice->open(this, kIOServiceSeize)) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): open device failed... return "
            "kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    if (!HoldInterface(device->fpInterface.get())) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): open fpInterface failed... return "
            "kIOReturnError(0x2bc)\n");
        device->fpDevice->close(this);
        return kIOReturnError;
    }
    if (!HoldInterface(device->fpInterface0.get())) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): open fpInterface0 failed... return "
            "kIOReturnError(0x2bc)\n");
        device->fpDevice->close(this);
        return kIOReturnError;
    }
    const IOReturn rc = ReadPSKeyIntoBlock(ReadOnce(device->shared->psKey));
    device->fpDevice->close(this);
    return rc;
}

IOReturn ZyrCorp_ZyrUSBDriver::ReadPSKeyIntoBlock(std::uint32_t psKey32) {
    if (psKey32 > 0xFFFF) {
        // Keys are 16 bits on the chip; a larger number would read another key.
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): psKey %u bad.. return kIOReturnBadArgument(0x2c2)\n",
            psKey32);
        return kIOReturnBadArgument;
    }
    const auto psKey = static_cast<std::uint16_t>(psKey32);
    PreparePipesForReading();
    auto psSize = static_cast<std::uint16_t>(GetPSSize(psKey));
    IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): psSize for psKey %d = %d\n", psKey, psSize);
    if (psSize > kMaxPSKeyWords) {
        if (!device->intInPipe) {
            IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): psSize bad... return kIOReturnError(0x2bc)\n");
            return kIOReturnError;
        }
        // Whatever else is waiting is dropped, and the size asked once more.
        std::uint32_t dropped = 0;
        device->intInPipe->readPending(device->inBuffer.get(), kInputBufferSize, dropped);
        PreparePipesForReading();
        psSize = static_cast<std::uint16_t>(GetPSSize(psKey));
        IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): Read again, psSize for psKey %d = %d\n", psKey,
              psSize);
        if (psSize > kMaxPSKeyWords) {
            IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): psSize bad... return kIOReturnError(0x2bc)\n");
            return kIOReturnError;
        }
    }
    if (psSize == 0) {
        IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): psSize is 0\n");
        std::memset(device->shared->psData, 0, kMaxPSKeyWords * sizeof(std::uint16_t));
        device->shared->psCount = 0;
        return kIOReturnSuccess;
    }
    std::uint16_t words[kMaxPSKeyWords] = {};
    std::uint16_t count = 0;
    if (!ReadPSKey(psKey, psSize, words, &count)) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): Unable to read psKey %d... return "
            "kIOReturnError(0x2bc)\n",
            psKey);
        return kIOReturnError;
    }
    std::memcpy(device->shared->psData, words, count * sizeof(std::uint16_t));
    device->shared->psCount = count;
    return kIOReturnSuccess;
}

IOReturn ZyrCorp_ZyrUSBDriver::RequestForwardHciCommand(std::uint16_t request) {
    if (request == kRequestPSWrite) {
        const std::size_t count =
            std::min<std::size_t>(ReadOnce(device->shared->psCount), kSharedPSDataWords);
        IOLog("ZyrUSBDriver :: Write for psKey %d: \n", static_cast<int>(ReadOnce(device->shared->psKey)));
        IOLog("%s\n", WordsText(device->shared->psData, count, "%4x ").c_str());
    }
    // A write or a clear is done only when the chip's answer says so. The warm reset gets no
    // answer (the chip restarts at once) and reports 0 unless the chip refused it. A command that
    // never went out is a failure for all three: the warm reset of a headset in DFU mode (no HCI
    // interface) restarts nothing, and a caller told otherwise would wait for a return.
    const bool answered = request != kRequestWarmReset;
    if (!device->fpInterface0 || !device->buffer) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): fpInterface or device->buffer is null.. return "
            "kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    if (!HoldInterface(device->fpInterface0.get())) {
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): open interface bad.. return kIOReturnError(0x2bc)\n");
        return kIOReturnError;
    }
    const std::uint16_t size = ReadOnce(device->shared->size);
    if (size == 0) {
        IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): data is bad.. return kIOReturnInvalid(0x1)\n");
        return kIOReturnInvalid;
    }
    if (size > DFU_XFER_SIZE) {
        // Nothing may be copied beyond the command buffer; the application never sends this much.
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): data is bad.. return kIOReturnBadArgument(0x2c2)\n");
        return kIOReturnBadArgument;
    }
    // Checked in the driver's own copy: the client may change the block meanwhile.
    std::memset(device->buffer.get(), 0, DFU_XFER_SIZE);
    std::memcpy(device->buffer.get(), device->shared->data, size);
    // The host forwards what the application sends and nothing else: any other command could reach
    // the chip's radio, its store or its firmware.
    if (const auto why = NotTheApplicationsCommand(request, device->buffer.get(), size)) {
        IOLogAt(LogLevel::Warning,
                "ZyrUSBDriver :: ProcessUserLevelRequest(): refused the HCI command of %s (%u bytes): %s\n",
                RequestName(request), static_cast<unsigned>(size), why->c_str());
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): data is bad.. return kIOReturnBadArgument(0x2c2)\n");
        return kIOReturnBadArgument;
    }
    IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): data is good\n");
    IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): copy done\n");
    IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): device->fClientShared->size = %4x\n", size);
    if (answered) PreparePipesForReading();  // answers left from earlier would pass for this one's
    const IOReturn sent = SendHciCommand(device->buffer.get(), size);
    if (sent != kIOReturnSuccess) {
        IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): send HCICommand bad..\n");
        // A chip that restarts may leave the transfer unfinished; one that stalls it refused the reset.
        return answered || sent == kIOUSBPipeStalled ? sent : kIOReturnSuccess;
    }
    IOLog("ZyrUSBDriver :: ProcessUserLevelRequest(): send HCICommand good!\n");
    return answered ? AwaitSetAnswer(device->buffer.get(), size) : kIOReturnSuccess;
}

IOReturn ZyrCorp_ZyrUSBDriver::AwaitSetAnswer(const std::uint8_t* command, std::uint16_t size) {
    // The chip answers a whole BCCMD set request (opcode 0xFC00, first and last fragment on channel 2)
    // with its status. Only the application's PS writes and clears come here, and nothing else is
    // forwarded (NotTheApplicationsCommand); a command of any other shape has no answer to wait for.
    if (size < 4 + kBccmdHeaderBytes || command[0] != 0x00 || command[1] != 0xFC ||
        (command[3] & (kFragmentFirst | kFragmentLast)) != (kFragmentFirst | kFragmentLast) ||
        (command[3] & 0x3F) != kBccmdChannel)
        return kIOReturnSuccess;
    const std::vector<std::uint8_t> message(command + 4, command + size);
    if (Word(message, 0) != kBccmdSetRequest) return kIOReturnSuccess;
    if (!device->intInPipe || !device->inBuffer) return kIOReturnError;
    // The chip answers with the command itself, its status filled in. Sequence and variable alone
    // do not tell it from a late answer to a read of the same key (a get request of sequence 1 and
    // variable 0x7003, like every PS write); the key, the length, the stores and the words do.
    auto answers = [&](const std::vector<std::uint8_t>& answer) {
        if (answer.size() < message.size() || Word(answer, 0) != kBccmdGetResponse) return false;
        for (const std::size_t word : {1u, 2u, 3u})
            if (Word(answer, word) != Word(message, word)) return false;
        return std::equal(message.begin() + kBccmdHeaderBytes, message.end(),
                          answer.begin() + kBccmdHeaderBytes);
    };
    for (int count = 0; count < kMaxStaleEvents; ++count) {
        const auto answer = ReadBccmdMessage();
        if (!answer) {
            IOLog(
                "ZyrUSBDriver :: ProcessUserLevelRequest(): no answer to the command.. return "
                "kIOReturnNotResponding(0x2ed)\n");
            return kIOReturnNotResponding;
        }
        if (!answers(*answer)) continue;  // the answer to something else
        const std::uint16_t status = Word(*answer, 4);
        if (status == kBccmdStatusOk) return kIOReturnSuccess;
        IOLog(
            "ZyrUSBDriver :: ProcessUserLevelRequest(): command refused, BCCMD status %d.. return "
            "kIOReturnError(0x2bc)\n",
            status);
        return kIOReturnError;
    }
    return kIOReturnNotResponding;
}

}  // namespace zyr
