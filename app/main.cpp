// pccam: the command-line program through which the driver is used.
#include <functional>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>

#include "app/cli/option_conventions.h"
#include "app/commands/controls_command.h"
#include "app/commands/decode_command.h"
#include "app/commands/demo_command.h"
#include "app/commands/list_command.h"
#include "app/commands/list_formats_command.h"
#include "app/commands/pass_through_commands.h"
#include "app/commands/regs_command.h"
#include "app/commands/serve_command.h"
#include "app/commands/stream_command.h"
#include "app/commands/v4l2_command.h"
#ifdef PCCAM_EMULATED_CAMERA
#include "sim/usbfs/emulated_camera_program.h"
#endif
#include "platform/kernel/registry.h"

int main(int argc, char** argv) {
#ifdef PCCAM_EMULATED_CAMERA
    // pccam with the simulated camera emulated on usbfs, reached through libusb.
    std::unique_ptr<sim::EmulatedUsbCamera> emulated;
    if (const int code = sim::StartEmulatedCameraProgram(argv, &emulated); code >= 0) {
        return code;
    }
#endif
    CLI::App app{"pccam: the USB PC-camera driver, its simulated camera and tools", "pccam"};
    cli::SetUpProgram(&app, PCCAM_VERSION);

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
    const std::pair<CLI::App*, std::function<int()>> commands[] = {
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
             // The program would take this process's place, and the emulated camera with it.
             return cli::UsageError("v4l2",
                                    "the emulated camera lives in this process and cannot "
                                    "answer another program; use pccam v4l2 with a simulated "
                                    "camera (--sensor) or a camera on the USB bus");
#else
             return RunV4l2(v4l2);
#endif
         }},
    };

    if (const int code = cli::ParseCommandLine(&app, argc, argv); code >= 0) {
        return code;
    }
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
