// Another process that changes the record of the updates under way, for the test of its lock: with the
// places below ROOT, once it has made the file ROOT/ready-PREFIX and found ROOT/go there, it keeps COUNT
// records of its own (ids and serial numbers PREFIX0 …), then forgets them and keeps them again, ROUNDS
// times, and answers 0 when every record was kept.
//
//   updates_under_way_writer ROOT PREFIX COUNT ROUNDS
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "device/UpdatesUnderWay.h"
#include "platform/store/Places.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    platform::store::SetRootForTesting(std::string(argv[1]));
    const std::string prefix = argv[2];
    const int count = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);
    // Ports of their own: no record of the other process is this one's headset.
    const std::int64_t firstPort = prefix == "a" ? 0x1100000 : 0x2100000;
    // Both writers start together, whatever it took each to start.
    std::ofstream(std::string(argv[1]) + "/ready-" + prefix).put('\n');
    while (!std::filesystem::exists(std::string(argv[1]) + "/go"))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool kept = true;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < count; ++i) {
            UpdateUnderWay update;
            update.Id = prefix + std::to_string(i);
            update.DeviceModelId = 1;
            update.DeviceModelName = "Kestrel 52";
            update.FirmwareId = 3;
            update.FirmwareVersion = "1.3";
            update.LocationId = firstPort + i;
            update.SerialNumber = update.Id;
            kept = UpdatesUnderWay::Keep(update) && kept;
        }
        if (round + 1 == rounds) break;
        for (int i = 0; i < count; ++i)
            UpdatesUnderWay::Forget(prefix + std::to_string(i));
    }
    return kept ? 0 : 1;
}
