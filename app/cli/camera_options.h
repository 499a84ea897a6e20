// The options that name a camera and what it sends, each with one resolver: the parser's check
// calls it while parsing, and every command calls it again to turn the text into its value, so a
// command run with options built in code gets the same checks and wording as one typed at a shell.
// A resolver returns false with the message a usage error prints ("--size: must be ...").
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/camera/pin_format.h"
#include "app/camera/sensors.h"
#include "app/camera/simd_mode.h"
#include "app/files/output_file.h"

namespace cli {

// --device (sim:KIND, usb:VID:PID[#N], usb:BUS-ADDRESS, replay:FILE[#BUS-ADDRESS]) and --sensor
// KIND, the short form of sim:KIND: the camera a command opens.
struct DeviceChoice {
    const SensorChoice* sensor = nullptr;  // the simulated camera's image source
    std::string usb;     // a USB device's selector as written after "usb:"; empty: simulated
    std::string replay;  // a capture to play, as written after "replay:"
};
// Adds both options; `sensor` holds the default kind. They exclude each other.
void AddDevice(CLI::App* command, std::string* device, std::string* sensor);
// The --sensor option alone, for commands that take a sensor without a camera (decode).
CLI::Option* AddSensor(CLI::App* command, std::string* sensor);
bool ResolveSensor(const std::string& text, const SensorChoice** sensor, std::string* error);
bool ResolveDevice(const std::string& device, const std::string& sensor, DeviceChoice* choice,
                   std::string* error);
// How --device names a camera, for help and messages.
std::string DeviceSyntax();
// --record-usb FILE: the camera's USB traffic written as a usbmon capture.
CLI::Option* AddRecordUsb(CLI::App* command, std::string* path);

// -f/--format.
CLI::Option* AddFormat(CLI::App* command, std::string* format);
bool ResolveFormat(const std::string& text, pin_format::Format* format, std::string* error);

// -s/--size: one of the sizes the camera sends.
const std::vector<std::string>& CameraSizes();
CLI::Option* AddSize(CLI::App* command, std::string* size);
bool ResolveSize(const std::string& text, int* width, int* height, std::string* error);

// A camera, a format and a size to open its capture pin with, checked against what the pin
// offers before any camera starts.
struct CameraFormat {
    const SensorChoice* sensor = nullptr;
    std::string usb;     // as DeviceChoice::usb
    std::string replay;  // as DeviceChoice::replay
    pin_format::Format format = pin_format::Format::kI420;
    int width = 0;
    int height = 0;
};
bool ResolveCameraFormat(const std::string& device, const std::string& sensor,
                         const std::string& format, const std::string& size, CameraFormat* choice,
                         std::string* error);
// --source: a picture the simulated camera sees; a camera on the bus or a replay has its own.
extern const char* const kSourceHelp;
CLI::Option* AddSource(CLI::App* command, std::string* source);
bool CheckSourceFitsDevice(const std::string& source, const CameraFormat& choice,
                           std::string* error);

// The same for a format and size alone.
bool ResolveOffered(pin_format::Format format, int width, int height, std::string* error);

// -q/--quality-index: the row of the quantization tables, 0 to kMaxQualityIndex.
constexpr unsigned kMaxQualityIndex = 11;
CLI::Option* AddQualityIndex(CLI::App* command, unsigned* index);
bool ResolveQualityIndex(unsigned index, std::string* error);
// --quality: the compression quality a stream runs with, 0 to kMaxQuality (-1: as stored).
constexpr int kMaxQuality = 10000;
CLI::Option* AddQuality(CLI::App* command, int* quality, const std::string& description);
bool ResolveQuality(int quality, std::string* error);

// --set NAME=VALUE (repeatable): controls set once the camera runs; `lasting` says how long the
// values last under the command. The check takes the form and a name pccam knows; whether this
// camera has the control, and its range, is learnt from the camera.
CLI::Option* AddSetControls(CLI::App* command, std::vector<std::string>* assignments,
                            const std::string& lasting);
bool CheckControlAssignment(const std::string& assignment, std::string* error);

// --simd: the driver's SIMD path.
CLI::Option* AddSimd(CLI::App* command, std::string* mode);
bool ResolveSimd(const std::string& text, SimdMode* mode, std::string* error);

// --output-format with -o: the kind of file, from the option or else the output's ending, and
// whether it takes frames of the format.
CLI::Option* AddOutputFormat(CLI::App* command, std::string* kind,
                             const std::vector<std::string>& kinds);
bool ResolveOutputKind(const std::string& kindText, const std::string& path,
                       pin_format::Format format, output_file::Kind* kind, std::string* error);

// What every command that takes formats says beneath its options: why "TJPG" has no 160x120 and
// how RGB frames are stored.
std::string FormatNotes();

}  // namespace cli
