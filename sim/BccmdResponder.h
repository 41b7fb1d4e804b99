#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

// The headset chip's BCCMD handler: HCI vendor commands 0xFC00 carrying BCCMD messages on channel 2
// (fragmented by the payload descriptor when long), answered by HCI vendor events 0xFF, and the
// persistent store they read and write.
namespace sim {

using PsKeyStore = std::map<std::uint16_t, std::vector<std::uint16_t>>;

inline constexpr std::uint16_t kHciVendorOpcode = 0xFC00;
inline constexpr std::uint8_t kHciVendorEvent = 0xFF;
inline constexpr std::uint8_t kBccmdChannel = 2;
inline constexpr std::uint8_t kFragmentFirst = 0x40;
inline constexpr std::uint8_t kFragmentLast = 0x80;

enum BccmdType : std::uint16_t { kBccmdGetRequest = 0, kBccmdGetResponse = 1, kBccmdSetRequest = 2 };

enum BccmdVariable : std::uint16_t {
    kVarWarmReset = 0x4002,
    kVarPsSize = 0x3006,
    kVarPsClear = 0x500C,
    kVarPs = 0x7003,
};

enum BccmdStatus : std::uint16_t {
    kBccmdOk = 0,
    kBccmdNoSuchVarid = 1,
    kBccmdTooBig = 2,
    kBccmdNoValue = 3,
    kBccmdBadRequest = 4,
};

// Well-known keys of the store.
inline constexpr std::uint16_t kPsKeyBdAddr = 0x0001;
inline constexpr std::uint16_t kPsKeyDeviceName = 0x0108;
inline constexpr std::uint16_t kPsKeyUsbProductString = 0x02C2;

// Wraps a BCCMD message into HCI vendor events of at most 254 payload bytes each.
std::vector<std::vector<std::uint8_t>> BccmdEvents(std::span<const std::uint8_t> message);

class BccmdResponder {
  public:
    struct Outcome {
        std::vector<std::vector<std::uint8_t>> events;  // to send on the event endpoint, in order
        bool warmReset = false;                         // the chip restarts once the command is taken
        bool recognised = false;                        // an HCI command at all
    };

    // One HCI command as it arrived in a control transfer.
    Outcome HandleCommand(std::span<const std::uint8_t> command, PsKeyStore& store);

  private:
    Outcome HandleMessage(std::span<const std::uint8_t> message, PsKeyStore& store);

    std::map<std::uint8_t, std::vector<std::uint8_t>> fragments_;  // by channel
};

}  // namespace sim
