// pccam: the command-line program through which the driver is used.
#include <CLI/CLI.hpp>

#include "app/demo_command.h"

int main(int argc, char** argv) {
    CLI::App app{"pccam: the USB PC-camera driver, its simulated camera and tools"};
    app.require_subcommand(1);

    DemoOptions demo;
    CLI::App* demoCommand =
        app.add_subcommand("demo", "Take the built-in test picture through the driver and write the frames");
    demoCommand->add_option("-o,--output", demo.outputDir, "Folder for the frames")
        ->capture_default_str();
    demoCommand->add_option("-q,--quality-index", demo.qualityIndex, "Row of quantization tables (0 to 11)")
        ->check(CLI::Range(0, 11))
        ->capture_default_str();

    CLI11_PARSE(app, argc, argv);
    if (demoCommand->parsed()) {
        return RunDemo(demo);
    }
    return 0;
}
