#include "app/commands/list_command.h"

#include <cstdio>

#include "app/camera/camera_session.h"
#include "app/camera/sensors.h"
#include "app/cli/json_output.h"
#include "app/cli/option_conventions.h"

CLI::App* AddListCommand(CLI::App* program, ListOptions* options) {
    CLI::App* command = program->add_subcommand(
        "list",
        "List the cameras there are: the simulated camera, once for each image source it "
        "can be built with. Pick one with --device (or its short form --sensor).");
    command->add_flag("--json", options->json, "Print the list as JSON");
    return command;
}

int RunList(const ListOptions& options) {
    if (options.json) {
        json_output::Json cameras = json_output::Json::array();
        for (const SensorChoice& camera : Sensors()) {
            cameras.push_back({{"id", std::string("sim-") + camera.name},
                               {"device", std::string("sim:") + camera.name},
                               {"sensor", camera.name},
                               {"description", camera.description},
                               {"bus", "simulated USB 1.1"}});
        }
        std::fputs(json_output::Text(cameras).c_str(), stdout);
        return 0;
    }
    std::printf("Available cameras:\n");
    int index = 1;
    for (const SensorChoice& camera : Sensors()) {
        std::printf("%d: simulated USB camera with %s [--device sim:%s]\n", index++,
                    camera.description, camera.name);
    }
    return 0;
}
