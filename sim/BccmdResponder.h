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

// The chip's persistent stores, as the bits of a BCCMD "stores" field name them. A request that
// names none (0) means all of them.
enum PsStore : std::uint16_t {
    kPsStoreImplementation = 0x0001,  // what the application writes
    kPsStoreFactory = 0x0002,
    kPsStoreRom = 0x0004,  // read-only
    kPsStoreTransient = 0x0008,
};

// The keys of every store. A read sees a key from the first store it names that holds it, in the
// chip's order: transient, implementation, factory, ROM.
class PsKeyStores {
  public:
    PsKeyStores() = default;
    explicit PsKeyStores(PsKeyStore implementation) {
        stores_[kPsStoreImplementation] = std::move(implementation);
    }

    const std::vector<std::uint16_t>* Find(std::uint16_t key, std::uint16_t stores) const;
    // Into the first writable store named (none named: the implementation store); false when only
    // the ROM is named.
    bool Set(std::uint16_t key, std::vector<std::uint16_t> words, std::uint16_t stores);
    // From every writable store named (none named: all of them); false when only the ROM is named.
    bool Erase(std::uint16_t key, std::uint16_t stores);

    PsKeyStore& Store(PsStore store) { return stores_[store]; }
    const PsKeyStore& Store(PsStore store) const;

  private:
    std::map<std::uint16_t, PsKeyStore> stores_;
};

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
    kBccmdNoAccess = 5,
    kBccmdReadOnly = 6,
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
    Outcome HandleCommand(std::span<const std::uint8_t> command, PsKeyStores& stores);

  private:
    Outcome HandleMessage(std::span<const std::uint8_t> message, PsKeyStores& stores);

    std::map<std::uint8_t, std::vector<std::uint8_t>> fragments_;  // by channel
};

}  // namespace sim
