/*
 * Lists a camera's controls and sets them, both on a camera opened with a capture pin whose stream
 * has been started. The options resolve to a DeviceChoice, StartCamera brings the session to the
 * state the command needs, and controls::List then reads the controls once for the rest of the
 * run. Listing stays in the pause state and prints text or JSON. Setting goes to the run state,
 * applies the values in the order given, stops the stream so that the settings are saved, flushes
 * them, and then reports which ones will last.
 */
#include "app/commands/controls_command.h"

#include <cstdio>

#include "app/camera/camera_session.h"
#include "app/camera/control_catalog.h"
#include "app/camera/driver_session.h"
#include "app/cli/camera_options.h"
#include "app/cli/json_output.h"
#include "app/cli/option_conventions.h"
#include "platform/kernel/registry.h"

namespace {

// Controls are read and set on a camera whose stream is set up, as a capture application's
// property page sees them: a stream start loads the stored settings into the driver.
bool StartCamera(const cli::DeviceChoice& camera, const std::string& recordUsb, KSSTATE state,
                 CameraSession* session, std::string* error) {
    // Needs a choice that ResolveDevice accepted: the sensor pointer is dereferenced below even
    // when `usb` or `replay` names the camera.
    CameraSession::Settings settings;
    // A set holds the settings file from its load to its save: several at once keep every value.
    settings.exclusive = state == KSSTATE_RUN;
    settings.usbDevice = camera.usb;
    settings.replay = camera.replay;
    settings.recordUsb = recordUsb;
    // The order is fixed: camera, pin, state. The chain stops at the first step that fails, and
    // that step's message is left in *error. The format and size just give the pin something to
    // open with, as neither command here asks it for frames.
    return session->Open(*camera.sensor, settings, error) &&
           session->OpenPin(0, frame_files::Format::kI420, 320, 240, error) &&
           session->SetState(state, error);
}

// An empty value becomes null, so the key is present in each object whether or not there is a
// number.
json_output::Json Optional(const std::optional<LONG>& value) {
    return value ? json_output::Json(*value) : json_output::Json(nullptr);
}

}  // namespace

// CLI11 keeps pointers into *options and fills them while parsing, so the struct must outlive the
// parse.
CLI::App* AddControlsCommand(CLI::App* program, ControlsOptions* options) {
    CLI::App* command = program->add_subcommand(
        "controls",
        "List every control the camera publishes, with its range and default (from the stream "
        "class's basic-support and default-value queries) and its current value (from a get), in "
        "the style of 'v4l2-ctl --list-ctrls'. A control whose get the driver refuses is shown "
        "inactive; one the driver has not set (it reads a value outside the range) is 'not set'.");
    cli::AddDevice(command, &options->device, &options->sensor);
    cli::AddRecordUsb(command, &options->recordUsb);
    command->add_flag("--json", options->json,
                      "A list of objects with the keys name, set, id, min, max, step, default, "
                      "value (null when the driver refuses the get or has not set the control) "
                      "and stored");
    return command;
}

int RunControls(const ControlsOptions& options) {
    cli::DeviceChoice camera;
    std::string error;
    if (!cli::ResolveDevice(options.device, options.sensor, &camera, &error)) {
        return cli::UsageError("controls", error);
    }
    CameraSession session;
    // The pause state also leaves `exclusive` false in StartCamera, so a listing does not hold the
    // settings file the way a set does.
    if (!StartCamera(camera, options.recordUsb, KSSTATE_PAUSE, &session, &error)) {
        return cli::Failure("controls", error);
    }
    const std::vector<controls::Control> list = controls::List(*session.Device());
    if (options.json) {
        // Made an array explicitly so that an empty list prints as [] and not as null.
        json_output::Json document = json_output::Json::array();
        for (const controls::Control& c : list) {
            document.push_back({{"name", c.entry->name},
                                {"set", c.entry->setName},
                                {"id", c.entry->id},
                                {"min", c.minimum},
                                {"max", c.maximum},
                                {"step", c.step},
                                {"default", Optional(c.defaultValue)},
                                {"value", Optional(c.value)},
                                {"stored", c.stored}});
        }
        std::fputs(json_output::Text(document).c_str(), stdout);
        return 0;
    }
    std::printf(
        "%s camera controls\n(stored: a stream's stop saves it for the next; not stored: "
        "it lasts only while a stream runs)\n\n",
        session.DetectedSensor() != nullptr ? session.DetectedSensor()->name : camera.sensor->name);
    // A heading is printed when the set's name differs from the previous control's, so the list is
    // expected to keep the controls of a set together; a set that came back later would get a
    // second heading.
    const char* lastSet = "";
    for (const controls::Control& c : list) {
        if (std::string(lastSet) != c.entry->setName) {
            lastSet = c.entry->setName;
            // Comparing entry pointers with the front of the list finds the first control, whose
            // heading has no blank line before it.
            std::printf("%s%s\n", list.front().entry == c.entry ? "" : "\n", lastSet);
        }
        std::string line = "min=" + std::to_string(c.minimum) +
                           " max=" + std::to_string(c.maximum) + " step=" + std::to_string(c.step);
        if (c.defaultValue) {
            line += " default=" + std::to_string(*c.defaultValue);
        }
        // With no value and NotSet() false, the line carries no value text; the flags below then
        // explain a control that could not be read.
        if (c.value) {
            line += " value=" + std::to_string(*c.value);
        } else if (c.NotSet()) {
            line += " value=not set";
        }
        // Get support is tested first, so that a control that cannot be read by design is called
        // write-only; "inactive" is left for one that supports a get but gave no reading.
        if (!c.published.getSupported) {
            line += " flags=write-only";
        } else if (!c.reading) {
            line += " flags=inactive";
        }
        char where[32];
        std::snprintf(where, sizeof(where), "%s/%u", c.entry->setName,
                      static_cast<unsigned>(c.entry->id));
        std::printf("%24s %-14s (int) %-10s : %s\n", c.entry->name, where,
                    c.stored ? "stored" : "not stored", line.c_str());
    }
    return 0;
}

CLI::App* AddSetCommand(CLI::App* program, SetOptions* options) {
    CLI::App* command = program->add_subcommand(
        "set",
        "Set controls by name (NAME=VALUE ...; 'pccam controls' lists them). The driver keeps "
        "settings when a stream stops and loads them when one starts, so this runs a stream, sets "
        "the values while it runs, as a capture application's property page does, and stops it, "
        "which saves them. Each value is reported stored or not stored: one the driver does not "
        "keep for the camera's kind lasts only while a stream runs (use 'pccam stream --set' or "
        "the live view), and makes this exit 1.");
    cli::AddDevice(command, &options->device, &options->sensor);
    cli::AddRecordUsb(command, &options->recordUsb);
    command->add_option("assignments", options->assignments, "NAME=VALUE, one or more")->required();
    return command;
}

int RunSet(const SetOptions& options) {
    cli::DeviceChoice camera;
    std::string error;
    if (!cli::ResolveDevice(options.device, options.sensor, &camera, &error)) {
        return cli::UsageError("set", error);
    }
    CameraSession session;
    if (!StartCamera(camera, options.recordUsb, KSSTATE_RUN, &session, &error)) {
        return cli::Failure("set", error);
    }
    // Read once, before the values change: it is used both to apply the assignments and to look up
    // their stored flags for the report.
    const std::vector<controls::Control> list = controls::List(*session.Device());
    for (const std::string& assignment : options.assignments) {
        // The first refusal ends the command. Assignments before it have already reached the
        // driver, and the stop, flush and report below are skipped. The returned code tells a
        // mistake in the text (exit 2) from a failure in the camera (exit 1).
        const int code = controls::SetFromText(*session.Device(), list, assignment, &error);
        if (code != 0) {
            return code == cli::kExitUsage ? cli::UsageError("set", error)
                                           : cli::Failure("set", error);
        }
    }
    // The stop has to come before the flush, as it is what hands the settings over for saving.
    if (!session.SetState(KSSTATE_STOP, &error)) {
        return cli::Failure("set", error);
    }
    // The stop saved the settings; a save that failed left them pending, and this retries it.
    if (!registry::Flush(&error)) {
        return cli::Failure("set", "settings not saved: " + error);
    }
    // Said per value: a control the driver does not store for this kind was applied and is gone
    // with the stream, which is not what a user of `set` asked for.
    std::vector<std::string> notStored;
    // The report waits until the flush has succeeded, so "stored" is not printed for a value whose
    // save failed.
    for (const std::string& assignment : options.assignments) {
        const std::string name = assignment.substr(0, assignment.find('='));
        bool stored = false;
        for (const controls::Control& c : list) {
            // Stays false when the name equals no listed control's name exactly, and the value is
            // then reported as not stored.
            stored = stored || (name == c.entry->name && c.stored);
        }
        std::printf("%s (%s)\n", assignment.c_str(), stored ? "stored" : "not stored");
        if (!stored) {
            notStored.push_back(assignment);
        }
    }
    // For A=1 and B=2 this builds the names "A, B" and the options " --set A=1 --set B=2", which
    // can be pasted after `pccam stream`. The exit code is 1 although the values were applied and
    // the storable ones saved.
    if (!notStored.empty()) {
        std::string names;
        std::string sets;
        for (const std::string& assignment : notStored) {
            names += (names.empty() ? "" : ", ") + assignment.substr(0, assignment.find('='));
            sets += " --set " + assignment;
        }
        const char* lasts = notStored.size() == 1 ? ": it applies" : ": they apply";
        return cli::Failure("set", "this camera does not store " + names + lasts +
                                       " only while a stream runs; use 'pccam stream" + sets +
                                       "' or the live view of 'pccam serve'");
    }
    return 0;
}
