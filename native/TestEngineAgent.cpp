/*
 * Carries out PS key, reset and product-string operations as requests to the driver instance at a
 * headset's entry path. An agent method logs, converts types and calls its *Func function, which
 * looks up the driver services, walks them and issues the request from the walk's callback. The
 * callback leaves its outcome in a captured result that starts at -1, and RefusedResult replaces
 * that when the walk reports the instance as busy or held elsewhere. The driver check differs: it
 * asks DriverConnection whether the path is served and issues no request here.
 */
#include "native/TestEngineAgent.h"

#include <algorithm>
#include <cstring>

#include "native/BCCMD_PDU.h"
#include "native/DeviceManager_objc.h"
#include "native/DriverConnection.h"
#include "native/LoggerObjc.h"

using namespace platform::kernel;

namespace {

// Starting value of each result, overwritten only inside a walk's callback. Reading and clearing a
// key also return it when the service lookup fails.
constexpr int kNoInstance = -1;

// The status counts only when the call itself succeeded; otherwise the call's own code is the
// result. A successful call with status 5 gives 5.
int ResultOf(const DriverConnection::Answer& answer) {
    return answer.call != kIOReturnSuccess ? answer.call : answer.status;
}

// The result of a walk that met the headset's instance in another's hands, as the request's would be.
int RefusedResult(DriverConnection::Refusal refused, int otherwise) {
    switch (refused) {
        case DriverConnection::Refusal::Busy:
            return kIOReturnExclusiveAccess;
        case DriverConnection::Refusal::HeldElsewhere:
            return kIOReturnHeldElsewhere;
        case DriverConnection::Refusal::None:
            break;
    }
    // No refusal: this is what the callback stored, or still -1 if it never ran.
    return otherwise;
}

// Forwards a prepared HCI command (requests 6 to 8) to the instance holding `entryPath`.
int Forward(const std::string& entryPath, std::uint16_t request, const std::vector<std::uint8_t>& command,
            std::optional<std::uint16_t> key, int lookupFailure) {
    std::vector<ServiceObject> services;
    const IOReturn lookup = DriverConnection::LookUp(&services);
    // A `lookupFailure` of 0 lets the lookup's own code through, and another value replaces it.
    // Write and warm reset pass 0, clear passes -1.
    if (lookup != kIOReturnSuccess) return lookupFailure == 0 ? lookup : lookupFailure;
    int result = kNoInstance;
    auto refused = DriverConnection::Refusal::None;
    DriverConnection::Walk(
        services, entryPath, DriverConnection::Silent(),
        [&](UserConnection& connection) {
            result =
                ResultOf(DriverConnection::Request(connection, request, [&](zyr::ClientSharedBlock& block) {
                    // The copy relies on the command fitting the block's data; PSWriteFunc limits
                    // the number of words before it builds its command.
                    std::memcpy(block.data, command.data(), command.size());
                    block.size = static_cast<std::uint16_t>(command.size());
                    // Only a write passes a key here. A clear gives its key to the command alone,
                    // and a warm reset has none.
                    if (key) block.psKey = *key;
                }));
            return true;
        },
        nullptr, &refused);
    return RefusedResult(refused, result);
}

// The text without a UTF-8 sequence cut short at its end.
std::string WholeCharacters(std::string text) {
    std::size_t lead = text.size();
    std::size_t continuation = 0;
    // Steps back over at most three continuation bytes (10xxxxxx) to find the byte that should
    // lead the last character.
    while (lead > 0 && continuation < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
        --lead;
        ++continuation;
    }
    // The text is empty or consists of continuation bytes alone, so there is no lead byte to judge
    // by and it is returned unchanged.
    if (lead == 0) return text;
    const auto byte = static_cast<unsigned char>(text[lead - 1]);
    // The lead byte tells how long its sequence should be. For a text ending in E2 82, 0xE2 calls
    // for 3 bytes but only 1 continuation byte follows; 1 + 1 < 3, so both bytes are dropped. A
    // complete E2 82 AC has 2 and stays.
    const std::size_t expected = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (expected > 1 && continuation + 1 < expected) text.resize(lead - 1);
    return text;
}

}  // namespace

// `count` is written only when the result is 0, so a caller must check the result before using it.
int PSReadFunc(const std::string& entryPath, std::uint16_t key,
               std::array<std::uint16_t, TestEngineAgent::kMaxReadWords>& words, std::uint16_t& count) {
    std::vector<ServiceObject> services;
    if (DriverConnection::LookUp(&services) != kIOReturnSuccess) return kNoInstance;
    int result = kNoInstance;
    auto refused = DriverConnection::Refusal::None;
    DriverConnection::Walk(
        services, entryPath, DriverConnection::Silent(),
        [&](UserConnection& connection) {
            // Held apart from `count` until the answer's status, known only after Request returns,
            // has been checked.
            std::uint16_t received = 0;
            const auto answer = DriverConnection::Request(
                connection, zyr::kRequestPSRead,
                [&](zyr::ClientSharedBlock& block) {
                    block.psKey = key;
                    block.psCount = TestEngineAgent::kMaxReadWords;
                },
                [&](const zyr::ClientSharedBlock& block) {
                    received = block.psCount;
                    // The count comes from the answer, so it is tested before it sets the length
                    // of the copy. Up to 128 words are copied; with 129 nothing is, and a request
                    // that otherwise succeeded ends as kIOReturnOverrun below.
                    if (block.psCount <= words.size())
                        std::copy_n(block.psData, block.psCount, words.begin());
                });
            result = ResultOf(answer);
            if (result != 0) return true;
            // More words than asked for is no answer to this request.
            if (received > words.size()) {
                result = kIOReturnOverrun;
                return true;
            }
            count = received;
            return true;
        },
        nullptr, &refused);
    return RefusedResult(refused, result);
}

int PSWriteFunc(const std::string& entryPath, std::uint16_t key, std::span<const std::uint16_t> words) {
    // A longer write would lose its end on the way and still be reported as done.
    if (words.size() > kMaxPSWriteWords) return kIOReturnBadArgument;
    return Forward(entryPath, zyr::kRequestPSWrite, PSWriteCommand(key, words), key, 0);
}

int PSClearFunc(const std::string& entryPath, std::uint16_t key) {
    return Forward(entryPath, zyr::kRequestPSClear, PSClearCommand(key), std::nullopt, kNoInstance);
}

int WarmResetFunc(const std::string& entryPath) {
    return Forward(entryPath, zyr::kRequestWarmReset, WarmResetCommand(), std::nullopt, 0);
}

int GetProductStringFunc(const std::string& entryPath, std::array<char, 64>& text) {
    std::vector<ServiceObject> services;
    const IOReturn lookup = DriverConnection::LookUp(&services);
    if (lookup != kIOReturnSuccess) return lookup;
    int result = kNoInstance;
    auto refused = DriverConnection::Refusal::None;
    DriverConnection::Walk(
        services, entryPath, DriverConnection::Silent(),
        [&](UserConnection& connection) {
            const auto answer = DriverConnection::Request(
                connection, zyr::kRequestGetProductString,
                [&](zyr::ClientSharedBlock& block) { block.size = static_cast<std::uint16_t>(text.size()); },
                [&](const zyr::ClientSharedBlock& block) {
                    // Looks at no more than 63 bytes, which leaves room for the NUL at index 63 at
                    // the latest. The cut can fall inside a UTF-8 character; GetProductString
                    // removes such a remainder.
                    const std::size_t length = strnlen(block.string, text.size() - 1);
                    std::memcpy(text.data(), block.string, length);
                    text[length] = '\0';
                });
            result = ResultOf(answer);
            return true;
        },
        nullptr, &refused);
    return RefusedResult(refused, result);
}

bool IsDriverLoadedFunc(const std::string& entryPath) {
    std::vector<ServiceObject> services;
    // Unknown is not loaded: the caller would otherwise never install the driver. A headset's arrival
    // waits a few seconds at most for a host that does not answer.
    if (DriverConnection::CheckLookUp(&services) != kIOReturnSuccess) return false;
    const auto served = DriverConnection::CheckServes(services, entryPath);
    // An instance that is held elsewhere or in use still counts as loaded, so a driver that is
    // merely occupied is not taken for a missing one.
    return served == DriverConnection::Served::Yes || served == DriverConnection::Served::HeldElsewhere ||
           served == DriverConnection::Served::InUse;
}

int TestEngineAgent::PSRead(const std::string& entryPath, std::uint16_t psKeyIndex,
                            std::vector<std::int64_t>& outData) {
    Trace("TestEngineAgent PSRead(): Entering..");
    Debug("TestEngineAgent PSRead(): path = " + entryPath);
    std::array<std::uint16_t, kMaxReadWords> words{};
    std::uint16_t count = 0;
    const int result = PSReadFunc(entryPath, psKeyIndex, words, count);
    // Takes the `count` words received and not the whole array. They widen from unsigned 16 bits,
    // so 0xFFFF arrives as 65535 and not as -1.
    if (result == 0) outData.insert(outData.end(), words.begin(), words.begin() + count);
    Debug("TestEngineAgent PSRead(): return " + std::to_string(result));
    Trace("TestEngine PSRead(): Exiting.");
    return result;
}

int TestEngineAgent::PSWrite(const std::string& entryPath, std::uint16_t psKeyIndex,
                             const std::vector<std::int64_t>& data) {
    Trace("TestEngineAgent PSWrite(): Entering..");
    Debug("TestEngineAgent PSWrite(): path = " + entryPath);
    std::vector<std::uint16_t> words(data.size());
    // The cast keeps the low 16 bits: 65537 becomes 1 and -1 becomes 0xFFFF.
    std::transform(data.begin(), data.end(), words.begin(),
                   [](std::int64_t number) { return static_cast<std::uint16_t>(number); });
    const int result = PSWriteFunc(entryPath, psKeyIndex, words);
    Debug("TestEngineAgent PSWrite(): return " + std::to_string(result));
    Trace("TestEngineAgent PSWrite(): Exiting.");
    return result;
}

int TestEngineAgent::PSClear(const std::string& entryPath, std::uint16_t psKeyIndex) {
    Trace("TestEngineAgent PSClear(): Entering..");
    Debug("TestEngineAgent PSClear(): path = " + entryPath);
    const int result = PSClearFunc(entryPath, psKeyIndex);
    Debug("TestEngineAgent PSClear(): return " + std::to_string(result));
    Trace("TestEngineAgent PSClear(): Exiting.");
    return result;
}

int TestEngineAgent::WarmReset(const std::string& entryPath) {
    Trace("TestEngineAgent WarmReset(): Entering..");
    Debug("TestEngineAgent WarmReset(): path = " + entryPath);
    // Set before the request goes out, because the headset can leave the bus before WarmResetFunc
    // has returned.
    DeviceManager_objc::setIsForceConnect(true);
    const int result = WarmResetFunc(entryPath);
    // Without an accepted reset the headset stays: no return to wait for.
    if (result != 0) DeviceManager_objc::setIsForceConnect(false);
    Debug("TestEngineAgent WarmReset(): return " + std::to_string(result));
    Trace("TestEngineAgent WarmReset(): Exiting.");
    return result;
}

std::string TestEngineAgent::GetProductString(const std::string& entryPath) {
    Trace("TestEngineAgent GetProductString(): Entering..");
    Debug("TestEngineAgent GetProductString(): path = " + entryPath);
    std::array<char, 64> buffer{};
    std::string text;
    // The result code ends here: the caller gets the same empty text for a failure as for an empty
    // product string.
    if (GetProductStringFunc(entryPath, buffer) != 0) {
        Debug("TestEngineAgent GetProductString(): return Empty string");
    } else {
        // Can be read as a C string because the buffer starts zeroed and GetProductStringFunc
        // terminates what it copies.
        text = WholeCharacters(buffer.data());
        Debug("TestEngineAgent GetProductString(): return " + text);
    }
    Trace("TestEngineAgent GetProductString(): Exiting.");
    return text;
}

bool TestEngineAgent::IsDriverLoaded(const std::string& entryPath) {
    Trace("TestEngineAgent IsDriverLoaded(): Entering..");
    Debug("TestEngineAgent IsDriverLoaded(): path = " + entryPath);
    return IsDriverLoadedFunc(entryPath);
}

// An absent text posts nothing. Level 5 here and 4 in Debug are the numbers TraceObjc and
// DebugObjc use, so the agent's lines share their scale.
void TestEngineAgent::Trace(const std::optional<std::string>& text) {
    if (text) LogMessage(*text, 5);
}

void TestEngineAgent::Debug(const std::optional<std::string>& text) {
    if (text) LogMessage(*text, 4);
}

// Takes the notification route, so the agent's lines are not written directly to the log files
// from here.
void TestEngineAgent::LogMessage(const std::string& text, int level) { LoggerObjc::LogMessage(text, level); }
