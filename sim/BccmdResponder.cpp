#include "sim/BccmdResponder.h"

#include <algorithm>

namespace sim {

namespace {

std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t index) {
    const std::size_t at = 2 * index;
    return at + 1 < bytes.size() ? static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)) : 0;
}

void SetWord(std::vector<std::uint8_t>& bytes, std::size_t index, std::uint16_t value) {
    const std::size_t at = 2 * index;
    if (at + 1 < bytes.size()) {
        bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
    }
}

constexpr std::size_t kHeaderWords = 5;  // type, length, sequence, variable, status

}  // namespace

std::vector<std::vector<std::uint8_t>> BccmdEvents(std::span<const std::uint8_t> message) {
    std::vector<std::vector<std::uint8_t>> events;
    std::size_t offset = 0;
    do {
        const std::size_t chunk = std::min<std::size_t>(254, message.size() - offset);
        std::uint8_t descriptor = kBccmdChannel;
        if (offset == 0) descriptor |= kFragmentFirst;
        if (offset + chunk == message.size()) descriptor |= kFragmentLast;
        std::vector<std::uint8_t> event{kHciVendorEvent, static_cast<std::uint8_t>(chunk + 1), descriptor};
        event.insert(event.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                     message.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
        events.push_back(std::move(event));
        offset += chunk;
    } while (offset < message.size());
    return events;
}

BccmdResponder::Outcome BccmdResponder::HandleCommand(std::span<const std::uint8_t> command,
                                                      PsKeyStore& store) {
    Outcome outcome;
    if (command.size() < 3 || command.size() < 3u + command[2])
        return outcome;  // not a whole HCI command: the controller waits for the rest in vain
    outcome.recognised = true;
    const std::uint16_t opcode = static_cast<std::uint16_t>(command[0] | (command[1] << 8));
    const auto parameters = command.subspan(3, command[2]);
    if (opcode != kHciVendorOpcode) {
        // Command Complete for HCI_Reset, Command Status "unknown command" for anything else.
        if (opcode == 0x0C03)
            outcome.events.push_back({0x0E, 4, 1, command[0], command[1], 0x00});
        else
            outcome.events.push_back({0x0F, 4, 0x01, 1, command[0], command[1]});
        return outcome;
    }
    if (parameters.empty()) return outcome;
    const std::uint8_t descriptor = parameters[0];
    const std::uint8_t channel = descriptor & 0x3F;
    const auto payload = parameters.subspan(1);
    auto& pending = fragments_[channel];
    if (descriptor & kFragmentFirst)
        pending.assign(payload.begin(), payload.end());
    else if (!pending.empty())
        pending.insert(pending.end(), payload.begin(), payload.end());
    else
        return outcome;  // a continuation without a start
    if (!(descriptor & kFragmentLast)) return outcome;
    std::vector<std::uint8_t> message;
    message.swap(pending);
    if (channel != kBccmdChannel) return outcome;
    Outcome answer = HandleMessage(message, store);
    answer.recognised = true;
    return answer;
}

BccmdResponder::Outcome BccmdResponder::HandleMessage(std::span<const std::uint8_t> message,
                                                      PsKeyStore& store) {
    Outcome outcome;
    if (message.size() < 2 * kHeaderWords) return outcome;
    const std::uint16_t type = Word(message, 0);
    const std::size_t lengthWords = Word(message, 1);
    const std::uint16_t variable = Word(message, 3);

    if (type == kBccmdSetRequest && variable == kVarWarmReset) {
        outcome.warmReset = true;  // the chip restarts at once and answers nothing
        return outcome;
    }

    std::vector<std::uint8_t> response(message.begin(), message.end());
    SetWord(response, 0, kBccmdGetResponse);
    auto answer = [&](std::uint16_t status) {
        SetWord(response, 4, status);
        outcome.events = BccmdEvents(response);
        return outcome;
    };

    if (lengthWords < kHeaderWords || lengthWords * 2 > message.size() ||
        (type != kBccmdGetRequest && type != kBccmdSetRequest))
        return answer(kBccmdBadRequest);
    response.resize(lengthWords * 2);

    const std::size_t payloadWords = lengthWords - kHeaderWords;
    const std::uint16_t key = Word(message, 5);
    switch (variable) {
        case kVarPsSize: {
            if (type != kBccmdGetRequest || payloadWords < 2) return answer(kBccmdBadRequest);
            auto it = store.find(key);
            SetWord(response, 6, it == store.end() ? 0 : static_cast<std::uint16_t>(it->second.size()));
            return answer(it == store.end() ? kBccmdNoValue : kBccmdOk);
        }
        case kVarPs: {
            if (payloadWords < 3) return answer(kBccmdBadRequest);
            const std::size_t count = Word(message, 6);
            const std::size_t room = payloadWords - 3;
            if (type == kBccmdSetRequest) {
                if (count > room) return answer(kBccmdBadRequest);
                std::vector<std::uint16_t> words(count);
                for (std::size_t i = 0; i < count; ++i)
                    words[i] = Word(message, 8 + i);
                store[key] = std::move(words);
                return answer(kBccmdOk);
            }
            auto it = store.find(key);
            for (std::size_t i = 0; i < room; ++i)
                SetWord(response, 8 + i, 0);
            if (it == store.end()) return answer(kBccmdNoValue);
            if (count < it->second.size() || room < it->second.size()) return answer(kBccmdTooBig);
            for (std::size_t i = 0; i < it->second.size(); ++i)
                SetWord(response, 8 + i, it->second[i]);
            SetWord(response, 6, static_cast<std::uint16_t>(it->second.size()));
            return answer(kBccmdOk);
        }
        case kVarPsClear:
            if (type != kBccmdSetRequest) return answer(kBccmdBadRequest);
            store.erase(key);
            return answer(kBccmdOk);
        default:
            return answer(kBccmdNoSuchVarid);
    }
}

}  // namespace sim
