#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "native/PDU.h"

// A BCCMD message (channel 2): type, length in words, sequence number, variable, status, then the
// variable's payload; every field a 16-bit word. The length word follows the size.
class BCCMD_PDU : public PDU {
  public:
    static constexpr std::uint8_t kChannel = 2;
    static constexpr std::size_t kMinimumSize = 18;
    static constexpr std::uint16_t kSetRequest = 2;

    BCCMD_PDU(std::uint16_t variable, std::size_t size = kMinimumSize);

    void Resize(std::size_t size) override;

    void SetType(std::uint16_t type) { Set16(0, type); }
    void SetSequenceNumber(std::uint16_t number) { Set16(4, number); }
    void SetVariable(std::uint16_t variable) { Set16(6, variable); }
    void SetStatus(std::uint16_t status) { Set16(8, status); }
};

// PS key value (variable 0x7003): key, length n in words, stores, then the n words.
class BCCMD_PS_PDU : public BCCMD_PDU {
  public:
    static constexpr std::uint16_t kVariable = 0x7003;
    BCCMD_PS_PDU() : BCCMD_PDU(kVariable) {}

    void SetPsKey(std::uint16_t key) { Set16(10, key); }
    // Sizes the message for n words (never below the minimum).
    void SetLength(std::uint16_t words);
    void SetStores(std::uint16_t stores) { Set16(14, stores); }
    void SetWords(std::span<const std::uint16_t> words);
};

// PS clear (variable 0x500C): key, stores.
class BCCMD_PSCLRS_PDU : public BCCMD_PDU {
  public:
    static constexpr std::uint16_t kVariable = 0x500C;
    BCCMD_PSCLRS_PDU() : BCCMD_PDU(kVariable) {}

    void SetPsKey(std::uint16_t key) { Set16(10, key); }
    void SetStores(std::uint16_t stores) { Set16(12, stores); }
};

// Warm reset (variable 0x4002), no payload.
class BCCMD_WARM_RESET_PDU : public BCCMD_PDU {
  public:
    static constexpr std::uint16_t kVariable = 0x4002;
    BCCMD_WARM_RESET_PDU() : BCCMD_PDU(kVariable) {}
};

// The HCI vendor command 0xFC00 carrying a message: opcode, parameter length, payload descriptor
// (first/last fragment flags and the channel), then the message. One command carries at most
// kMaxHciPayload bytes of message; a longer message is cut and flagged as a first fragment only.
inline constexpr std::size_t kMaxHciPayload = 254;
std::vector<std::uint8_t> HciCommand(const PDU& pdu);

// The three commands the application sends through the driver; all are set requests.
// A write of more than kMaxPSWriteWords words does not fit one command.
inline constexpr std::size_t kMaxPSWriteWords = (kMaxHciPayload - 16) / 2;
std::vector<std::uint8_t> PSWriteCommand(std::uint16_t key, std::span<const std::uint16_t> words);
std::vector<std::uint8_t> PSClearCommand(std::uint16_t key);
std::vector<std::uint8_t> WarmResetCommand();
