#include "sim/usbfs/emulated_camera_program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sim {

int StartEmulatedCameraProgram(char** argv, std::unique_ptr<EmulatedUsbCamera>* camera) {
    if (!EmulatedUsbCamera::UnderPreload()) {
        const char* previous = std::getenv("LD_PRELOAD");
        std::string preload = "libumockdev-preload.so.0";
        if (previous != nullptr && *previous != '\0') {
            preload += std::string(":") + previous;
        }
        setenv("LD_PRELOAD", preload.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "pccam-emulated: could not run again under umockdev's preload: %s\n",
                     std::strerror(errno));
        return 1;
    }
    const char* kind = std::getenv("PCCAM_EMULATED_SENSOR");
    const std::string name = kind != nullptr ? kind : "ov7620";
    ImageSource source = ImageSource::kOv7620;
    if (name == "saa7111") {
        source = ImageSource::kSaa7111;
    } else if (name == "sanyo") {
        source = ImageSource::kSanyo;
    } else if (name == "hei") {
        source = ImageSource::kHei;
    } else if (name != "ov7620") {
        std::fprintf(stderr,
                     "pccam-emulated: PCCAM_EMULATED_SENSOR is saa7111, ov7620, sanyo or hei, "
                     "not '%s'\n",
                     name.c_str());
        return 2;
    }
    *camera = std::make_unique<EmulatedUsbCamera>(source, source == ImageSource::kSaa7111);
    std::string error;
    if (!(*camera)->Start(&error)) {
        std::fprintf(stderr, "pccam-emulated: %s\n", error.c_str());
        return 1;
    }
    return -1;
}

}  // namespace sim
