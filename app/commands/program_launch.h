// Running an outside program from a command (`pccam v4l2`, `pccam-emulated run`): its name and
// arguments taken after "--", and the program run either in this process's place or as a child
// this process waits for.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace program_launch {

// The positional PROGRAM ARGS... of `command`, required. The program's own options given without
// "--" would read as unknown options of ours: they are kept in `stray`, to say where the "--" goes;
// `separated` tells whether a "--" was given (then the strays came before it, and are ours).
void AddProgram(CLI::App* command, std::vector<std::string>* program,
                std::vector<std::string>* stray, bool* separated);
// The usage error for the first stray option ("'--info' is not an option of pccam CMD: put --
// before the program ...", or without that advice when the "--" was there).
std::string StrayMessage(const std::string& command, const std::string& stray, bool separated);

// Runs the program (looked up in PATH) in this process's place, with this process's environment;
// returns only when it could not run, with a message: 127 when there is no such program, 126 when
// it cannot be run, as a shell answers.
int Exec(const std::vector<std::string>& program, const std::string& command);

// Runs the program as a child with this process's environment and waits for it: its exit code,
// 128 + N when signal N ended it, 127 or 126 (with a message) when it could not start. SIGINT and
// SIGTERM sent to this process by another process go on to the child; those a terminal sends
// reach the child by themselves (it is in the same process group), so they are not sent twice.
int Spawn(const std::vector<std::string>& program, const std::string& command);

}  // namespace program_launch
