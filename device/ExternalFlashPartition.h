#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ZyrDevice;

// The external-flash partition record a headset keeps in one of its PS keys: word 0's high byte says
// whether it supports external flash, word 3 holds the number of the partition written last, and byte
// p + 2 (bytes counted through the words, low byte first) is partition p's byte. Every operation reads
// the key afresh from the headset and blocks its caller for the driver's answers.
class ExternalFlashPartition {
  public:
    // The high byte of word `index`; none when the key cannot be read or is shorter.
    static std::optional<std::uint8_t> GetEFPSkeyATSpecificKeyHighBytesHex(
        const std::shared_ptr<ZyrDevice>& device, int index, std::int64_t psKey);
    // Word `index` as a byte (the words read this way hold partition numbers).
    static std::optional<std::uint8_t> GetEFPSkeyATSpecificKeyLowBytesHex(
        const std::shared_ptr<ZyrDevice>& device, int index, std::int64_t psKey);
    static std::optional<std::uint8_t> GetLastPartition(std::int64_t psKey,
                                                        const std::shared_ptr<ZyrDevice>& device);
    // Writes `valueToWrite` into partition `lastPartition`'s byte; every other byte keeps its value.
    static bool WriteLastPartition(std::int64_t psKey, std::uint8_t lastPartition,
                                   const std::shared_ptr<ZyrDevice>& device, std::uint8_t valueToWrite);
    static bool SetLastPartition(const std::shared_ptr<ZyrDevice>& device, std::int64_t psKey,
                                 std::uint8_t valueToWrite);
    // Whether the headset supports external flash and its last partition reads; that partition goes to
    // GlobalInfo's EFLastPartition. `keyBlock` is not used.
    static bool CheckEFIsSupported(const std::shared_ptr<ZyrDevice>& device, int keyBlock,
                                   std::int64_t psKey);

    // The partition value of a chip version text: the hexadecimal byte after its two-character prefix.
    static std::optional<std::uint8_t> ChipPartitionValue(const std::optional<std::string>& chipVersion);

  private:
    static std::optional<std::vector<std::uint16_t>> ReadKey(const std::shared_ptr<ZyrDevice>& device,
                                                             std::int64_t psKey, const char* operation);
};
