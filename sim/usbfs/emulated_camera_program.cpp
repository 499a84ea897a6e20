/*
 * Restarts the running program with umockdev's preload library in LD_PRELOAD, then builds the
 * emulated camera for the image source named in the environment and plugs it in. A restart
 * replaces the process, so a first run normally ends at execv and the second one does the rest.
 * The preload has to come first because the camera refuses to start without it.
 */
#include "sim/usbfs/emulated_camera_program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace sim {

void EnsureUnderPreload() {
    if (EmulatedUsbCamera::UnderPreload()) {
        return;
    }
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(file, word, '\0');) {
        words.push_back(word);
    }
    // Pointers are taken only once words is complete: a growing vector moves its strings, and
    // short ones carry their characters with them.
    std::vector<char*> args;
    for (std::string& word : words) {
        args.push_back(word.data());
    }
    args.push_back(nullptr);
    const char* previous = std::getenv("LD_PRELOAD");
    std::string preload = "libumockdev-preload.so.0";
    if (previous != nullptr && *previous != '\0') {
        // An earlier preload stays, behind umockdev's: /a.so becomes
        // libumockdev-preload.so.0:/a.so.
        preload += std::string(":") + previous;
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    execv("/proc/self/exe", args.data());
    std::fprintf(stderr, "could not run again under umockdev's preload: %s\n",
                 std::strerror(errno));
}

int StartEmulatedCameraProgram(char** argv, std::unique_ptr<EmulatedUsbCamera>* camera) {
    (void)argv;
    EnsureUnderPreload();
    if (!EmulatedUsbCamera::UnderPreload()) {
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
        // An unknown name exits with 2, a camera that does not start with 1.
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
