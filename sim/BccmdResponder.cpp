/*
 * Plays the device's side of a BCCMD exchange over HCI. HandleCommand takes one HCI command,
 * gathers vendor fragments per channel in fragments_ and hands a finished message to
 * HandleMessage, which reads or changes the caller's PsKeyStores and has BccmdEvents cut the
 * answer into events. The fragments of a message must reach the same responder in order, because
 * the unfinished part is kept there between calls.
 */
#include "sim/BccmdResponder.h"

#include <algorithm>

namespace sim {

namespace {

// Words are little-endian: bytes 34 12 (hex) read as 0x1234. A word past the end reads as 0, so
// callers must check lengths themselves where 0 would mislead.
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

// The first store holding a key wins, so a transient value hides an implementation, factory or ROM
// value of the same key.
constexpr PsStore kSearchOrder[] = {kPsStoreTransient, kPsStoreImplementation, kPsStoreFactory, kPsStoreRom};

// A mask of 0 stands for all stores; otherwise one shared bit is enough.
bool Names(std::uint16_t stores, PsStore store) { return stores == 0 || (stores & store) != 0; }

}  // namespace

const PsKeyStore& PsKeyStores::Store(PsStore store) const {
    static const PsKeyStore kEmpty;
    auto it = stores_.find(store);
    return it == stores_.end() ? kEmpty : it->second;
}

// The result points into the store itself, so it must not be used after the key is erased.
const std::vector<std::uint16_t>* PsKeyStores::Find(std::uint16_t key, std::uint16_t stores) const {
    for (PsStore store : kSearchOrder) {
        if (!Names(stores, store)) continue;
        const auto& keys = Store(store);
        if (auto it = keys.find(key); it != keys.end()) return &it->second;
    }
    return nullptr;
}

// Writes to one store, the first writable one named in search order: a mask naming implementation
// and factory changes implementation alone. Here 0 means implementation, not all stores. Returns
// false when the mask names no writable store.
bool PsKeyStores::Set(std::uint16_t key, std::vector<std::uint16_t> words, std::uint16_t stores) {
    if (stores == 0) stores = kPsStoreImplementation;
    for (PsStore store : kSearchOrder) {
        if (store == kPsStoreRom || !(stores & store)) continue;
        stores_[store][key] = std::move(words);
        return true;
    }
    return false;
}

// Unlike Set, clears the key from each writable store named, with 0 naming them all. The result
// tells whether such a store was named, not whether the key was there.
bool PsKeyStores::Erase(std::uint16_t key, std::uint16_t stores) {
    bool named = false;
    for (PsStore store : kSearchOrder) {
        if (store == kPsStoreRom || !Names(stores, store)) continue;
        named = true;
        if (auto it = stores_.find(store); it != stores_.end()) it->second.erase(key);
    }
    return named;
}

std::vector<std::vector<std::uint8_t>> BccmdEvents(std::span<const std::uint8_t> message) {
    std::vector<std::vector<std::uint8_t>> events;
    std::size_t offset = 0;
    do {
        // The event's length byte holds at most 255 and also counts the descriptor, leaving 254
        // for data. A 300-byte message becomes events of 254 and 46 bytes, with length bytes 255
        // and 47. An empty message still yields one event, marked both first and last.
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
                                                      PsKeyStores& stores) {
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
    // A first fragment discards whatever was unfinished on its channel.
    if (descriptor & kFragmentFirst)
        pending.assign(payload.begin(), payload.end());
    else if (!pending.empty())
        pending.insert(pending.end(), payload.begin(), payload.end());
    else
        return outcome;  // a continuation without a start
    if (!(descriptor & kFragmentLast)) return outcome;
    std::vector<std::uint8_t> message;
    // The swap empties the channel's buffer, so a stray continuation afterwards is ignored instead
    // of extending a finished message.
    message.swap(pending);
    if (channel != kBccmdChannel) return outcome;
    Outcome answer = HandleMessage(message, stores);
    answer.recognised = true;
    return answer;
}

BccmdResponder::Outcome BccmdResponder::HandleMessage(std::span<const std::uint8_t> message,
                                                      PsKeyStores& stores) {
    Outcome outcome;
    if (message.size() < 2 * kHeaderWords) return outcome;
    const std::uint16_t type = Word(message, 0);
    const std::size_t lengthWords = Word(message, 1);
    const std::uint16_t variable = Word(message, 3);

    // Tested before the length check, so a reset takes effect whatever its length word says.
    if (type == kBccmdSetRequest && variable == kVarWarmReset) {
        outcome.warmReset = true;  // the chip restarts at once and answers nothing
        return outcome;
    }

    // The answer starts as a copy of the request, which is how the sequence number and variable
    // are echoed. Everything else must be written into it before answer() is called, since that
    // builds the events.
    std::vector<std::uint8_t> response(message.begin(), message.end());
    SetWord(response, 0, kBccmdGetResponse);
    auto answer = [&](std::uint16_t status) {
        SetWord(response, 4, status);
        outcome.events = BccmdEvents(response);
        return outcome;
    };

    // The length word counts words, header included: a length of 8 needs at least 16 bytes.
    if (lengthWords < kHeaderWords || lengthWords * 2 > message.size() ||
        (type != kBccmdGetRequest && type != kBccmdSetRequest))
        return answer(kBccmdBadRequest);
    // Drops bytes beyond the declared length, so they are not echoed.
    response.resize(lengthWords * 2);

    const std::size_t payloadWords = lengthWords - kHeaderWords;
    // May be 0 or a trailing word when the payload is empty; each case checks payloadWords before
    // using it.
    const std::uint16_t key = Word(message, 5);
    switch (variable) {
        case kVarPsSize: {
            // key, size, stores
            if (type != kBccmdGetRequest || payloadWords < 3) return answer(kBccmdBadRequest);
            const auto* words = stores.Find(key, Word(message, 7));
            SetWord(response, 6, words ? static_cast<std::uint16_t>(words->size()) : 0);
            return answer(words ? kBccmdOk : kBccmdNoValue);
        }
        case kVarPs: {
            // key, length, stores, words
            if (payloadWords < 3) return answer(kBccmdBadRequest);
            const std::size_t count = Word(message, 6);
            const std::uint16_t named = Word(message, 7);
            // With a length of 12 words the payload is 7, and 4 remain for the value.
            const std::size_t room = payloadWords - 3;
            if (type == kBccmdSetRequest) {
                // Without this check, words missing from the request would be stored as zeros.
                if (count > room) return answer(kBccmdBadRequest);
                std::vector<std::uint16_t> words(count);
                for (std::size_t i = 0; i < count; ++i)
                    words[i] = Word(message, 8 + i);
                return answer(stores.Set(key, std::move(words), named) ? kBccmdOk : kBccmdReadOnly);
            }
            const auto* words = stores.Find(key, named);
            // Cleared before the failure answers too, so the requester's own words never come back
            // looking like a value.
            for (std::size_t i = 0; i < room; ++i)
                SetWord(response, 8 + i, 0);
            if (!words) return answer(kBccmdNoValue);
            // A value is never cut short: 4 stored words with a count of 4 but room for 3 give
            // kBccmdTooBig.
            if (count < words->size() || room < words->size()) return answer(kBccmdTooBig);
            for (std::size_t i = 0; i < words->size(); ++i)
                SetWord(response, 8 + i, (*words)[i]);
            // The stored length replaces the requested count; any room beyond it stays zero.
            SetWord(response, 6, static_cast<std::uint16_t>(words->size()));
            return answer(kBccmdOk);
        }
        case kVarPsClear:
            // key, stores
            if (type != kBccmdSetRequest || payloadWords < 2) return answer(kBccmdBadRequest);
            return answer(stores.Erase(key, Word(message, 6)) ? kBccmdOk : kBccmdReadOnly);
        default:
            return answer(kBccmdNoSuchVarid);
    }
}

}  // namespace sim
