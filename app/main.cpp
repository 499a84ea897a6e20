// pccam: the command-line program through which the driver is used.
#include <CLI/CLI.hpp>

#include "app/decode_command.h"
#include "app/demo_command.h"
#include "app/list_formats_command.h"

int main(int argc, char** argv) {
    CLI::App app{"pccam: the USB PC-camera driver, its simulated camera and tools"};
    app.require_subcommand(1);

    DemoOptions demo;
    CLI::App* demoCommand = app.add_subcommand(
        "demo", "Take the built-in test picture through the driver in every format and size");
    demoCommand->add_option("-o,--output", demo.outputDir, "Folder for the frames")->capture_default_str();
    demoCommand->add_option("-q,--quality-index", demo.qualityIndex, "Row of quantization tables (0 to 11)")
        ->check(CLI::Range(0, 11))
        ->capture_default_str();

    DecodeOptions decode;
    CLI::App* decodeCommand = app.add_subcommand(
        "decode", "Take one camera frame (a table-less JPEG stream) through the driver into a format");
    decodeCommand->add_option("FRAME", decode.framePath, "File holding one frame as the camera sends it")
        ->required();
    decodeCommand->add_option("-o", decode.outputPath,
                              "Output: the bytes the driver returns, or a picture when it ends in .png")
        ->required();
    decodeCommand->add_option("--size", decode.size, "160x120, 176x144, 320x240, 352x288 or 640x480")
        ->required();
    decodeCommand->add_option("--format", decode.format, "TJPG, I420, YUY2, RGB555 or RGB24")->required();
    decodeCommand->add_option("--sensor", decode.sensor, "saa7111, ov7620, sanyo or hei")->capture_default_str();
    decodeCommand->add_option("--quality-index", decode.qualityIndex, "Row of tables the frame was encoded with (0 to 11)")
        ->capture_default_str();
    decodeCommand->add_option("--simd", decode.simd, "auto, on or off")->capture_default_str();
    decodeCommand->add_option("--repeat", decode.repeat, "Process the frame N times (for timing)")
        ->capture_default_str();

    ListFormatsOptions list;
    CLI::App* listCommand = app.add_subcommand(
        "list-formats", "List the formats each pin offers, as the driver reports them");
    listCommand->add_option("--sensor", list.sensor, "saa7111, ov7620, sanyo or hei")->capture_default_str();
    listCommand->add_flag("--json", list.json, "Machine-readable output");

    CLI11_PARSE(app, argc, argv);
    if (demoCommand->parsed()) {
        return RunDemo(demo);
    }
    if (decodeCommand->parsed()) {
        return RunDecode(decode);
    }
    if (listCommand->parsed()) {
        return RunListFormats(list);
    }
    return 0;
}
