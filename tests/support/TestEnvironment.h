#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Clock.h"

namespace testsupport {

// A fresh temporary folder, removed with everything in it when the object goes.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Waits in real time, polling, until `condition` holds; for effects that happen on other threads.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds guard = std::chrono::milliseconds(5000));

// Every place of the program below a fresh temporary folder, and a fake clock that moves only when
// the test says so.
class CorvaneTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    platform::FakeClock& Clock() { return *clock_; }
    const std::string& Root() const { return root_->Path(); }
    // Serves the main run loop on the test's thread until `condition` holds.
    bool RunMainUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds guard = std::chrono::milliseconds(5000));

  private:
    std::unique_ptr<TemporaryFolder> root_;
    std::shared_ptr<platform::FakeClock> clock_;
};

}  // namespace testsupport
