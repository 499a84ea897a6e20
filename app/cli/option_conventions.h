// What every pccam command shares on its command line: the spelling of the common options
// (-o/--output, -s/--size, -f/--format, --sensor, -q/--quality-index, --output-format), choices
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

// "WxH" with a lower- or upper-case x; sides 1 to 65535.
bool ParseSize(const std::string& text, int* width, int* height);
std::string SizeText(int width, int height);

// The frame sizes the camera sends, as "WxH".
const std::vector<std::string>& CameraSizes();
// "a, b or c" (or "a, b and c").
std::string ListWords(const std::vector<std::string>& words, const char* last = "or");

// A choice among words, in any case; the option receives the canonical spelling from `names`.
CLI::Validator Choice(const std::vector<std::string>& names);
// A whole number from `low` to `high` (no sign tricks: "-1" for an unsigned option is refused
// here).
CLI::Validator WholeNumber(long low, long high);
// One of the camera's frame sizes, written WxH; the option receives it as "WxH".
CLI::Validator CameraSize();

// The common options, spelled the same in every command. Each returns the option for further
// settings (required(), a different description).
CLI::Option* AddOutput(CLI::App* command, std::string* path, const std::string& description);
CLI::Option* AddOutputFormat(CLI::App* command, std::string* kind,
                             const std::vector<std::string>& kinds);
CLI::Option* AddSize(CLI::App* command, std::string* size);
CLI::Option* AddFormat(CLI::App* command, std::string* format);
CLI::Option* AddSensor(CLI::App* command, std::string* sensor);
// --device, added with --sensor: sim:KIND (the simulated camera; --sensor KIND is its short form)
// or usb:VID:PID[#INDEX] / usb:BUS-ADDRESS (a camera on the USB bus). The USB device named, as
// written after "usb:", or "" for the simulated camera.
const std::string& ChosenUsbDevice();
CLI::Option* AddQualityIndex(CLI::App* command, unsigned* index);

// What every command that takes formats says beneath its options: why "TJPG" has no 160x120 and
// how RGB frames are stored.
std::string FormatNotes();

// Sets up the program's own options (--version, help [CMD]) and the error wording. Call before
// adding commands.
void SetUpProgram(CLI::App* app, const std::string& version);

// Parses argv. Returns -1 when a command was chosen and should run, else the exit code (0 after
// help or the version, 2 after a usage error, whose message has been printed).
int ParseCommandLine(CLI::App* app, int argc, char** argv);

}  // namespace cli
