/*
 * Turns argv into one chosen command or an exit code, and gives the commands shared validators and
 * error wording. SetUpProgram comes first, then the commands are added, then ParseCommandLine
 * runs: it adds `help`, catches a few mistakes before CLI11 sees them, and prints help, the
 * version or a usage error itself. Parse errors raised by CLI11 come back through FailureText,
 * installed as its callback, and end in the same UsageText that UsageError prints, so both kinds
 * read alike. The validators refuse a value by returning the message and accept it by returning an
 * empty string.
 */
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


// The commands a user can name, in the order they were added ("help" last).
std::vector<std::string> CommandNames(CLI::App* app) {
    std::vector<std::string> names;
    // The accept-everything filter asks CLI11 for the registered commands; get_subcommands()
    // without a filter, as in FailureText, gives just those the command line chose.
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

// An empty command and "help" both point to the program's help, since neither has options of its
// own worth looking up.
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
    // get_name(true) gives the positional's name, get_name(false) prefers the long one: decode's
    // file comes out as "FRAME", its output as "--output".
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
    // Empty when nothing is missing, which tells FailureText to keep CLI11's message. A bare
    // `pccam decode` gives "missing FRAME, --output and --format".
    return missing.empty() ? "" : "missing " + ListWords(missing, "and");
}

// CLI11 calls this from app->exit() for errors with a nonzero code; help and version requests do
// not come here. SetUpProgram allows one command at most, so the last chosen one is the command
// being parsed.
std::string FailureText(const CLI::App* app, const CLI::Error& error) {
    const std::vector<CLI::App*> chosen = app->get_subcommands();
    const CLI::App* command = chosen.empty() ? nullptr : chosen.back();
    std::string message = error.what();
    // CLI11's own messages start as sentences; ours continue the "pccam CMD: " line.
    if (!message.empty()) {
        // tolower is undefined for negative values, so a char above 127 has to pass through
        // unsigned char first.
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

// Works byte by byte and keeps the length, so a position found in the result is valid in the
// original text too; ParseSize relies on that.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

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

// Splits at the first x, so "320X240" gives 320 and 240, while a second x lands in the height and
// fails the digit test. Both outputs stay untouched when the result is false.
bool ParseSize(const std::string& text, int* width, int* height) {
    const size_t x = Lower(text).find('x');
    if (x == std::string::npos || x == 0 || x + 1 == text.size()) {
        return false;
    }
    long sides[2];
    const std::string parts[2] = {text.substr(0, x), text.substr(x + 1)};
    for (int i = 0; i < 2; ++i) {
        // Digits alone rule out signs and blanks, and five of them at most (99999) cannot overflow
        // strtol; the range test below then cuts at 65535.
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

std::string ListWords(const std::vector<std::string>& words, const char* last) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        // For {a, b, c} the separators are "", ", " and " or ", giving "a, b or c"; two words get
        // just " or ", one word stands alone and an empty list gives "".
        text += i == 0 ? "" : i + 1 == words.size() ? std::string(" ") + last + " " : ", ";
        text += words[i];
    }
    return text;
}

// The lambda copies `names`, so the validator may outlive the caller's vector. Writing to `value`
// changes what CLI11 stores in the option.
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
            // strtol sets errno on overflow but does not clear it on success, so an old ERANGE
            // would refuse a good number.
            errno = 0;
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            // The empty test is needed because strtol leaves `end` at the terminator for "" and
            // returns 0; the `*end` test refuses trailing text such as "12abc".
            if (value.empty() || *end != '\0' || errno == ERANGE || number < low || number > high) {
                return "must be a whole number from " + range + ", not '" + value + "'";
            }
            return std::string();
        },
        "", "whole number");
}

CLI::Option* AddOutput(CLI::App* command, std::string* path, const std::string& description) {
    return command->add_option("-o,--output", *path, description)->type_name("PATH");
}

void SetUpProgram(CLI::App* app, const std::string& version) {
    // Zero commands must pass the parser so that ParseCommandLine can answer with its own list of
    // commands.
    app->require_subcommand(0, 1);
    app->set_version_flag("--version", "pccam " + version, "Print the version and exit");
    app->failure_message(FailureText);
    app->set_help_flag("-h,--help", "Print this help and exit");
    app->get_formatter()->label("SUBCOMMAND", "COMMAND");
}

// Call once, after the commands have been added: the "Commands" group and the name checks cover
// what is registered at this point, and `help` is added here so that it lists last.
int ParseCommandLine(CLI::App* app, int argc, char** argv) {
    CLI::App* help = app->add_subcommand("help", "Print the help of a command");
    std::string helpTopic;
    // The option writes into a local of this call, so the app must not be parsed again after it
    // returns.
    help->add_option("COMMAND", helpTopic, "The command");
    for (CLI::App* command : app->get_subcommands([](CLI::App*) { return true; })) {
        command->group("Commands");
    }

    // --version answers alone; with anything else it would hide a mistake in the rest.
    for (int i = 1; i < argc && argc > 2; ++i) {
        // A bare `pccam --version` has argc 2, skips this loop and is answered by the parser.
        if (std::string(argv[i]) == "--version") {
            return UsageError("", "--version takes no other arguments");
        }
    }
    // An unknown first word would otherwise read as a missing command.
    if (argc > 1 && argv[1][0] != '-' && FindCommand(app, argv[1]) == nullptr) {
        return UsageError("", std::string("'") + argv[1] + "' is not a pccam command; the " +
                                  "commands are " + ListWords(CommandNames(app)));
    }
    try {
        app->parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // exit() prints the help, the version or FailureText's message. CLI11 has its own nonzero
        // codes for different errors; they are folded into the single usage code.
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
    // Reached by a bare `pccam`, which the parser accepts.
    if (app->get_subcommands().empty()) {
        return UsageError("", "a command is required: " + ListWords(CommandNames(app)));
    }
    return -1;
}

}  // namespace cli
