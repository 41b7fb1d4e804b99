// The application's end while the administrator's prompt of a driver decision is up: the end ends the
// privileged run it started, so that the prompt goes with the application instead of staying on the
// screen, where answering it would restart the driver host or install a driver with no one told. Its
// child, a program standing in for pkexec that waits for an answer, is ended and reaped; nothing is told
// and nothing more is run after it.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/CompositionRoot.h"
#include "platform/dispatch/Jobs.h"
#include "platform/system/PrivilegedRunner.h"
#include "service/FWServerData.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/updates/PackagedHost.h"
#include "updates/CheckerDeviceHooks.h"
#include "updates/DriverChecker.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Whether a process `pid` is there, a zombie included: one that ended and was reaped is not.
bool IsThere(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(PromptAtTheEndTest, TheEndEndsThePrivilegedRunOfThePromptUpAndNothingIsToldAfterIt) {
    HeadsetWorld world(0);
    const auto runner = std::make_shared<platform::system::FakePrivilegedRunner>();
    platform::system::SetPrivilegedRunner(runner);
    // The driver checker with the packaged driver host installed below the world's folder: the host can be
    // restarted.
    const auto checker = DriverChecker::Create(world.Service().shared_from_this());
    updatestest::PutPackagedHost(world.Root());
    checker->SetSystemRoot(world.Root());
    world.Manager().SetDriverReloader(std::make_shared<DriverReloadHooks>(checker));
    // The prompt: a program that says who it is and waits for an answer that never comes.
    const std::string prompt = world.Root() + "/prompt";
    const std::string said = world.Root() + "/prompt.pid";
    std::ofstream(prompt) << "#!/bin/sh\necho $$ > \"$1.part\" && mv \"$1.part\" \"$1\"\nexec sleep 600\n";
    std::filesystem::permissions(prompt, std::filesystem::perms::owner_all);
    runner->RunDirectly(prompt, {said});

    // A headset the host answers for and does not serve: the host is to be restarted.
    world.Plug(HeadsetSpec().Edit([](sim::HeadsetConfig& config) {
        config.editRunTimeLayout = [before = config.editRunTimeLayout](sim::DeviceLayout& layout) {
            if (before) before(layout);
            std::erase_if(layout.interfaces, [](const sim::InterfaceLayout& interface) {
                return interface.function == sim::InterfaceFunction::Dfu;
            });
        };
    }));
    ASSERT_TRUE(world.RunUntil([&] { return std::filesystem::exists(said); }, 60s)) << "no prompt came up";
    pid_t pid = 0;
    std::ifstream(said) >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(IsThere(pid));
    const auto told = world.Banners();

    // The application's end, up to the queues.
    for (const auto& step : CompositionRoot::EndSteps().first)
        EXPECT_TRUE(step.end(1500ms)) << step.what << " did not end";
    EXPECT_TRUE(Eventually([&] { return !IsThere(pid); }, 10s)) << "the prompt outlives the application";
    // The decision's run has returned: nothing is told or run after it. The main run loop is served
    // meanwhile, as the program's end serves it: the event pass hands its own end to it.
    EXPECT_TRUE(world.ServeUntil([&] { return world.PassEnded(); }));
    EXPECT_EQ(world.Banners(), told);
    EXPECT_EQ(runner->Calls().size(), 1u);

    if (IsThere(pid)) ::kill(pid, SIGKILL);
    platform::ResetShutdownForTesting();
    world.Manager().SetDriverReloader(nullptr);
    platform::system::SetPrivilegedRunner(nullptr);
}

}  // namespace
