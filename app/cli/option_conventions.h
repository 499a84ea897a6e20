// What every pccam command shares on its command line: the spelling of the common options
// (-o/--output here; the camera's in camera_options.h), choices
// that take any case and hand the command their canonical spelling, ranges checked while parsing,
// and one wording and one exit code for each kind of error:
//   pccam CMD: MESSAGE            (stderr)
//   exit 2 for a usage error (anything wrong on the command line itself), 1 for a failure found
//   while working (files, frames, the driver).
// ParseCommandLine runs CLI11 with these conventions, including `help [CMD]`, `--version`, unknown
// commands and all missing required options reported in one message.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Writes "pccam CMD: MESSAGE" (or "pccam: MESSAGE" for an empty command) to stderr.
void PrintError(const std::string& command, const std::string& message);
// A usage error found after parsing (two options that do not go together): the parser's wording.
int UsageError(const std::string& command, const std::string& message);
// A failure while working.
int Failure(const std::string& command, const std::string& message);

// The text in lower case, for choices that take any case.
std::string Lower(std::string text);

// "WxH" with a lower- or upper-case x; sides 1 to 65535.
bool ParseSize(const std::string& text, int* width, int* height);
std::string SizeText(int width, int height);

// "a, b or c" (or "a, b and c").
std::string ListWords(const std::vector<std::string>& words, const char* last = "or");

// A choice among words, in any case; the option receives the canonical spelling from `names`.
CLI::Validator Choice(const std::vector<std::string>& names);
// A whole number from `low` to `high` (no sign tricks: "-1" for an unsigned option is refused
// here).
CLI::Validator WholeNumber(long low, long high);

// The output option, spelled the same in every command (the camera's options and their
// resolvers are in camera_options.h). Returns the option for further settings.
CLI::Option* AddOutput(CLI::App* command, std::string* path, const std::string& description);

// Sets up the program's own options (--version, help [CMD]) and the error wording. Call before
// adding commands.
void SetUpProgram(CLI::App* app, const std::string& version);

// Parses argv. Returns -1 when a command was chosen and should run, else the exit code (0 after
// help or the version, 2 after a usage error, whose message has been printed).
int ParseCommandLine(CLI::App* app, int argc, char** argv);

}  // namespace cli
