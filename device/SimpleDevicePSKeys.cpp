// SimpleDevice: PS-key access and the USB string keys.
#include "device/SimpleDevice.h"

#include "foundation/Logger.h"
#include "model/Adk.h"
#include "native/DevicePropertiesClass.h"
#include "native/TestEngineAgent.h"
#include "platform/kernel/UserClientTransport.h"

namespace {

// A PS key is a 16-bit number on the chip; a larger one would reach another key (65537 is key 1, the
// Bluetooth address).
bool IsKeyNumber(std::int64_t key) { return key >= 0 && key <= 0xFFFF; }

// Gives one entry per word, so {5, 7} becomes "data[0] = 5; data[1] = 7; ". No words give an empty
// text.
std::string WordsText(const std::vector<std::uint16_t>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i)
        text += "data[" + std::to_string(i) + "] = " + std::to_string(words[i]) + "; ";
    return text;
}

}  // namespace

// Gets a key in two steps under one device path: a read of the access-check key to learn whether
// another application holds the device, then the read of the key itself. A refused key number, a
// missing path, a wrong mode and a failed read all come back as nullopt. A key read successfully
// without data gives an empty list instead, so callers can tell the two apart.
std::optional<SimpleDevice::Words> SimpleDevice::ReadPSKey(std::int64_t key) {
    Logger::Debug("PSKey = " + std::to_string(key));
    // This has to come before the casts to 16 bits below, which would silently drop the upper
    // bits.
    if (!IsKeyNumber(key)) {
        Logger::Warn("SimpleDevice ReadPSKey(): PSKey " + std::to_string(key) +
                     " is no 16-bit key, return null");
        return std::nullopt;
    }
    // The record is taken once, so the path used for both reads comes from the same record even if
    // another one is set on the device meanwhile.
    const auto record = DeviceProperties();
    const std::string path = record ? record->DevicePath().value_or("") : std::string();
    const ModeType mode = Mode();
    // Identification reads before it knows the mode.
    if (!record || path.empty() || !(IsPSKeysMode(mode) || mode == ModeType::Unknown)) {
        Logger::Debug("SimpleDevice ReadPSKey(): not PSKeysModeType or path is null, return null");
        return std::nullopt;
    }
    // Both results mean that the device is in other hands. They are kept apart from a real read
    // error because the flags set below treat the two differently.
    const auto refusedElsewhere = [](int result) {
        return result == platform::kernel::kIOReturnHeldElsewhere ||
               result == platform::kernel::kIOReturnExclusiveAccess;
    };
    // Met in another application's hands: an identification reads nothing more (each read would wait for
    // that one again), and a read whose access check met it there is refused as that check was.
    int result = 0;
    std::vector<std::int64_t> data;
    // Only an identification skips the reads on the strength of an earlier refusal. Outside one,
    // the device is asked again each time, since the other application may have let go of it.
    if (identifying_ && keptElsewhere_) {
        result = platform::kernel::kIOReturnExclusiveAccess;
    } else {
        // The words of the access check are thrown away; only a refusal counts. If that read fails
        // for another reason, the key asked for is still read and its own result decides.
        std::vector<std::int64_t> ignored;
        result = testEngine_->PSRead(path, static_cast<std::uint16_t>(PSKeyAccessCheck), ignored);
        if (!refusedElsewhere(result))
            result = testEngine_->PSRead(path, static_cast<std::uint16_t>(key), data);
    }
    // The flag is only set here, and a later successful read does not clear it.
    if (refusedElsewhere(result)) keptElsewhere_ = true;
    if (result != PSResultSuccess) {
        Logger::Debug("SimpleDevice ReadPSKey(): psRead returned error. res = " + std::to_string(result));
        Logger::Debug("SimpleDevice ReadPSKey(): return null");
        // During an identification any failed read marks the answers as faulty. The device counts
        // as having stopped answering only when the failure was not a refusal because it is held
        // elsewhere.
        if (identifying_) {
            psAnswerFault_ = true;
            if (!refusedElsewhere(result)) stoppedAnswering_ = true;
        }
        return std::nullopt;
    }
    // The engine hands over 64-bit numbers while a key's words are 16 bits wide, so only the low
    // 16 bits stay: 65535 is kept, 65536 would become 0.
    Words words;
    words.reserve(data.size());
    for (std::int64_t value : data)
        words.push_back(static_cast<std::uint16_t>(value));
    // The level is asked first so that the text of all the words is not built when nobody logs it.
    if (Logger::IsEnabled(LogLevels::Debug)) {
        Logger::Debug("SimpleDevice ReadPSKey(): keySize = " + std::to_string(words.size()));
        Logger::Debug("SimpleDevice ReadPSKey(): return data = " + WordsText(words));
    }
    return words;
}

// Stores the words under the key, or clears the key when data is nullopt. An empty list is not a
// clear: it goes to the engine as a write of no words.
bool SimpleDevice::WritePSKey(std::int64_t key, const std::optional<Words>& data) {
    Logger::Debug("SimpleDevice WritePSKey(): PSKey = " + std::to_string(key));
    if (!IsKeyNumber(key)) {
        Logger::Warn("SimpleDevice WritePSKey(): PSKey " + std::to_string(key) +
                     " is no 16-bit key, return false");
        return false;
    }
    const auto record = DeviceProperties();
    const std::string path = record ? record->DevicePath().value_or("") : std::string();
    // Stricter than ReadPSKey(): a mode still unknown is refused here, so nothing is written
    // before the headset's mode has been found out.
    if (!record || path.empty() || !IsPSKeysMode(Mode())) {
        Logger::Debug("SimpleDevice WritePSKey(): not PSKeysModeType or path is null, return false");
        return false;
    }
    const auto psKey = static_cast<std::uint16_t>(key);
    if (data) {
        Logger::Debug("SimpleDevice WritePSKey(): data != null, call psWrite");
        const std::vector<std::int64_t> numbers(data->begin(), data->end());
        if (testEngine_->PSWrite(path, psKey, numbers) != PSResultSuccess) {
            Logger::Debug("SimpleDevice WritePSKey(): psWrite returned error");
            return false;
        }
    } else {
        Logger::Debug("SimpleDevice WritePSKey(): data == null, call psClear");
        if (testEngine_->PSClear(path, psKey) != PSResultSuccess) {
            Logger::Debug("SimpleDevice WritePSKey(): psClear returned error");
            return false;
        }
    }
    {
        // The write or clear has succeeded by now. The result and the words of this read are both
        // dropped, so a failure here does not turn the return value into false.
        std::vector<std::int64_t> ignored;
        testEngine_->PSRead(path, static_cast<std::uint16_t>(PSKeyAccessCheck), ignored);
    }
    Logger::Debug("SimpleDevice WritePSKey(): PSKey " + std::to_string(key) + " is successfully updated");
    Logger::Debug("SimpleDevice WritePSKey(): return true");
    return true;
}

std::int64_t SimpleDevice::LogLength(std::int64_t count) {
    Logger::Debug("SimpleDevice GetLength(): return " + std::to_string(count));
    return count;
}

namespace {}  // namespace

// Finds the manufacturer and product keys, in that order, for the two methods below. Without an
// ADK there is no answer at all; the defaults serve only for an ADK whose key number is zero or
// negative. The two are chosen separately, so one may be the ADK's and the other a default. The
// operation's name goes only into the log.
std::optional<std::pair<std::int64_t, std::int64_t>> SimpleDevice::StringKeys(const char* operation) {
    const auto adk = CurrentADK();
    const std::string path = DevicePathText();
    const std::string prefix = std::string("SimpleDevice ") + operation + "(): ";
    if (!IsPSKeysModeType() || path.empty() || !adk) {
        Logger::Debug(prefix + "incorrect mode type or transport, Mode = " + Mode().ToString() +
                      ", transport = " + path);
        return std::nullopt;
    }
    // The ADK's own keys when it names them, the defaults otherwise.
    return std::make_pair(adk->PSKeyManufacturer > 0 ? adk->PSKeyManufacturer : DefaultPSKeyManufacturer,
                          adk->PSKeyProduct > 0 ? adk->PSKeyProduct : DefaultPSKeyProduct);
}

// Returns both strings or nothing: a headset whose manufacturer can be read but whose product
// cannot still gives nullopt, never a half-filled result.
std::optional<DeviceInfoData> SimpleDevice::GetDeviceInfoData() {
    TraceScope trace("SimpleDevice", "GetDeviceInfoData");
    const auto keys = StringKeys("GetDeviceInfoData");
    if (!keys) {
        Logger::Debug("SimpleDevice GetDeviceInfoData(): return null");
        return std::nullopt;
    }
    const auto [manufacturerKey, productKey] = *keys;
    Logger::Debug("SimpleDevice GetDeviceInfoData(): psKeyManufacturer = " + std::to_string(manufacturerKey));
    Logger::Debug("SimpleDevice GetDeviceInfoData(): psKeyProduct = " + std::to_string(productKey));
    // Both keys are read before either result is looked at, so the product is asked for even when
    // the manufacturer failed.
    const auto manufacturer = ReadPSKey(manufacturerKey);
    const auto product = ReadPSKey(productKey);
    DeviceInfoData info;
    if (!manufacturer) {
        Logger::Debug("SimpleDevice GetDeviceInfoData(): manufacturer data is nil");
        Logger::Debug("SimpleDevice GetDeviceInfoData(): return nil");
        return std::nullopt;
    }
    info.Manufacturer = PSKeyText::Unpack(*manufacturer);
    Logger::Debug("SimpleDevice GetDeviceInfoData(): Manufacturer = " + *info.Manufacturer);
    if (!product) {
        Logger::Warn("SimpleDevice GetDeviceInfoData(): product data is nil");
        Logger::Debug("SimpleDevice GetDeviceInfoData(): return null");
        return std::nullopt;
    }
    info.Product = PSKeyText::Unpack(*product);
    Logger::Debug("SimpleDevice GetDeviceInfoData(): Product = " + *info.Product);
    Logger::Debug("SimpleDevice GetDeviceInfoData(): data get successfully");
    Logger::Debug("SimpleDevice GetDeviceInfoData(): return infoData");
    return info;
}

bool SimpleDevice::SetDeviceInfoData(const DeviceInfoData& info) {
    TraceScope trace("SimpleDevice", "SetDeviceInfoData");
    const auto keys = StringKeys("SetDeviceInfoData");
    if (!keys) {
        Logger::Debug("SimpleDevice SetDeviceInfoData(): return false");
        return false;
    }
    const auto [manufacturerKey, productKey] = *keys;
    Logger::Debug("SimpleDevice SetDeviceInfoData(): SimpleDevice GetDeviceInfoData(): psKeyManufacturer = " +
                  std::to_string(manufacturerKey));
    Logger::Debug("SimpleDevice SetDeviceInfoData(): SimpleDevice GetDeviceInfoData(): psKeyProduct = " +
                  std::to_string(productKey));
    if (info.Manufacturer)
        Logger::Debug("SimpleDevice SetDeviceInfoData(): Manufacturer = " + *info.Manufacturer);

    // A missing product is an order to clear the key, not to leave it as it is.
    if (!info.Product) {
        if (!WritePSKey(productKey, std::nullopt)) {
            Logger::Warn("SimpleDevice SetDeviceInfoData(): psClear psKeyProduct returned error");
            Logger::Debug("SimpleDevice SetDeviceInfoData(): return false");
            return false;
        }
    } else {
        Logger::Debug("SimpleDevice SetDeviceInfoData(): Product = " + *info.Product);
        // The string is packed first, so that it can be compared word for word with what the chip
        // holds and then written in the same form.
        const Words words = PSKeyText::Pack(*info.Product);
        // Every plug-in identifies the headset again: a key that holds the string already is left
        // alone, so the flash is not worn by rewriting it.
        if (const auto stored = ReadPSKey(productKey); stored && *stored == words) {
            Logger::Debug("SimpleDevice SetDeviceInfoData(): psKeyProduct holds the product already");
        } else if (!WritePSKey(productKey, words)) {
            Logger::Warn("SimpleDevice SetDeviceInfoData(): WritePSKey psKeyProduct returned error");
            Logger::Debug("SimpleDevice SetDeviceInfoData(): return false");
            return false;
        } else {
            Logger::Debug("SimpleDevice SetDeviceInfoData(): successsfully writed psKeyProduct");
        }
    }
    Logger::Debug("SimpleDevice SetDeviceInfoData(): Device SetDeviceInfoData(): data set successfully!");
    Logger::Debug("SimpleDevice SetDeviceInfoData(): return true");
    return true;
}
