#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/UserClientTransport.h"

// The PS keys of the headset at an entry path: read, write and clear a key, warm-reset the chip,
// read the product string, and whether a driver instance serves the headset. Each call walks the
// driver instances on the caller's thread and blocks it until the driver has answered.
//
// Results: 0 success; -1 no driver instance holds the entry path; kIOReturnExclusiveAccess another
// client kept the headset's instance open for longer than one of its requests may take;
// kIOReturnHeldElsewhere the host keeps the headset for another application's update; otherwise a
// platform code or the request's status. A write or clear succeeds when the chip's answer says it was done; a
// warm reset (the chip restarts and answers nothing) once the driver accepted it.
class TestEngineAgent {
  public:
    static constexpr std::size_t kMaxReadWords = 128;

    // Appends the key's words (0 to 65535) to `outData`; a failed read leaves it as it was.
    int PSRead(const std::string& entryPath, std::uint16_t psKeyIndex, std::vector<std::int64_t>& outData);
    // Each number cut to 16 bits becomes a word. More words than one command carries
    // (kMaxPSWriteWords) are refused with kIOReturnBadArgument before anything is sent.
    int PSWrite(const std::string& entryPath, std::uint16_t psKeyIndex,
                const std::vector<std::int64_t>& data);
    int PSClear(const std::string& entryPath, std::uint16_t psKeyIndex);
    // The headset leaves the bus and returns: the listener's force-connect flag is set for that.
    int WarmReset(const std::string& entryPath);
    // The empty text when it could not be read.
    std::string GetProductString(const std::string& entryPath);
    // False also when the driver instances could not be looked up at all. Asked as a check of the host:
    // a host that does not answer holds the caller a few seconds at most.
    static bool IsDriverLoaded(const std::string& entryPath);

    // Native log lines: Trace (level 5) and Debug (level 4) when the text is present.
    static void Trace(const std::optional<std::string>& text);
    static void Debug(const std::optional<std::string>& text);
    static void LogMessage(const std::string& text, int level);
};

// The native functions behind the agent.
int PSReadFunc(const std::string& entryPath, std::uint16_t key,
               std::array<std::uint16_t, TestEngineAgent::kMaxReadWords>& words, std::uint16_t& count);
int PSWriteFunc(const std::string& entryPath, std::uint16_t key, std::span<const std::uint16_t> words);
int PSClearFunc(const std::string& entryPath, std::uint16_t key);
int WarmResetFunc(const std::string& entryPath);
// At most 63 bytes of the product string and a terminating NUL into `text`.
int GetProductStringFunc(const std::string& entryPath, std::array<char, 64>& text);
bool IsDriverLoadedFunc(const std::string& entryPath);
