// Another process that changes the record of the updates under way, for the test of its lock: with the
// places below ROOT, once it has written a byte to the descriptor READY and read GO to its end, it keeps
// COUNT records of its own (ids and serial numbers PREFIX0 …), then forgets them and keeps them again,
// ROUNDS times, and answers 0 when every record was kept.
//
//   updates_under_way_writer ROOT PREFIX COUNT ROUNDS READY GO
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "device/UpdatesUnderWay.h"
#include "platform/store/Places.h"

namespace {

// On a loaded machine the other writer may hold the lock past the wait while its write goes to the disk:
// a record refused for the lock alone is not lost, the caller is told, and this writer asks again (each
// ask waits the lock's own time first).
bool KeepAskingAgainForTheLock(const UpdateUnderWay& update) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        const auto kept = UpdatesUnderWay::Keep(update);
        if (kept || kept.error != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) return bool(kept);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) return 2;
    platform::store::SetRootForTesting(std::string(argv[1]));
    const std::string prefix = argv[2];
    const int count = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);
    // Ports of their own: no record of the other process is this one's headset.
    const std::int64_t firstPort = prefix == "a" ? 0x1100000 : 0x2100000;
    // Both writers start together, whatever it took each to start.
    const int ready = std::atoi(argv[5]);
    const int go = std::atoi(argv[6]);
    if (::write(ready, "\n", 1) != 1) return 3;
    ::close(ready);
    char byte;
    while (::read(go, &byte, 1) > 0) {
    }
    ::close(go);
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
            kept = KeepAskingAgainForTheLock(update) && kept;
        }
        if (round + 1 == rounds) break;
        for (int i = 0; i < count; ++i)
            UpdatesUnderWay::Forget(prefix + std::to_string(i));
    }
    return kept ? 0 : 1;
}
