/*
 * Checks which strings count as web addresses, and that opening one passes through the installed
 * opener. A recording opener keeps each address it is handed and returns a preset answer, so a
 * refused address can be told from a failed open.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/WebAddress.h"

namespace {

class RecordingOpener final : public platform::system::UrlOpener {
  public:
    bool Open(const std::string& address) override {
        opened.push_back(address);
        return answer;
    }
    std::vector<std::string> opened;
    bool answer = true;
};

TEST(WebAddressTest, OnlyHttpAndHttpsAddressesAreWebAddresses) {
    struct Case {
        const char* address;
        bool web;
    } cases[] = {
        {"https://example.com/notes", true},
        {"HTTP://example.com", true},
        {"http://", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/usr/bin/xterm", false},
        {"-e https://example.com", false},
        {"https://example.com/a b", false},
        {"https://example.com/\nx", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::system::IsWebAddress(c.address), c.web) << c.address;
    }
}

TEST(WebAddressTest, OpenerSeesOnlyWebAddressesAndItsFailureIsReported) {
    auto opener = std::make_shared<RecordingOpener>();
    platform::system::SetUrlOpener(opener);
    EXPECT_TRUE(platform::system::OpenWebAddress("https://example.com/download"));
    EXPECT_FALSE(platform::system::OpenWebAddress("file:///tmp/x"));
    // The address below is still a valid one, so its false result can come only from the opener's
    // own answer.
    opener->answer = false;
    EXPECT_FALSE(platform::system::OpenWebAddress("http://example.com"));
    platform::system::SetUrlOpener(nullptr);
    // The local pointer keeps the recorder alive after it is uninstalled. The file address is
    // absent here, so it was refused before reaching the opener.
    EXPECT_EQ(opener->opened,
              (std::vector<std::string>{"https://example.com/download", "http://example.com"}));
}

}  // namespace
