#include "app/commands/list_command.h"

#include <cstdio>

#include "app/camera/camera_session.h"
#include "app/camera/driver_session.h"
#include "app/cli/json_output.h"
#include "app/cli/option_conventions.h"

namespace {

// The cameras are the simulated builds, one for each image source; the number is the camera's
// instance under its device class, which names its settings key.
struct CameraEntry {
    const char* sensor;
    const char* description;
};
constexpr CameraEntry kCameras[] = {
    {"saa7111", "video decoder (composite and S-Video inputs, TV tuner and audio)"},
    {"ov7620", "OV7620 CMOS sensor"},
    {"sanyo", "Sanyo sensor (mounted upside down)"},
    {"hei", "HEI sensor (sees the scene mirrored)"},
};

}  // namespace

CLI::App* AddListCommand(CLI::App* program, ListOptions* options) {
    CLI::App* command = program->add_subcommand(
        "list",
        "List the cameras there are: the simulated camera, once for each image source it "
        "can be built with. Pick one with --sensor.");
    command->add_flag("--json", options->json, "Print the list as JSON");
    return command;
}

int RunList(const ListOptions& options) {
    if (options.json) {
        json_output::Json cameras = json_output::Json::array();
        for (const CameraEntry& camera : kCameras) {
            cameras.push_back({{"id", std::string("sim-") + camera.sensor},
                               {"sensor", camera.sensor},
                               {"description", camera.description},
                               {"bus", "simulated USB 1.1"}});
        }
        std::fputs(json_output::Text(cameras).c_str(), stdout);
        return 0;
    }
    std::printf("Available cameras:\n");
    int index = 1;
    for (const CameraEntry& camera : kCameras) {
        std::printf("%d: simulated USB camera with %s [--sensor %s]\n", index++, camera.description,
                    camera.sensor);
    }
    return 0;
}
