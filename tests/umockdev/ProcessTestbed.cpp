// umockdev's testbed of each program here, made before its first test: making one sets UMOCKDEV_DIR,
// and once the tests run the environment stays as it is (testsupport::FreezeEnvironment).
#include <gtest/gtest.h>

#include "tests/support/UmockdevBridge.h"

namespace {

class UmockdevTestbed final : public ::testing::Environment {
  public:
    void SetUp() override {
        // Without the preload each test says so itself.
        if (testsupport::UmockdevBridge::PreloadActive()) testsupport::UmockdevBridge::MakeTestbed();
    }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new UmockdevTestbed);

}  // namespace
