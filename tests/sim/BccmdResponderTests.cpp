/*
 * Feeds raw HCI command bytes to a simulated Bluetooth chip and compares the raw event bytes it
 * answers with. BCCMD messages travel in vendor commands with opcode 0xFC00 and come back in
 * vendor events 0xFF, as little-endian 16-bit words: type, length in words, sequence, variable,
 * status, then the variable's own words. Command wraps a message for HandleCommand, which works on
 * the key stores passed with it, so what one command writes a later one reads. The responder
 * itself holds the first part of a split request until the rest arrives.
 */
#include <gtest/gtest.h>

#include "sim/BccmdResponder.h"

namespace {

using namespace sim;

// Puts the four-byte HCI header and descriptor before a message. The descriptor marks its place in
// a split message: 0x40 for the first fragment, 0x80 for the last, and 0xC2 carries both bits for
// a message in one piece.
std::vector<std::uint8_t> Command(std::uint8_t descriptor, const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> command(4 + message.size());
    command[0] = 0x00;  // opcode 0xFC00
    command[1] = 0xFC;
    // The parameter length counts the descriptor too, so 18 message bytes give 19 (0x13). It is a
    // single byte, which limits a message or fragment to 254 bytes.
    command[2] = static_cast<std::uint8_t>(message.size() + 1);
    command[3] = descriptor;
    std::copy(message.begin(), message.end(), command.begin() + 4);
    return command;
}

class BccmdResponderTest : public ::testing::Test {
  protected:
    BccmdResponder responder_;
    // Key 2 with two words is there from the start. store_ has to be declared before
    // implementation_, since members are initialised in the order of their declaration and the
    // reference is taken from store_.
    PsKeyStores store_{PsKeyStore{{0x0002, {0x1234, 0x0001}}}};
    PsKeyStore& implementation_ = store_.Store(kPsStoreImplementation);
};

TEST_F(BccmdResponderTest, PsSizeAnswer) {
    // Spelled out without Command, so that the header bytes are under test as well. Nine words are
    // 18 bytes, plus one for the descriptor: 19.
    const std::vector<std::uint8_t> kRequest = {
        0x00, 0xFC, 0x13, 0xC2,  // HCI 0xFC00, 19 bytes, BCCMD
        0x00, 0x00,              // get request
        0x09, 0x00,              // 9 words
        0x01, 0x00,              // sequence 1
        0x06, 0x30,              // PS size
        0x00, 0x00,              // status
        0x02, 0x00,              // key 2
        0x00, 0x00,              // size
        0x01, 0x00,              // stores
        0x00, 0x00,
    };
    const auto outcome = responder_.HandleCommand(kRequest, store_);
    ASSERT_EQ(outcome.events.size(), 1u);
    // An event has no opcode, so its message begins at byte 3, one earlier than in a command.
    // Apart from that the answer repeats the request with the type turned from 0 to 1 and the size
    // filled in.
    const std::vector<std::uint8_t> kAnswer = {
        0xFF, 0x13, 0xC2,  // vendor event, 19 bytes, BCCMD
        0x01, 0x00,        // get response
        0x09, 0x00,        // 9 words
        0x01, 0x00,        // sequence 1
        0x06, 0x30,        // PS size
        0x00, 0x00,        // status OK
        0x02, 0x00,        // key 2
        0x02, 0x00,        // size: 2 words
        0x01, 0x00,        // stores
        0x00, 0x00,
    };
    EXPECT_EQ(outcome.events[0], kAnswer);
}

TEST_F(BccmdResponderTest, PsReadAnswerCarriesTheWords) {
    // Ten words: five of header, then key 2, a count of 2 words, store 1, and two empty words that
    // the answer fills with the values.
    std::vector<std::uint8_t> message = {0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x03, 0x70, 0x00, 0x00,
                                         0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    const auto outcome = responder_.HandleCommand(Command(0xC2, message), store_);
    ASSERT_EQ(outcome.events.size(), 1u);
    const std::vector<std::uint8_t> kAnswer = {
        0xFF, 0x15, 0xC2,  // vendor event, 21 bytes, BCCMD
        0x01, 0x00,        // get response
        0x0A, 0x00,        // 10 words
        0x01, 0x00,        // sequence
        0x03, 0x70,        // PS
        0x00, 0x00,        // status OK
        0x02, 0x00,        // key 2
        0x02, 0x00,        // 2 words
        0x01, 0x00,        // stores
        0x34, 0x12,        // 0x1234
        0x01, 0x00,        // 0x0001
    };
    EXPECT_EQ(outcome.events[0], kAnswer);
}

TEST_F(BccmdResponderTest, ReadOfAnAbsentKeyAndOfTooFewWords) {
    std::vector<std::uint8_t> absent = {0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x03, 0x70, 0x00,
                                        0x00, 0x07, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    auto outcome = responder_.HandleCommand(Command(0xC2, absent), store_);
    ASSERT_EQ(outcome.events.size(), 1u);
    // Byte 11 is the low byte of the status: three bytes of event header, then the four words
    // type, length, sequence and variable, 3 + 8 = 11.
    EXPECT_EQ(outcome.events[0][11], kBccmdNoValue);

    // Key 2 holds two words but the request has room for one. The answer is an error and not a
    // shortened value.
    std::vector<std::uint8_t> tooFew = {0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x03, 0x70, 0x00,
                                        0x00, 0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    outcome = responder_.HandleCommand(Command(0xC2, tooFew), store_);
    EXPECT_EQ(outcome.events[0][11], kBccmdTooBig);
}

TEST_F(BccmdResponderTest, WriteClearAndWarmReset) {
    // Type 2 is a set request. The value 0xABCD goes out as CD AB, low byte first.
    std::vector<std::uint8_t> write = {0x02, 0x00, 0x09, 0x00, 0x01, 0x00, 0x03, 0x70, 0x00,
                                       0x00, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00, 0xCD, 0xAB};
    EXPECT_EQ(responder_.HandleCommand(Command(0xC2, write), store_).events.size(), 1u);
    EXPECT_EQ(implementation_[5], (std::vector<std::uint16_t>{0xABCD}));

    // Variable 0x500C removes key 5 from the store altogether; it doesn't leave an empty entry
    // behind, as count shows.
    std::vector<std::uint8_t> clear = {0x02, 0x00, 0x09, 0x00, 0x01, 0x00, 0x0C, 0x50, 0x00,
                                       0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    responder_.HandleCommand(Command(0xC2, clear), store_);
    EXPECT_FALSE(implementation_.count(5));

    // Variable 0x4002 asks for the warm reset. The request reaches the caller through
    // outcome.warmReset, because no event tells of it.
    std::vector<std::uint8_t> reset = {0x02, 0x00, 0x09, 0x00, 0x4D, 0x0E, 0x02, 0x40, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const auto outcome = responder_.HandleCommand(Command(0xC2, reset), store_);
    EXPECT_TRUE(outcome.warmReset);
    EXPECT_TRUE(outcome.events.empty()) << "the chip restarts without answering";
}

// A PS read of key 0x0010 for two words from `stores`; the answer's status and first word.
std::pair<std::uint16_t, std::uint16_t> ReadFrom(BccmdResponder& responder, PsKeyStores& stores,
                                                 std::uint8_t named) {
    // The stores word is a set of bits: 0x01 is the implementation store, 0x02 the factory store,
    // 0x03 both.
    std::vector<std::uint8_t> read = {0x00, 0x00, 0x0A, 0x00, 0x01,  0x00, 0x03, 0x70, 0x00, 0x00,
                                      0x10, 0x00, 0x02, 0x00, named, 0x00, 0x00, 0x00, 0x00, 0x00};
    // at(0) throws when no event came, which fails the test instead of reading past the end.
    const auto event = responder.HandleCommand(Command(0xC2, read), stores).events.at(0);
    // Joins the bytes low first: C7 FA becomes 0xFAC7. The first value word lies at 3 + 16 = 19,
    // after eight message words. Bytes 19 and 20 are read whatever the status, so a failed read
    // has to answer in full length too.
    return {static_cast<std::uint16_t>(event[11] | event[12] << 8),
            static_cast<std::uint16_t>(event[19] | event[20] << 8)};
}

TEST_F(BccmdResponderTest, ReadSeesOnlyTheStoresItNames) {
    // Two words long, because ReadFrom asks for two; a longer entry would be answered with an
    // error.
    store_.Store(kPsStoreFactory)[0x0010] = {0xFAC7, 0};
    // The implementation store alone (what the driver names): no such key there.
    EXPECT_EQ(ReadFrom(responder_, store_, 0x01).first, kBccmdNoValue);
    EXPECT_EQ(ReadFrom(responder_, store_, 0x02),
              std::make_pair(std::uint16_t{kBccmdOk}, std::uint16_t{0xFAC7}));
    // Written into the implementation store, the key hides the factory one from a read of both.
    implementation_[0x0010] = {0x1111, 0};
    EXPECT_EQ(ReadFrom(responder_, store_, 0x03).second, 0x1111);
    EXPECT_EQ(ReadFrom(responder_, store_, 0x00).second, 0x1111) << "none named: all, in the chip's order";
    // The factory value was hidden and not overwritten: named alone, its store still gives it.
    EXPECT_EQ(ReadFrom(responder_, store_, 0x02).second, 0xFAC7);

    // A write naming only the ROM is refused.
    std::vector<std::uint8_t> write = {0x02, 0x00, 0x09, 0x00, 0x01, 0x00, 0x03, 0x70, 0x00,
                                       0x00, 0x10, 0x00, 0x01, 0x00, 0x04, 0x00, 0xCD, 0xAB};
    EXPECT_EQ(responder_.HandleCommand(Command(0xC2, write), store_).events.at(0)[11], kBccmdReadOnly);
    // The refused write of 0xABCD left the value of the key as it was.
    EXPECT_EQ(ReadFrom(responder_, store_, 0x00).second, 0x1111);
}

TEST_F(BccmdResponderTest, FragmentedRequestIsJoinedAndLongAnswerFragmented) {
    // 128 words are 256 bytes, more than one command or event can carry, so both directions have
    // to be split.
    std::vector<std::uint16_t> words(128);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(i * 3);
    implementation_[9] = words;
    std::vector<std::uint8_t> message(16 + 256, 0);
    // The eight words before the values: get request, 136 words (272 bytes / 2), sequence 1,
    // variable 0x7003, status 0, key 9, 128 words, store 1.
    const std::uint16_t header[] = {0, 136, 1, 0x7003, 0, 9, 128, 1};
    for (std::size_t i = 0; i < 8; ++i) {
        message[2 * i] = static_cast<std::uint8_t>(header[i] & 0xFF);
        message[2 * i + 1] = static_cast<std::uint8_t>(header[i] >> 8);
    }
    // 254 bytes fill the first command to its limit of 255 with the descriptor. The remaining 272
    // - 254 = 18 go into the second.
    const std::vector<std::uint8_t> first(message.begin(), message.begin() + 254);
    const std::vector<std::uint8_t> rest(message.begin() + 254, message.end());
    // The first fragment is stored without an answer; the read runs when the fragment with the
    // 0x80 bit completes the message.
    EXPECT_TRUE(responder_.HandleCommand(Command(0x42, first), store_).events.empty());
    const auto outcome = responder_.HandleCommand(Command(0x82, rest), store_);
    ASSERT_EQ(outcome.events.size(), 2u);
    EXPECT_EQ(outcome.events[0][1], 255);
    EXPECT_EQ(outcome.events[0][2], 0x42);
    EXPECT_EQ(outcome.events[1][2], 0x82);
    // Each event has its own three header bytes, which are cut off before the two payloads are
    // joined.
    std::vector<std::uint8_t> answer(outcome.events[0].begin() + 3, outcome.events[0].end());
    answer.insert(answer.end(), outcome.events[1].begin() + 3, outcome.events[1].end());
    ASSERT_EQ(answer.size(), 272u);
    // The last word is 127 * 3 = 381 = 0x017D, so 0x7D must stand at byte 270. That byte came in
    // the second event, which shows that the parts were joined in order.
    EXPECT_EQ(answer[16 + 2 * 127], static_cast<std::uint8_t>((127 * 3) & 0xFF));
}

TEST_F(BccmdResponderTest, IncompleteCommandsAndOtherOpcodes) {
    // Shorter than its parameter length says: the controller waits for the rest and answers nothing.
    EXPECT_FALSE(
        responder_.HandleCommand(std::vector<std::uint8_t>{0x00, 0xFC, 0x13, 0xC2, 0x00}, store_).recognised);
    // A continuation fragment without its start is dropped.
    EXPECT_TRUE(
        responder_.HandleCommand(std::vector<std::uint8_t>{0x00, 0xFC, 0x03, 0x82, 0x01, 0x02}, store_)
            .events.empty());
    // HCI_Reset gets Command Complete.
    const auto reset = responder_.HandleCommand(std::vector<std::uint8_t>{0x03, 0x0C, 0x00}, store_);
    // Four parameter bytes follow: one command packet allowed, the opcode 0x0C03 with its low byte
    // first, and status 0.
    EXPECT_EQ(reset.events, (std::vector<std::vector<std::uint8_t>>{{0x0E, 4, 1, 0x03, 0x0C, 0x00}}));
    // An unknown variable answers NO_SUCH_VARID.
    std::vector<std::uint8_t> unknown = {0x00, 0x00, 0x06, 0x00, 0x01, 0x00,
                                         0x99, 0x99, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(responder_.HandleCommand(Command(0xC2, unknown), store_).events[0][11], kBccmdNoSuchVarid);
}

}  // namespace
