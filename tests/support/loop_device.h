// A loop device over a file, detached when the object goes (also when a
// test fails half way); `device` is empty when none can be had.
#ifndef TEST_LOOP_DEVICE_H
#define TEST_LOOP_DEVICE_H

#include <string>

#include "oracles.h"

class LoopDevice
{
public:
    // block: the device's logical sector size (0: the default).
    explicit LoopDevice(const std::string &file, unsigned block = 0)
    {
        std::string out;
        const std::string size = block ? " -b " + std::to_string(block) : std::string();
        if (oracle::run_command("losetup -f --show" + size + " " + oracle::shell_quote(file) + " 2>/dev/null",
                                &out) == 0)
            device = out.substr(0, out.find('\n'));
    }
    ~LoopDevice()
    {
        if (!device.empty())
            oracle::run_command("losetup -d " + oracle::shell_quote(device));
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    std::string device;
};

#endif
