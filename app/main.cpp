// pccam: the command-line program through which the driver is used.
#include <CLI/CLI.hpp>

#include "app/decode_command.h"
#include "app/demo_command.h"
#include "app/list_formats_command.h"
#include "app/option_conventions.h"

int main(int argc, char** argv) {
    CLI::App app{"pccam: the USB PC-camera driver, its simulated camera and tools", "pccam"};
    cli::SetUpProgram(&app, PCCAM_VERSION);

    DemoOptions demo;
    CLI::App* demoCommand = AddDemoCommand(&app, &demo);
    DecodeOptions decode;
    CLI::App* decodeCommand = AddDecodeCommand(&app, &decode);
    ListFormatsOptions list;
    CLI::App* listCommand = AddListFormatsCommand(&app, &list);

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
    return 0;
}
