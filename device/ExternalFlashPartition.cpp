/*
 * Reads and changes single bytes of a headset's external-flash record, a list of 16-bit words
 * under one PS key. The two byte getters fetch the whole key through ReadKey() and pick one half
 * of a word; GetLastPartition() and CheckEFIsSupported() build on them. SetLastPartition() first
 * reads the partition number and then has WriteLastPartition() read the key again, change one byte
 * and write all words back. A key that cannot be read, or is too short, ends in an empty result or
 * false.
 */
#include "device/ExternalFlashPartition.h"

#include <charconv>
#include <string_view>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"

std::optional<std::vector<std::uint16_t>> ExternalFlashPartition::ReadKey(
    const std::shared_ptr<ZyrDevice>& device, std::int64_t psKey, const char* operation) {
    // A null device and one without a headset object both end as an unread key, so callers have a
    // single failure to test for.
    const auto headset = device ? device->SimpDevice() : nullptr;
    auto words = headset ? headset->ReadPSKey(psKey) : std::nullopt;
    Logger::Debug(std::string("ViewController ") + operation + "(): ENTER ");
    Logger::Debug(std::string("ViewController ") + operation +
                  (words ? "(): readePsKeyResult Ok" : "(): readePsKeyResult nil"));
    return words;
}

std::optional<std::uint8_t> ExternalFlashPartition::GetEFPSkeyATSpecificKeyHighBytesHex(
    const std::shared_ptr<ZyrDevice>& device, int index, std::int64_t psKey) {
    const auto words = ReadKey(device, psKey, "GetEFPSkeyATSpecificKeyHighBytesHex");
    // The sign is tested before the conversion to an unsigned size, and a short key gives no value
    // instead of a read past its end.
    if (!words || index < 0 || static_cast<std::size_t>(index) >= words->size()) return std::nullopt;
    // The shift leaves the upper eight bits: a word of 0x0103 gives 0x01 here and 0x03 from the
    // low-byte getter.
    return static_cast<std::uint8_t>((*words)[static_cast<std::size_t>(index)] >> 8);
}

std::optional<std::uint8_t> ExternalFlashPartition::GetEFPSkeyATSpecificKeyLowBytesHex(
    const std::shared_ptr<ZyrDevice>& device, int index, std::int64_t psKey) {
    const auto words = ReadKey(device, psKey, "GetEFPSkeyATSpecificKeyLowBytesHex");
    if (!words || index < 0 || static_cast<std::size_t>(index) >= words->size()) return std::nullopt;
    // The word holds a partition number; only its low byte is one.
    return static_cast<std::uint8_t>((*words)[static_cast<std::size_t>(index)] & 0xFF);
}

std::optional<std::uint8_t> ExternalFlashPartition::GetLastPartition(
    std::int64_t psKey, const std::shared_ptr<ZyrDevice>& device) {
    Logger::Debug("ViewController GetLastPartition(): Enter");
    const auto partition = GetEFPSkeyATSpecificKeyLowBytesHex(device, 3, psKey);
    Logger::Debug("ViewController GetLastPartition(): Exit");
    return partition;
}

bool ExternalFlashPartition::WriteLastPartition(std::int64_t psKey, std::uint8_t lastPartition,
                                                const std::shared_ptr<ZyrDevice>& device,
                                                std::uint8_t valueToWrite) {
    Logger::Debug("ViewController WriteLastPartition(): ENTER");
    const auto headset = device ? device->SimpDevice() : nullptr;
    auto words = headset ? headset->ReadPSKey(psKey) : std::nullopt;
    Logger::Debug("ViewController WriteLastPartition(): readePsKeyResult");
    // Byte p + 2 lies in word (p + 2) / 2. Partitions 2 and 3 both give word 2: the even one is
    // its low byte (byte 4), the odd one its high byte (byte 5).
    const std::size_t k = (static_cast<std::size_t>(lastPartition) + 2) / 2;
    if (!words || k >= words->size()) return false;
    std::uint16_t& word = (*words)[k];
    if (lastPartition % 2 == 0) {
        // The mask keeps the neighbouring partition's byte: writing 0x07 into 0xAB12 gives 0xAB07
        // here, and 0x0712 in the odd branch.
        word = static_cast<std::uint16_t>((word & 0xFF00) | valueToWrite);
        Logger::Debug("ViewController WriteLastPartition(): value arr[0]");
    } else {
        word = static_cast<std::uint16_t>((word & 0x00FF) | (valueToWrite << 8));
        Logger::Debug("ViewController WriteLastPartition(): value arr[1]");
    }
    Logger::Debug("ViewController WriteLastPartition(): arr");
    // The headset cannot be null here, since words has a value only when a headset was there to
    // read from.
    return headset->WritePSKey(psKey, words);
}

bool ExternalFlashPartition::SetLastPartition(const std::shared_ptr<ZyrDevice>& device, std::int64_t psKey,
                                              std::uint8_t valueToWrite) {
    Logger::Debug("ViewController SetLastPartition(): Enter");
    const auto partition = GetLastPartition(psKey, device);
    // Without a partition number there is no byte to address, so nothing is written.
    if (!partition) {
        Logger::Debug("ViewController SetLastPartition(): lastPartition = nil");
        Logger::Debug("ViewController GetLastPartition(): Exit");
        return false;
    }
    Logger::Debug("ViewController SetLastPartition(): lastPartition != nil");
    const bool written = WriteLastPartition(psKey, *partition, device, valueToWrite);
    Logger::Debug("ViewController SetLastPartition(): Exit");
    return written;
}

bool ExternalFlashPartition::CheckEFIsSupported(const std::shared_ptr<ZyrDevice>& device, int /*keyBlock*/,
                                                std::int64_t psKey) {
    Logger::Debug("ViewController CheckEFIsSupported(): ENTER ");
    const auto supported = GetEFPSkeyATSpecificKeyHighBytesHex(device, 0, psKey);
    if (!supported) {
        Logger::Debug("ViewController CheckEFIsSupported(): Unable to read EF PSkey");
        return false;
    }
    // A zero byte is an answer, not a failed read, but both make the result false; only the log
    // tells them apart.
    if (*supported == 0) {
        Logger::Debug("ViewController CheckEFIsSupported(): The device is not supported EF");
        return false;
    }
    Logger::Debug("ViewController CheckEFIsSupported(): The device is supported EF");
    const auto partition = GetEFPSkeyATSpecificKeyLowBytesHex(device, 3, psKey);
    if (!partition) {
        Logger::Debug("ViewController CheckEFIsSupported(): Lastpartition is nil");
        return false;
    }
    // Stored only after both reads succeed; on each false return GlobalInfo keeps the partition it
    // had.
    GlobalInfo::SharedInstance().SetEFLastPartition(*partition);
    Logger::Debug("ViewController CheckEFIsSupported(): Lastpartition is not nil");
    return true;
}

std::optional<std::uint8_t> ExternalFlashPartition::ChipPartitionValue(
    const std::optional<std::string>& chipVersion) {
    // Two characters or fewer leave no digits after the prefix.
    if (!chipVersion || chipVersion->size() <= 2) return std::nullopt;
    const std::string_view digits = std::string_view(*chipVersion).substr(2);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // The whole rest must be hexadecimal and fit a byte: after the prefix "1f" gives 31, while
    // "1g" fails on the unread "g" and "100" on its value of 256.
    if (error != std::errc() || end != digits.data() + digits.size() || value > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}
