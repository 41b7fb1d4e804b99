/*
 * Builds BCCMD messages and wraps them as HCI commands ready to send. The command functions fill a
 * message through its setters, and HciCommand() then puts the four leading bytes in front. The
 * length word is kept in step with the buffer by the constructor and Resize().
 */
#include "native/BCCMD_PDU.h"

#include <algorithm>

BCCMD_PDU::BCCMD_PDU(std::uint16_t variable, std::size_t size) : PDU(kChannel, std::max(size, kMinimumSize)) {
    // Reads Size() and not the parameter, which may have been raised to the minimum: 18 bytes give
    // 9 words.
    Set16(2, static_cast<std::uint16_t>(Size() / 2));
    SetVariable(variable);
}

void BCCMD_PDU::Resize(std::size_t size) {
    // The buffer must change first, since the length word is computed from the new size.
    PDU::Resize(size);
    Set16(2, static_cast<std::uint16_t>(Size() / 2));
}

void BCCMD_PS_PDU::SetLength(std::uint16_t words) {
    // The payload words start at byte 16: 5 words need 26 bytes, while 0 words would need 16 and
    // are raised to 18.
    Resize(std::max<std::size_t>(16 + 2 * std::size_t{words}, kMinimumSize));
    Set16(12, words);
}

// Does not resize, so SetLength() has to come first.
void BCCMD_PS_PDU::SetWords(std::span<const std::uint16_t> words) {
    for (std::size_t i = 0; i < words.size(); ++i)
        Set16(16 + 2 * i, words[i]);
}

std::vector<std::uint8_t> HciCommand(const PDU& pdu) {
    constexpr std::uint8_t kFirstFragment = 0x40;
    constexpr std::uint8_t kLastFragment = 0x80;
    const auto message = pdu.Bytes();
    const std::size_t carried = std::min(message.size(), kMaxHciPayload);
    std::vector<std::uint8_t> command;
    command.reserve(carried + 4);
    command.push_back(0x00);  // opcode 0xFC00, low byte first
    command.push_back(0xFC);
    // Counts the descriptor byte too; with at most 254 message bytes the sum is 255 and still fits
    // one byte.
    command.push_back(static_cast<std::uint8_t>(carried + 1));
    // On channel 2 a whole message gets 0xC0 + 2 = 0xC2, a cut one 0x42.
    const std::uint8_t flags = carried == message.size() ? kFirstFragment | kLastFragment : kFirstFragment;
    command.push_back(static_cast<std::uint8_t>(flags + pdu.Channel()));
    command.insert(command.end(), message.begin(), message.begin() + static_cast<std::ptrdiff_t>(carried));
    return command;
}

// Three words make a 22-byte message and a 26-byte command whose length byte is 23.
std::vector<std::uint8_t> PSWriteCommand(std::uint16_t key, std::span<const std::uint16_t> words) {
    const auto count = static_cast<std::uint16_t>(words.size());
    BCCMD_PS_PDU pdu;
    pdu.SetType(BCCMD_PDU::kSetRequest);
    pdu.SetSequenceNumber(1);
    pdu.SetPsKey(key);
    pdu.SetLength(count);
    pdu.SetStores(1);
    pdu.SetWords(words);
    pdu.SetLength(count);
    return HciCommand(pdu);
}

std::vector<std::uint8_t> PSClearCommand(std::uint16_t key) {
    // Key and stores end at byte 14, within the minimum size, so no resize is needed.
    BCCMD_PSCLRS_PDU pdu;
    pdu.SetType(BCCMD_PDU::kSetRequest);
    pdu.SetSequenceNumber(1);
    pdu.SetPsKey(key);
    pdu.SetStores(1);
    return HciCommand(pdu);
}

std::vector<std::uint8_t> WarmResetCommand() {
    BCCMD_WARM_RESET_PDU pdu;
    pdu.SetType(BCCMD_PDU::kSetRequest);
    pdu.SetSequenceNumber(0x0E4D);
    return HciCommand(pdu);
}
