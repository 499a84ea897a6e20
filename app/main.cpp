// pccam: the command-line program through which the driver is used.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cli/option_conventions.h"
#include "app/commands/controls_command.h"
#include "app/commands/decode_command.h"
#include "app/commands/demo_command.h"
#include "app/commands/list_command.h"
#include "app/commands/list_formats_command.h"
#include "app/commands/pass_through_commands.h"
#include "app/commands/program_launch.h"
#include "app/commands/regs_command.h"
#include "app/commands/serve_command.h"
#include "app/commands/stream_command.h"
#include "app/commands/v4l2_command.h"
#ifdef PCCAM_EMULATED_CAMERA
#include <cstdio>

#include "app/cli/camera_options.h"
#include "app/commands/run_command.h"
#include "sim/usbfs/emulated_camera_program.h"
#endif
#include "platform/kernel/registry.h"

#ifdef PCCAM_EMULATED_CAMERA
namespace {

// The emulation answers from this process, so a program runs as its child. Under `v4l2` the
// camera is the emulated one unless --device or --sensor names another, and a --source for it is
// the emulated camera's picture.
int RunEmulatedV4l2(V4l2Options options, bool sensorGiven, sim::EmulatedUsbCamera& emulated) {
    // The emulated camera is chosen only when neither option was used. The text is "usb:" and two
    // hexadecimal numbers padded to four digits, 13 characters for 16-bit ids, so 32 bytes leave
    // room for the terminator.
    if (options.device.empty() && !sensorGiven) {
        char device[32];
        std::snprintf(device, sizeof(device), "usb:%04x:%04x", sim::kEmulatedVendor,
                      sim::kEmulatedProduct);
        options.device = device;
    }
    // The source goes to the emulated camera only if the device resolves to a USB one. When
    // ResolveDevice fails, its error is dropped here and the untouched options go on to RunV4l2.
    cli::DeviceChoice choice;
    std::string error;
    if (!options.source.empty() && options.stray.empty() &&
        cli::ResolveDevice(options.device, options.sensor, &choice, &error) &&
        !choice.usb.empty()) {
        if (!emulated.Camera().SetSource(options.source, &error)) {
            return cli::Failure("v4l2", error);
        }
        // Cleared because the emulated camera has already taken it; RunV4l2 must not see the
        // source a second time. The options are this function's own copy, so main's stay as
        // parsed.
        options.source.clear();
    }
    return RunV4l2(options, program_launch::Spawn);
}

// Checks the options before touching the camera, so a refused command line leaves its picture as
// it was. A source that cannot be set ends the command before the program is run.
int RunEmulatedProgram(const RunOptions& options, sim::EmulatedUsbCamera& emulated) {
    if (const int code = CheckRun(options); code != 0) {
        return code;
    }
    std::string error;
    if (!options.source.empty() && !emulated.Camera().SetSource(options.source, &error)) {
        return cli::Failure("run", error);
    }
    return RunProgram(options);
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef PCCAM_EMULATED_CAMERA
    // pccam with the simulated camera emulated on usbfs, reached through libusb.
    std::unique_ptr<sim::EmulatedUsbCamera> emulated;
    // A result of 0 or more is the exit status and ends the process here; a negative one means
    // carry on as pccam. This runs before any parsing, on the raw arguments.
    if (const int code = sim::StartEmulatedCameraProgram(argv, &emulated); code >= 0) {
        return code;
    }
#endif
    CLI::App app{"pccam: the USB PC-camera driver, its simulated camera and tools", "pccam"};
    cli::SetUpProgram(&app, PCCAM_VERSION);

    // Parsing fills these and the lambdas below read them by reference, so they are declared ahead
    // of the table and outlive it. A lambda sees the parsed values because it is called only after
    // ParseCommandLine.
    DemoOptions demo;
    DecodeOptions decode;
    ListOptions cameras;
    ListFormatsOptions list;
    StreamOptions stream;
    RegsOptions regs;
    ControlsOptions controls;
    SetOptions set;
    I2cOptions i2c;
    RegOptions reg;
    ServeOptions serve;
    V4l2Options v4l2;
    // Each command with what runs it once it is chosen, in the order help lists them.
    std::vector<std::pair<CLI::App*, std::function<int()>>> commands = {
        {AddDemoCommand(&app, &demo), [&] { return RunDemo(demo); }},
        {AddDecodeCommand(&app, &decode), [&] { return RunDecode(decode); }},
        {AddListCommand(&app, &cameras), [&] { return RunList(cameras); }},
        {AddListFormatsCommand(&app, &list), [&] { return RunListFormats(list); }},
        {AddStreamCommand(&app, &stream), [&] { return RunStream(stream); }},
        {AddRegsCommand(&app, &regs), [&] { return RunRegs(regs); }},
        {AddControlsCommand(&app, &controls), [&] { return RunControls(controls); }},
        {AddSetCommand(&app, &set), [&] { return RunSet(set); }},
        {AddI2cCommand(&app, &i2c), [&] { return RunI2c(i2c); }},
        {AddRegCommand(&app, &reg), [&] { return RunReg(reg); }},
        {AddServeCommand(&app, &serve), [&] { return RunServe(serve); }},
        {AddV4l2Command(&app, &v4l2),
         [&] {
#ifdef PCCAM_EMULATED_CAMERA
             // Counts uses of the option rather than looking at its value, so giving --sensor with
             // its default value still counts as naming a camera. The count is meaningful only
             // after parsing, which is why it is read inside the lambda.
             const bool sensorGiven = app.get_subcommand("v4l2")->get_option("--sensor")->count();
             return RunEmulatedV4l2(v4l2, sensorGiven, *emulated);
#else
             return RunV4l2(v4l2, program_launch::Exec);
#endif
         }},
    };
#ifdef PCCAM_EMULATED_CAMERA
    // Exists only in the emulated build, and is appended last, so it follows the other commands in
    // the table.
    RunOptions run;
    commands.emplace_back(AddRunCommand(&app, &run),
                          [&] { return RunEmulatedProgram(run, *emulated); });
#endif

    // Same convention as above: 0 or more is an exit status to return at once, and a negative
    // result means a command may now run.
    if (const int code = cli::ParseCommandLine(&app, argc, argv); code >= 0) {
        return code;
    }
    // Runs the first command in table order that was parsed, and its result becomes the exit
    // status. The message handler is installed before the command runs so that messages raised
    // during it are already labelled; it holds its own copy of the name.
    for (const auto& [command, run] : commands) {
        if (command->parsed()) {
            // What the settings store has to tell the user reads as this command's message.
            registry::SetMessageHandler([name = command->get_name()](const std::string& message) {
                cli::PrintError(name, message);
            });
            return run();
        }
    }
    return 0;
}
