#include "app/cli/option_conventions.h"

#include "platform/usb/usb_device_selector.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace cli {
namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The commands a user can name, in the order they were added ("help" last).
std::vector<std::string> CommandNames(CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::App* command : app->get_subcommands([](CLI::App*) { return true; })) {
        names.push_back(command->get_name());
    }
    return names;
}

CLI::App* FindCommand(CLI::App* app, const std::string& name) {
    for (CLI::App* command : app->get_subcommands([](CLI::App*) { return true; })) {
        if (command->get_name() == name) {
            return command;
        }
    }
    return nullptr;
}

std::string HelpHint(const std::string& command) {
    return command.empty() || command == "help"
               ? "Run 'pccam --help' for the commands."
               : "Run 'pccam help " + command + "' for its options.";
}

std::string UsageText(const std::string& command, const std::string& message) {
    const std::string prefix = command.empty() ? "pccam: " : "pccam " + command + ": ";
    return prefix + message + "\n" + HelpHint(command) + "\n";
}

// The option's name as the user types it: the long name, or the positional's name.
std::string OptionName(const CLI::Option* option) {
    return option->get_name(option->get_positional() && option->get_lnames().empty());
}

// CLI11 stops at the first required option it misses; users want to hear of all of them at once.
std::string MissingOptions(const CLI::App* command) {
    std::vector<std::string> missing;
    for (const CLI::Option* option : command->get_options()) {
        if (option->get_required() && option->count() == 0) {
            missing.push_back(OptionName(option));
        }
    }
    return missing.empty() ? "" : "missing " + ListWords(missing, "and");
}

std::string FailureText(const CLI::App* app, const CLI::Error& error) {
    const std::vector<CLI::App*> chosen = app->get_subcommands();
    const CLI::App* command = chosen.empty() ? nullptr : chosen.back();
    std::string message = error.what();
    // CLI11's own messages start as sentences; ours continue the "pccam CMD: " line.
    if (!message.empty()) {
        message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    }
    if (command != nullptr && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        const std::string missing = MissingOptions(command);
        if (!missing.empty()) {
            message = missing;
        }
    }
    return UsageText(command != nullptr ? command->get_name() : "", message);
}

}  // namespace

void PrintError(const std::string& command, const std::string& message) {
    const std::string prefix = command.empty() ? "pccam: " : "pccam " + command + ": ";
    std::fprintf(stderr, "%s%s\n", prefix.c_str(), message.c_str());
}

int UsageError(const std::string& command, const std::string& message) {
    std::fputs(UsageText(command, message).c_str(), stderr);
    return kExitUsage;
}

int Failure(const std::string& command, const std::string& message) {
    PrintError(command, message);
    return kExitFailure;
}

bool ParseSize(const std::string& text, int* width, int* height) {
    const size_t x = Lower(text).find('x');
    if (x == std::string::npos || x == 0 || x + 1 == text.size()) {
        return false;
    }
    long sides[2];
    const std::string parts[2] = {text.substr(0, x), text.substr(x + 1)};
    for (int i = 0; i < 2; ++i) {
        if (!std::all_of(parts[i].begin(), parts[i].end(),
                         [](unsigned char c) { return std::isdigit(c); }) ||
            parts[i].size() > 5) {
            return false;
        }
        sides[i] = std::strtol(parts[i].c_str(), nullptr, 10);
        if (sides[i] < 1 || sides[i] > 65535) {
            return false;
        }
    }
    *width = static_cast<int>(sides[0]);
    *height = static_cast<int>(sides[1]);
    return true;
}

std::string SizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

const std::vector<std::string>& CameraSizes() {
    static const std::vector<std::string> sizes = {"160x120", "176x144", "320x240", "352x288",
                                                   "640x480"};
    return sizes;
}

std::string ListWords(const std::vector<std::string>& words, const char* last) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        text += i == 0 ? "" : i + 1 == words.size() ? std::string(" ") + last + " " : ", ";
        text += words[i];
    }
    return text;
}

CLI::Validator Choice(const std::vector<std::string>& names) {
    return CLI::Validator(
        [names](std::string& value) {
            for (const std::string& name : names) {
                if (Lower(value) == Lower(name)) {
                    value = name;
                    return std::string();
                }
            }
            return "must be " + ListWords(names) + ", not '" + value + "'";
        },
        "", "choice");
}

CLI::Validator WholeNumber(long low, long high) {
    return CLI::Validator(
        [low, high](std::string& value) {
            const std::string range = std::to_string(low) + " to " + std::to_string(high);
            errno = 0;
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno == ERANGE || number < low || number > high) {
                return "must be a whole number from " + range + ", not '" + value + "'";
            }
            return std::string();
        },
        "", "whole number");
}

CLI::Validator CameraSize() {
    return CLI::Validator(
        [](std::string& value) {
            int width = 0, height = 0;
            if (ParseSize(value, &width, &height)) {
                const std::string text = SizeText(width, height);
                for (const std::string& size : CameraSizes()) {
                    if (text == size) {
                        value = text;
                        return std::string();
                    }
                }
            }
            return "must be " + ListWords(CameraSizes()) + ", not '" + value + "'";
        },
        "", "size");
}

CLI::Option* AddOutput(CLI::App* command, std::string* path, const std::string& description) {
    return command->add_option("-o,--output", *path, description)->type_name("PATH");
}

CLI::Option* AddOutputFormat(CLI::App* command, std::string* kind,
                             const std::vector<std::string>& kinds) {
    return command
        ->add_option(
            "--output-format", *kind,
            "Kind of output file: " + ListWords(kinds) + " (default: from the output's ending)")
        ->type_name("KIND")
        ->transform(Choice(kinds));
}

CLI::Option* AddSize(CLI::App* command, std::string* size) {
    return command->add_option("-s,--size", *size, "Frame size: " + ListWords(CameraSizes()))
        ->type_name("WxH")
        ->transform(CameraSize());
}

CLI::Option* AddFormat(CLI::App* command, std::string* format) {
    return command
        ->add_option("-f,--format", *format,
                     "TJPG (the camera's JPEG, completed with its tables), I420, YUY2, RGB555 or "
                     "RGB24; RGB frames are stored bottom-up (the last row first), as Windows "
                     "bitmaps are")
        ->type_name("FORMAT")
        ->transform(Choice({"TJPG", "I420", "YUY2", "RGB555", "RGB24"}));
}

namespace {
std::string& UsbDeviceText() {
    static std::string text;
    return text;
}
}  // namespace

const std::string& ChosenUsbDevice() {
    return UsbDeviceText();
}

CLI::Option* AddSensor(CLI::App* command, std::string* sensor) {
    command
        ->add_option_function<std::string>(
            "--device",
            [sensor](const std::string& device) {
                const std::string lower = Lower(device);
                if (lower.rfind("sim:", 0) == 0) {
                    *sensor = lower.substr(4);
                    UsbDeviceText().clear();
                } else {
                    UsbDeviceText() = lower.substr(4);
                }
            },
            "The camera: sim:KIND (the simulated camera with that image source; --sensor KIND "
            "for short), usb:VID:PID[#INDEX] (hexadecimal, INDEX counted from 0 when several "
            "are plugged in) or usb:BUS-ADDRESS (decimal), as lsusb and `pccam list` show them")
        ->type_name("DEVICE")
        ->check([](const std::string& device) -> std::string {
            const std::string lower = Lower(device);
            if (lower.rfind("sim:", 0) == 0) {
                const std::string kind = lower.substr(4);
                return kind == "saa7111" || kind == "ov7620" || kind == "sanyo" || kind == "hei"
                           ? ""
                           : "sim:KIND takes saa7111, ov7620, sanyo or hei";
            }
            UsbDeviceSelector selector;
            std::string error;
            if (lower.rfind("usb:", 0) != 0) {
                return "give sim:KIND, usb:VID:PID[#INDEX] or usb:BUS-ADDRESS";
            }
            return ParseUsbDeviceSelector(lower.substr(4), &selector, &error) ? "" : error;
        });
    return command
        ->add_option("--sensor", *sensor,
                     "Image source fitted to the simulated camera: saa7111 (video decoder), "
                     "ov7620, sanyo or hei")
        ->type_name("KIND")
        ->transform(Choice({"saa7111", "ov7620", "sanyo", "hei"}))
        ->capture_default_str();
}

CLI::Option* AddQualityIndex(CLI::App* command, unsigned* index) {
    return command
        ->add_option("-q,--quality-index", *index,
                     "Row of the quantization tables, 0 to 11, that the camera's encoder and the "
                     "driver's decoder share (rows 0 and 11 are the JPEG standard's example "
                     "tables)")
        ->type_name("N")
        ->check(WholeNumber(0, 11))
        ->capture_default_str();
}

std::string FormatNotes() {
    return "TJPG is not offered at 160x120: there the camera codes its frames 4:2:2, which the "
           "driver takes only into the decoded formats.\nRGB555 and RGB24 frames are stored "
           "bottom-up (the last row first), as Windows bitmaps are; a .png shows them upright.";
}

void SetUpProgram(CLI::App* app, const std::string& version) {
    app->require_subcommand(0, 1);
    app->set_version_flag("--version", "pccam " + version, "Print the version and exit");
    app->failure_message(FailureText);
    app->set_help_flag("-h,--help", "Print this help and exit");
    app->get_formatter()->label("SUBCOMMAND", "COMMAND");
}

int ParseCommandLine(CLI::App* app, int argc, char** argv) {
    CLI::App* help = app->add_subcommand("help", "Print the help of a command");
    std::string helpTopic;
    help->add_option("COMMAND", helpTopic, "The command");
    for (CLI::App* command : app->get_subcommands([](CLI::App*) { return true; })) {
        command->group("Commands");
    }

    // An unknown first word would otherwise read as a missing command.
    if (argc > 1 && argv[1][0] != '-' && FindCommand(app, argv[1]) == nullptr) {
        return UsageError("", std::string("'") + argv[1] + "' is not a pccam command; the " +
                                  "commands are " + ListWords(CommandNames(app)));
    }
    try {
        app->parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app->exit(error);
        return code == 0 ? 0 : kExitUsage;
    }
    if (help->parsed()) {
        if (helpTopic.empty()) {
            // The program's own help: app->help() would show the chosen command's, help's.
            std::cout << app->get_formatter()->make_help(app, app->get_name(),
                                                         CLI::AppFormatMode::Normal);
            return 0;
        }
        CLI::App* command = FindCommand(app, helpTopic);
        if (command == nullptr) {
            return UsageError("help", "'" + helpTopic + "' is not a pccam command; the " +
                                          "commands are " + ListWords(CommandNames(app)));
        }
        std::cout << command->help(app->get_name());
        return 0;
    }
    if (app->get_subcommands().empty()) {
        return UsageError("", "a command is required: " + ListWords(CommandNames(app)));
    }
    return -1;
}

}  // namespace cli
