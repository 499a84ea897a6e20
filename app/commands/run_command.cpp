/*
 * Adds the subcommand that runs a program beside the emulated camera, leaving the parsing of its
 * words, the messages and the start to program_launch. CheckRun belongs between parsing and
 * RunProgram, which starts the program without looking at the strays.
 */
#include "app/commands/run_command.h"

#include <CLI/CLI.hpp>

#include "app/cli/camera_options.h"
#include "app/cli/option_conventions.h"
#include "app/commands/program_launch.h"

namespace {

constexpr const char* kCommand = "run";

}  // namespace

CLI::App* AddRunCommand(CLI::App* program, RunOptions* options) {
    CLI::App* command = program->add_subcommand(
        kCommand,
        "Run a program with the emulated camera on its USB bus (1209:0001, bus 1, address 5): "
        "it sees the camera's descriptors in sysfs and reaches it through usbfs, as it would the "
        "hardware, while this process answers for the camera. The program's exit code is "
        "pccam's; SIGINT and SIGTERM sent to pccam go on to it.");
    cli::AddSource(command, &options->source);
    // Parsing writes through these pointers, so *options must stay alive until it is done.
    program_launch::AddProgram(command, &options->program, &options->stray, &options->separated);
    command->footer("Example: pccam-emulated run -- lsusb -v -d 1209:0001");
    return command;
}

int CheckRun(const RunOptions& options) {
    // One stray is enough to refuse the run, and only the first is named.
    if (!options.stray.empty()) {
        return cli::UsageError(kCommand, program_launch::StrayMessage(
                                             kCommand, options.stray.front(), options.separated));
    }
    return 0;
}

int RunProgram(const RunOptions& options) {
    return program_launch::Spawn(options.program, kCommand);
}
