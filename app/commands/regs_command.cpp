/*
 * Starts a stream on a simulated camera and dumps the register state this leaves behind, as text
 * tables or as one JSON document. RunRegs resolves the options, opens the session and its pin,
 * clears the transfer log and only then sets the run state. It next picks the bridge writes out of
 * the log and reads the registers while the stream is still up, closing the pin at the end.
 * PrintBridge and PrintChip serve the text form alone, but both forms walk kChipAddresses and
 * leave out a chip the camera does not return.
 */
#include "app/commands/regs_command.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/camera/camera_session.h"
#include "app/camera/driver_session.h"
#include "app/cli/camera_options.h"
#include "app/cli/json_output.h"
#include "app/cli/option_conventions.h"

namespace {

constexpr const char* kCommand = "regs";

// Every chip the bus can carry, in address order.
constexpr std::uint8_t kChipAddresses[] = {
    sim::kHeiAddressA,  sim::kHeiAddressB,    sim::kOv7620Address, sim::kSaa7111Address,
    sim::kSanyoAddress, sim::kTvAudioAddress, sim::kTunerAddress};

// Two digits at least, so 5 becomes "0x05". The callers pass 8-bit addresses, whose four
// characters and terminator fit the buffer. The result is both the chip's heading in the text form
// and its key in the JSON.
std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02x", value);
    return text;
}

// The bridge's 16-bit registers, eight to a row.
void PrintBridge(const sim::SimulatedCamera& camera) {
    // Four blanks, as wide as the "00: " label that starts each row below.
    std::printf("    ");
    for (int column = 0; column < 8; ++column) {
        std::printf(" %4x", column);
    }
    std::printf("\n");
    // Each row prints eight registers whatever the count, so the count has to be a multiple of
    // eight or the last row would read beyond it. Row 0x18, column 3 is register 0x1b.
    for (int row = 0; row < sim::kBridgeRegisterCount; row += 8) {
        std::printf("%02x: ", row);
        for (int column = 0; column < 8; ++column) {
            std::printf(" %04x", camera.Register(static_cast<std::uint16_t>(row + column)));
        }
        std::printf("\n");
    }
}

// A chip's 256 registers as i2cdump shows them: sixteen to a row, then the printable bytes.
void PrintChip(const sim::BusChip& chip) {
    // A byte takes three characters after the four of the row label, which puts each column's
    // digit above the low digit of its bytes. A change to either format string has to keep this
    // spacing.
    std::printf("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n");
    for (int row = 0; row < 256; row += 16) {
        std::printf("%02x: ", row);
        for (int column = 0; column < 16; ++column) {
            std::printf("%02x ", chip.Register(static_cast<std::uint8_t>(row + column)));
        }
        std::printf("   ");
        for (int column = 0; column < 16; ++column) {
            const int byte = chip.Register(static_cast<std::uint8_t>(row + column));
            // Only 0x20 to 0x7e are printed as they are: 0x41 shows as "A", while 0x0a and 0x7f
            // show as a dot, so that control bytes cannot break up the table.
            std::printf("%c", byte >= 0x20 && byte < 0x7F ? byte : '.');
        }
        std::printf("\n");
    }
}

}  // namespace

CLI::App* AddRegsCommand(CLI::App* program, RegsOptions* options) {
    CLI::App* command = program->add_subcommand(
        kCommand,
        "Start a stream on the simulated bridge and show what the hardware holds: the bridge's "
        "registers 0 to 0x7f, the register file of every chip on the serial bus, the alternate "
        "setting and the raw frame length; then stop the stream.");
    cli::AddDevice(command, &options->device, &options->sensor);
    cli::AddRecordUsb(command, &options->recordUsb);
    cli::AddFormat(command, &options->format);
    cli::AddSize(command, &options->size);
    // The flag is bound by reference, so *options has to outlive the parsing of the command line.
    command->add_flag("--json", options->json,
                      "One JSON object: sensor, format, width, height, alternateSetting, "
                      "rawFrameLength, bridge, chips, and writes (every bridge register write of "
                      "the stream start, in order)");
    return command;
}

int RunRegs(const RegsOptions& options) {
    cli::CameraFormat choice;
    std::string error;
    // A bad choice of device, format or size ends here as a usage error, before a session is
    // opened; later errors are reported as failures of the command.
    if (!cli::ResolveCameraFormat(options.device, options.sensor, options.format, options.size,
                                  &choice, &error)) {
        return cli::UsageError(kCommand, error);
    }
    const SensorChoice* sensor = choice.sensor;
    const frame_files::Format format = choice.format;
    const int width = choice.width;
    const int height = choice.height;
    CameraSession session;
    CameraSession::Settings settings;
    settings.usbDevice = choice.usb;
    settings.replay = choice.replay;
    settings.recordUsb = options.recordUsb;
    // The pin is opened only when the session did open, and one message covers whichever step
    // failed.
    if (!session.Open(*sensor, settings, &error) ||
        !session.OpenPin(0, format, width, height, &error)) {
        return cli::Failure(kCommand, error);
    }
    // This has to come before the reference below is taken, as a session without a simulated
    // camera returns null.
    if (session.Camera() == nullptr) {
        return cli::Failure(kCommand,
                            "regs shows the simulated camera's hardware model; a USB "
                            "device's registers are read with `pccam reg get`");
    }
    sim::SimulatedCamera& camera = *session.Camera();
    // Logging starts after the pin is open, and the log is emptied, so that the list of writes
    // holds the stream start and not the transfers of opening the camera.
    camera.LogTransfers(true);
    camera.ClearTransfers();
    if (!session.SetState(KSSTATE_RUN, &error)) {
        return cli::Failure(kCommand, error);
    }

    std::vector<std::pair<unsigned, unsigned>> writes;
    for (const sim::ControlTransferRecord& transfer : camera.Transfers()) {
        // Keeps the successful host-to-device transfers with request 0, where the index is the
        // register and the value what was written. Index 0x10 with value 3 becomes the pair (16,
        // 3). A register written twice appears twice, in log order.
        if (!transfer.deviceToHost && transfer.request == 0 && NT_SUCCESS(transfer.status)) {
            writes.emplace_back(transfer.index, transfer.value);
        }
    }
    const unsigned alternateSetting = camera.AlternateSetting();
    const ULONG rawFrameLength = session.RawFrameLength();

    if (options.json) {
        json_output::Json bridge = json_output::Json::array();
        for (unsigned reg = 0; reg < sim::kBridgeRegisterCount; ++reg) {
            bridge.push_back(camera.Register(static_cast<std::uint16_t>(reg)));
        }
        json_output::Json chips = json_output::Json::object();
        for (std::uint8_t address : kChipAddresses) {
            if (const sim::BusChip* chip = camera.Chip(address)) {
                chips[Hex2(address)] =
                    std::vector<unsigned>(chip->Registers(), chip->Registers() + 256);
            }
        }
        json_output::Json writeList = json_output::Json::array();
        for (const auto& [reg, value] : writes) {
            // Each pair goes in as an array of two numbers, such as [16, 3], not as an object, so
            // repeated registers are all kept.
            writeList.push_back({reg, value});
        }
        const json_output::Json document = {{"sensor", sensor->name},
                                            {"format", frame_files::FormatName(format)},
                                            {"width", width},
                                            {"height", height},
                                            {"alternateSetting", alternateSetting},
                                            {"rawFrameLength", rawFrameLength},
                                            {"bridge", bridge},
                                            {"chips", chips},
                                            {"writes", writeList}};
        std::fputs(json_output::Text(document).c_str(), stdout);
    } else {
        std::printf(
            "%s camera, %s %dx%d running: alternate setting %u, raw frame length %u bytes, "
            "%zu bridge register writes to start\n\n",
            sensor->name, frame_files::FormatName(format), width, height, alternateSetting,
            rawFrameLength, writes.size());
        std::printf("Bridge registers (16-bit):\n");
        PrintBridge(camera);
        for (std::uint8_t address : kChipAddresses) {
            if (const sim::BusChip* chip = camera.Chip(address)) {
                std::printf("\nChip at bus address %s:\n", Hex2(address).c_str());
                PrintChip(*chip);
            }
        }
    }
    // Comes last because both output forms read the registers from the camera itself, not from a
    // copy taken earlier.
    session.ClosePin();
    return 0;
}
