/*
 * Takes an outside program's words from the command line and runs it, either in place of this
 * process or as a child that is waited for. Parsing sorts leftover words into strays, which
 * StrayMessage turns into a usage error; Exec and Spawn do not look at them. Both build argv
 * through Arguments and report a failed start through CouldNotRun. Spawn hands the child's number
 * to the signal handler in gChild, writing it only while its thread blocks SIGINT and SIGTERM.
 */
#include "app/commands/program_launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <CLI/CLI.hpp>

#include "app/cli/option_conventions.h"

extern char** environ;

namespace program_launch {
namespace {

// 0 means there is no child. Forward tests for it because kill() with 0 would signal this whole
// process group.
volatile pid_t gChild = 0;

// A `kill -TERM` from another process carries SI_USER and is passed on; Ctrl-C carries SI_KERNEL
// and is dropped here.
void Forward(int signal, siginfo_t* info, void*) {
    // A terminal's Ctrl-C comes from the kernel and reaches the whole process group already.
    if (gChild > 0 && (info == nullptr || info->si_code != SI_KERNEL)) {
        kill(gChild, signal);
    }
}

std::vector<char*> Arguments(const std::vector<std::string>& program) {
    std::vector<char*> argv;
    for (const std::string& argument : program) {
        // The pointers borrow the strings' own storage, so `program` must stay unchanged until the
        // exec or spawn is done.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

int CouldNotRun(const std::vector<std::string>& program, const std::string& command, int error) {
    cli::PrintError(command, program.front() + ": " + std::strerror(error));
    // ENOENT gives 127; EACCES, for one, gives 126.
    return error == ENOENT ? 127 : 126;
}

}  // namespace

void AddProgram(CLI::App* command, std::vector<std::string>* program,
                std::vector<std::string>* stray, bool* separated) {
    command->add_option("program", *program, "The program and its arguments, after --")->required();
    command->allow_extras();
    // Runs during parsing, so what the captured pointers refer to must still be alive then.
    command->parse_complete_callback([command, stray, separated] {
        // The "--" itself is kept among the extras; it is no stray option.
        for (const std::string& extra : command->remaining()) {
            if (extra == "--") {
                *separated = true;
            } else {
                stray->push_back(extra);
            }
        }
    });
}

std::string StrayMessage(const std::string& command, const std::string& stray, bool separated) {
    const std::string message = "'" + stray + "' is not an option of pccam " + command;
    return separated ? message + " ('pccam help " + command + "' lists them)"
                     : message +
                           ": put -- before the program, so that its options are its own "
                           "(pccam " +
                           command + " [OPTIONS] -- PROGRAM ARGS...)";
}

int Exec(const std::vector<std::string>& program, const std::string& command) {
    std::vector<char*> argv = Arguments(program);
    execvp(argv[0], argv.data());
    return CouldNotRun(program, command, errno);
}

int Spawn(const std::vector<std::string>& program, const std::string& command) {
    // The stop signals wait until the child's number is known; the child starts with the mask
    // and the dispositions this process was given.
    sigset_t stops;
    sigset_t previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &previous);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv = Arguments(program);
    pid_t child = 0;
    // The error comes back as the return value, not in errno. The handlers are installed only
    // afterwards: exec resets caught signals to their default, so a SIGINT this process ignores
    // would no longer be ignored in the child.
    const int error = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return CouldNotRun(program, command, error);
    }
    gChild = child;
    struct sigaction forward {};
    forward.sa_sigaction = Forward;
    forward.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&forward.sa_mask);
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
    sigaction(SIGINT, &forward, &oldInt);
    sigaction(SIGTERM, &forward, &oldTerm);
    // A stop signal that arrived since the block is delivered here, with gChild set and Forward in
    // place.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    int status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A signal arriving during the clean-up waits, then meets the restored dispositions.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    gChild = 0;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (waited < 0) {
        return cli::Failure(
            command, std::string("waiting for ") + program.front() + ": " + std::strerror(errno));
    }
    // An exit with 3 gives 3; an end by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace program_launch
