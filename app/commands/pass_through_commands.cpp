/*
 * Gives direct access to the camera's serial bus and bridge registers through the driver's own
 * property sets. RunI2c and RunReg both parse and check their numbers before opening the camera,
 * so bad input never reaches the device. They then map local buffers into a requestor address
 * space and put those mapped addresses, not pointers, into the request that SendSet passes on.
 * Read results come back through the mapped buffers, which therefore have to stay alive and
 * unmoved until the call returns.
 */
#include "app/commands/pass_through_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/camera/camera_session.h"
#include "app/camera/driver_session.h"
#include "app/cli/camera_options.h"
#include "app/cli/option_conventions.h"
#include "platform/kernel/requestor_memory.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_pass_through.h"

namespace {

// Where this program maps its buffers in its requestor address space.
constexpr ULONG kWriteBufferAddress = 0x00010000;
// The three addresses lie 0x10000 apart and no mapped buffer is longer than 256 bytes, so the
// mappings cannot overlap.
constexpr ULONG kReadBufferAddress = 0x00020000;
constexpr ULONG kDeviceAddressAddress = 0x00030000;  // the request names the device's address byte
// Limits both the COUNT of a read and the bytes sent. The error messages write 256 out, so they
// have to change with it.
constexpr ULONG kLargestTransfer = 256;

// Accepts a whole number from 0 to maximum. Base 0 reads "0x20" as 32 and also "010" as octal 8. A
// leading minus is refused up front because strtoul would wrap it to a large positive value.
// *value can change even when the result is false, so it may be used only after true.
bool ParseNumber(const std::string& text, unsigned long maximum, unsigned long* value) {
    if (text.empty() || text[0] == '-') {
        return false;
    }
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would make
    // a good number fail.
    errno = 0;
    *value = std::strtoul(text.c_str(), &end, 0);
    // The end pointer reaches the terminator only if all characters were used: "12x" stops at the
    // x and is refused.
    return *end == '\0' && errno == 0 && *value <= maximum;
}

// The camera the options name; exit code 0, or the usage error or failure printed.
int OpenCamera(const char* command, const std::string& device, const std::string& sensor,
               CameraSession* session, cli::DeviceChoice* camera) {
    std::string error;
    if (!cli::ResolveDevice(device, sensor, camera, &error)) {
        return cli::UsageError(command, error);
    }
    CameraSession::Settings settings;
    settings.usbDevice = camera->usb;
    settings.replay = camera->replay;
    // camera->sensor is dereferenced here, which is valid only after ResolveDevice has succeeded.
    // The caller keeps *camera to name the sensor in later messages.
    if (!session->Open(*camera->sensor, settings, &error)) {
        return cli::Failure(command, error);
    }
    return 0;
}

// Reads are sent as set requests too, with the property id telling the direction. The returned
// byte count is dropped because the answer arrives through the mapped memory, not through data.
NTSTATUS SendSet(StreamClassDevice& device, const GUID& set, ULONG id, void* data, ULONG bytes,
                 const RequestorAddressSpace& space) {
    KSPROPERTY property{set, id, KSPROPERTY_TYPE_SET};
    ULONG returned = 0;
    return device.SetDeviceProperty(&property, sizeof(property), data, bytes, &returned, &space);
}

}  // namespace

CLI::App* AddI2cCommand(CLI::App* program, I2cOptions* options) {
    CLI::App* command = program->add_subcommand(
        "i2c",
        "Transfer on the camera's serial bus, as i2ctransfer does: 'w ADDR BYTES...' writes the "
        "bytes to the device at 8-bit write address ADDR; 'r ADDR COUNT [SUBADDR...]' sends the "
        "sub-address bytes, then reads COUNT bytes and prints them. Numbers in decimal or 0x hex. "
        "Tuner, decoder-input and audio writes are recorded and replayed at the next stream "
        "start. The tuner and the audio chip have no sub-addressing: they take sub-address bytes "
        "as data written from their first register, and are read from their first register. "
        "Reads from an address where no chip answers return 0xff: the bus does not report "
        "acknowledges.");
    cli::AddDevice(command, &options->device, &options->sensor);
    // RunI2c treats whatever is not r as a write, so it relies on this check.
    command->add_option("mode", options->mode, "w or r")
        ->required()
        ->check(cli::Choice({"w", "r"}));
    command->add_option("address", options->address, "The device's 8-bit write address")
        ->required();
    command->add_option("bytes", options->bytes, "w: the data bytes; r: COUNT, then sub-addresses");
    return command;
}

int RunI2c(const I2cOptions& options) {
    constexpr const char* kCommand = "i2c";
    unsigned long address = 0;
    if (!ParseNumber(options.address, 0xFF, &address)) {
        return cli::UsageError(
            kCommand, "ADDR must be a number from 0 to 0xff, not '" + options.address + "'");
    }
    // "r 0x42 2 0x0a" gives count 2 and bytes {0x0a}, with first skipping the COUNT; "w 0x42 0x12
    // 0x80" leaves count at 0 and gives bytes {0x12, 0x80}.
    std::vector<UCHAR> bytes;
    unsigned long count = 0;
    size_t first = 0;
    if (options.mode == "r") {
        // Zero passes ParseNumber, so it needs its own test.
        if (options.bytes.empty() || !ParseNumber(options.bytes[0], kLargestTransfer, &count) ||
            count == 0) {
            return cli::UsageError(kCommand, "r needs a COUNT from 1 to 256");
        }
        first = 1;
    } else if (options.bytes.empty()) {
        return cli::UsageError(kCommand, "w needs at least one byte");
    }
    for (size_t i = first; i < options.bytes.size(); ++i) {
        unsigned long byte = 0;
        if (!ParseNumber(options.bytes[i], 0xFF, &byte)) {
            return cli::UsageError(kCommand, "'" + options.bytes[i] + "' is not a byte");
        }
        bytes.push_back(static_cast<UCHAR>(byte));
    }
    // For r this limits the sub-address bytes; COUNT has been limited separately.
    if (bytes.size() > kLargestTransfer) {
        return cli::UsageError(kCommand, "at most 256 bytes a transfer");
    }

    CameraSession session;
    cli::DeviceChoice camera;
    // OpenCamera has already printed the reason, so its code is passed on as it is.
    if (const int refused =
            OpenCamera(kCommand, options.device, options.sensor, &session, &camera)) {
        return refused;
    }
    std::string error;
    RequestorAddressSpace space;
    // Both buffers get at least one byte, so there is always something to map. The true lengths
    // travel in WriteCount and ReadCount: a plain write maps one byte for reading but asks for 0.
    std::vector<UCHAR> readBuffer(count == 0 ? 1 : count);
    std::vector<UCHAR> writeBuffer = bytes.empty() ? std::vector<UCHAR>(1) : bytes;
    // The rights follow the direction: the driver may only read the bytes to send, but has to be
    // able to store into the read buffer.
    space.Map(kWriteBufferAddress, writeBuffer.data(), static_cast<ULONG>(writeBuffer.size()),
              REQUESTOR_ACCESS_READ);
    space.Map(kReadBufferAddress, readBuffer.data(), static_cast<ULONG>(readBuffer.size()),
              REQUESTOR_ACCESS_READ | REQUESTOR_ACCESS_WRITE);
    // The cast loses nothing, since the number was limited to 0xFF when parsed.
    UCHAR deviceAddress = static_cast<UCHAR>(address);
    space.Map(kDeviceAddressAddress, &deviceAddress, 1, REQUESTOR_ACCESS_READ);
    SERIAL_TRANSFER_DATA transfer{};
    transfer.Address = kDeviceAddressAddress;
    transfer.WriteBuffer = kWriteBufferAddress;
    transfer.WriteCount = static_cast<ULONG>(bytes.size());
    transfer.ReadBuffer = kReadBufferAddress;
    transfer.ReadCount = static_cast<ULONG>(count);
    const ULONG id =
        options.mode == "r" ? KSPROPERTY_SERIAL_TRANSFER_READ : KSPROPERTY_SERIAL_TRANSFER_WRITE;
    const NTSTATUS status = SendSet(*session.Device(), PROPSETID_SERIAL_TRANSFER, id, &transfer,
                                    sizeof(transfer), space);
    // This status is also an error for NT_SUCCESS, so it has to be tested first to get its own
    // message.
    if (status == STATUS_NOT_FOUND) {
        return cli::Failure(kCommand, "this camera has no serial transfer access (the " +
                                          std::string(camera.sensor->name) +
                                          " build does not publish it)");
    }
    if (!NT_SUCCESS(status)) {
        return cli::Failure(kCommand, "the transfer was refused: " + StatusText(status));
    }
    if (options.mode == "r") {
        for (unsigned long i = 0; i < count; ++i) {
            std::printf("%s0x%02x", i == 0 ? "" : " ", readBuffer[i]);
        }
        std::printf("\n");
    }
    return 0;
}

CLI::App* AddRegCommand(CLI::App* program, RegOptions* options) {
    CLI::App* command = program->add_subcommand(
        "reg",
        "Read or write one of the bridge's 16-bit registers: 'get REG' or 'set REG VALUE' "
        "(decimal or 0x hex).");
    cli::AddDevice(command, &options->device, &options->sensor);
    command->add_option("action", options->action, "get or set")
        ->required()
        ->check(cli::Choice({"get", "set"}));
    command->add_option("register", options->reg, "Register number, 0 to 0x7f")->required();
    // Optional for the parser, because whether it is needed depends on the action; RunReg settles
    // that.
    command->add_option("value", options->value, "The 16-bit value to write (set)");
    return command;
}

int RunReg(const RegOptions& options) {
    constexpr const char* kCommand = "reg";
    unsigned long reg = 0;
    unsigned long value = 0;
    if (!ParseNumber(options.reg, 0x7F, &reg)) {
        return cli::UsageError(kCommand,
                               "REG must be a number from 0 to 0x7f, not '" + options.reg + "'");
    }
    const bool isSet = options.action == "set";
    // A missing VALUE is an empty string, which ParseNumber refuses, so this one test covers both
    // a missing and a bad value.
    if (isSet && !ParseNumber(options.value, 0xFFFF, &value)) {
        return cli::UsageError(kCommand, "set needs a VALUE from 0 to 0xffff");
    }
    if (!isSet && !options.value.empty()) {
        return cli::UsageError(kCommand, "get takes no VALUE");
    }
    CameraSession session;
    cli::DeviceChoice camera;
    if (const int refused =
            OpenCamera(kCommand, options.device, options.sensor, &session, &camera)) {
        return refused;
    }
    std::string error;
    RequestorAddressSpace space;
    // Carries the value in both directions: for set it holds the number to write, for get it
    // starts at 0 and receives the register. That is why the one mapping allows both reading and
    // writing.
    USHORT word = static_cast<USHORT>(value);
    space.Map(kWriteBufferAddress, &word, sizeof(word),
              REQUESTOR_ACCESS_READ | REQUESTOR_ACCESS_WRITE);
    REGISTER_ACCESS_DATA access{static_cast<ULONG>(reg), kWriteBufferAddress};
    const NTSTATUS status =
        SendSet(*session.Device(), PROPSETID_REGISTER_ACCESS,
                isSet ? KSPROPERTY_REGISTER_ACCESS_WRITE : KSPROPERTY_REGISTER_ACCESS_READ, &access,
                sizeof(access), space);
    if (status == STATUS_NOT_FOUND) {
        return cli::Failure(kCommand, "this camera has no register access (the " +
                                          std::string(camera.sensor->name) +
                                          " build does not publish it)");
    }
    if (!NT_SUCCESS(status)) {
        return cli::Failure(kCommand, "the register access was refused: " + StatusText(status));
    }
    if (!isSet) {
        // Reached only after success, so word holds what the driver stored; a value of 255 prints
        // as 0x00ff.
        std::printf("0x%04x\n", word);
    }
    return 0;
}
