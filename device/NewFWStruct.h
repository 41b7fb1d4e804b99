#pragma once

#include <string>

// A headset name with the firmware version found for it.
struct NewFWStruct {
    std::string deviceName;
    std::string newFWVersion;
};
