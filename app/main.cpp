// pccam: the command-line program through which the driver is used.
#include <CLI/CLI.hpp>

#include "app/controls_command.h"
#include "app/decode_command.h"
#include "app/demo_command.h"
#include "app/list_command.h"
#include "app/list_formats_command.h"
#include "app/option_conventions.h"
#include "app/pass_through_commands.h"
#include "app/regs_command.h"
#include "app/serve_command.h"
#include "app/stream_command.h"

int main(int argc, char** argv) {
    CLI::App app{"pccam: the USB PC-camera driver, its simulated camera and tools", "pccam"};
    cli::SetUpProgram(&app, PCCAM_VERSION);

    DemoOptions demo;
    CLI::App* demoCommand = AddDemoCommand(&app, &demo);
    DecodeOptions decode;
    CLI::App* decodeCommand = AddDecodeCommand(&app, &decode);
    ListOptions cameras;
    CLI::App* camerasCommand = AddListCommand(&app, &cameras);
    ListFormatsOptions list;
    CLI::App* listCommand = AddListFormatsCommand(&app, &list);
    StreamOptions stream;
    CLI::App* streamCommand = AddStreamCommand(&app, &stream);
    RegsOptions regs;
    CLI::App* regsCommand = AddRegsCommand(&app, &regs);
    ControlsOptions controls;
    CLI::App* controlsCommand = AddControlsCommand(&app, &controls);
    SetOptions set;
    CLI::App* setCommand = AddSetCommand(&app, &set);
    I2cOptions i2c;
    CLI::App* i2cCommand = AddI2cCommand(&app, &i2c);
    RegOptions reg;
    CLI::App* regCommand = AddRegCommand(&app, &reg);
    ServeOptions serve;
    CLI::App* serveCommand = AddServeCommand(&app, &serve);

    if (const int code = cli::ParseCommandLine(&app, argc, argv); code >= 0) {
        return code;
    }
    if (demoCommand->parsed()) {
        return RunDemo(demo);
    }
    if (decodeCommand->parsed()) {
        return RunDecode(decode);
    }
    if (listCommand->parsed()) {
        return RunListFormats(list);
    }
    if (camerasCommand->parsed()) {
        return RunList(cameras);
    }
    if (streamCommand->parsed()) {
        return RunStream(stream);
    }
    if (regsCommand->parsed()) {
        return RunRegs(regs);
    }
    if (controlsCommand->parsed()) {
        return RunControls(controls);
    }
    if (setCommand->parsed()) {
        return RunSet(set);
    }
    if (i2cCommand->parsed()) {
        return RunI2c(i2c);
    }
    if (regCommand->parsed()) {
        return RunReg(reg);
    }
    if (serveCommand->parsed()) {
        return RunServe(serve);
    }
    return 0;
}
