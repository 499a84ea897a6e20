// Writes a starting corpus for every fuzz target: inputs laid out as each target reads them and
// carrying what a working camera produces (whole frames as the bridge codes them, at every size,
// some with restart markers; the same frames cut into isochronous packets; the stream-class
// requests an application makes; a settings file holding every value type; HTTP requests to the
// live-view server; a usbmon capture of a stream), so that fuzzing
// begins past the checks that turn arbitrary bytes away.
//
// Usage: fuzz_seeds DIR   (makes DIR/<target>/ for each target, without the _fuzz ending)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/camera/camera_session.h"
#include "frames/jpeg_table_data.h"
#include "fuzz/v4l2_layer_ops.h"
#include "platform/kernel/registry.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/iso_packetizer.h"
#include "sim/picture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

bool Write(const fs::path& folder, const std::string& name, const Bytes& bytes) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", (folder / name).c_str());
        return false;
    }
    return true;
}

// A frame of the natural scene as the camera codes it at that size and quality row.
Bytes CameraFrame(int width, int height, unsigned qualityRow, unsigned restartInterval = 0,
                  unsigned seed = 1) {
    sim::EncodeOptions options;
    options.chroma = sim::CameraChromaForm(width, height);
    options.restartInterval = restartInterval;
    return sim::EncodeCameraFrame(sim::MakeNaturalScene(width, height, seed),
                                  sim::TablesFromDqtRow(QualityDqtBlocks[qualityRow]), options);
}

Bytes Join(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Size indexes shared by jpeg_decode_fuzz's table (its first five are the camera's sizes, then
// small ones) and the packet targets' (the first four).
struct Size {
    int width;
    int height;
};
constexpr Size kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288},
                           {640, 480}, {16, 16},   {48, 32}};

// jpeg_decode_fuzz. Input: setup (size, sensor, SIMD, Huffman path, decode-only or through the
// output path), quality row, output format and buffer length, split point, then the frame.
std::uint8_t JpegSetup(unsigned sizeIndex, bool produce, bool simd, bool reference) {
    // The OV7620 (sensor 1) codes every size, 640x480 included, as whole frames.
    return static_cast<std::uint8_t>(sizeIndex | 1u << 3 | (simd ? 0x20u : 0u) |
                                     (reference ? 0x40u : 0u) | (produce ? 0x80u : 0u));
}

// Every case at the small sizes, whose frames decode in a fraction of a millisecond even
// instrumented, so that the fuzzer spends most of its time mutating them; at 160x120 (the camera's
// 4:2:2 size) the frame decoded, through each output format and with restart markers; at the
// other camera sizes (a 640x480 frame takes a hundred times longer) decoded and in one format.
bool JpegDecodeSeeds(const fs::path& folder) {
    bool ok = true;
    for (unsigned sizeIndex = 0; sizeIndex < std::size(kSizes); ++sizeIndex) {
        const Size& size = kSizes[sizeIndex];
        const bool small = size.width * size.height < 160 * 120;
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        const bool every = small || sizeIndex == 0;
        for (unsigned row : {0u, 5u, 11u}) {
            if (!small && row != 5) {
                continue;
            }
            const Bytes frame = CameraFrame(size.width, size.height, row);
            const auto quality = static_cast<std::uint8_t>(row);
            const std::string base = name + "-q" + std::to_string(row);
            // Decoded alone, then its tail again from a third of the way in.
            ok &=
                Write(folder, base + "-decode",
                      Join({JpegSetup(sizeIndex, false, row != 5, false), quality, 0, 85}, frame));
            // Through the driver's output path in each decoded format, into an exact buffer.
            for (std::uint8_t format = 0; format < 4; ++format) {
                if (!every && format != sizeIndex % 4) {
                    continue;
                }
                ok &= Write(
                    folder, base + "-format" + std::to_string(format),
                    Join({JpegSetup(sizeIndex, true, format & 1, format == 3), quality, format, 0},
                         frame));
            }
        }
        if (!every) {
            continue;
        }
        // Restart markers every few MCUs; a frame cut short; a buffer one byte short.
        ok &= Write(folder, name + "-restart-rgb24",
                    Join({JpegSetup(sizeIndex, true, true, false), 3, 3, 0},
                         CameraFrame(size.width, size.height, 3, 2 * sizeIndex + 3)));
        if (!small) {
            continue;
        }
        ok &= Write(folder, name + "-restart",
                    Join({JpegSetup(sizeIndex, false, true, false), 3, 0, 128},
                         CameraFrame(size.width, size.height, 3, sizeIndex + 1)));
        const Bytes whole = CameraFrame(size.width, size.height, 7, 0, 2);
        ok &= Write(folder, name + "-cut",
                    Join({JpegSetup(sizeIndex, false, true, false), 7, 0, 0},
                         Bytes(whole.begin(), whole.begin() + whole.size() / 2)));
        ok &= Write(folder, name + "-short-buffer",
                    Join({JpegSetup(sizeIndex, true, false, false), 7, 1 | 1 << 2, 0}, whole));
    }
    return ok;
}

// packet_stream_fuzz. Input: setup (sensor, size, format), quality row, raw capacity and
// application buffer form, then packets: a control byte (length form, status, frame start), a
// two-byte length and the packet's bytes.
void AddPacket(Bytes* out, const std::uint8_t* data, size_t length, std::uint8_t statusIndex = 0) {
    out->push_back(static_cast<std::uint8_t>(2 | statusIndex << 2));
    out->push_back(static_cast<std::uint8_t>(length >> 8));
    out->push_back(static_cast<std::uint8_t>(length));
    out->insert(out->end(), data, data + length);
}

void AddFrame(Bytes* out, const Bytes& frame, unsigned packetSize, int failedPacket = -1) {
    const auto packets = sim::SplitIntoPackets(frame, packetSize);
    for (size_t i = 0; i < packets.size(); ++i) {
        if (static_cast<int>(i) == failedPacket) {
            AddPacket(out, nullptr, 0, 3);  // a packet the host controller reports as failed
        }
        AddPacket(out, packets[i].data(), packets[i].size());
    }
}

bool PacketStreamSeeds(const fs::path& folder) {
    bool ok = true;
    // Formats: 0 "TJPG", 1 I420, 2 YUY2, 3 RGB555, 4 RGB24.
    for (unsigned sizeIndex = 0; sizeIndex < 4; ++sizeIndex) {
        const Size& size = kSizes[sizeIndex];
        for (unsigned format = 0; format < 5; ++format) {
            if (format == 0 && sizeIndex == 0) {
                continue;  // "TJPG" is not offered at 160x120
            }
            const unsigned row = (sizeIndex + format) % 12;
            const auto setup = static_cast<std::uint8_t>(1 | sizeIndex << 2 | format << 4);
            Bytes input = {setup, static_cast<std::uint8_t>(row), 0};
            // Two frames (the second one's start completes the first) and a third's start. The
            // camera's frames at each size once in a decoded format and in "TJPG" (which is not
            // decoded); elsewhere a frame of a single MCU, which the packet paths treat alike and
            // which decodes a hundred times faster, so that mutating it is cheap.
            const bool whole = format == 0 || format == sizeIndex + 1;
            const int width = whole ? size.width : 16;
            const int height = whole ? size.height : 16;
            const Bytes frame = CameraFrame(width, height, row);
            const unsigned packetSize =
                whole ? sim::PacketSizeOfAlternateSetting(2 + format % 3) : 64 + 32 * format;
            AddFrame(&input, frame, packetSize);
            AddFrame(&input, CameraFrame(width, height, row, 0, 3), packetSize,
                     format == 2 ? 1 : -1);
            AddPacket(&input, frame.data(), 16);
            ok &= Write(folder,
                        std::to_string(size.width) + "x" + std::to_string(size.height) + "-f" +
                            std::to_string(format),
                        input);
        }
    }
    // Restart markers, at 320x240 in I420, with short raw frames and application buffers.
    Bytes input = {1 | 2 << 2 | 1 << 4, 4, 2 | 1 << 2};
    AddFrame(&input, CameraFrame(320, 240, 4, 5), 1023);
    AddFrame(&input, CameraFrame(320, 240, 4, 5, 4), 1023);
    ok &= Write(folder, "320x240-restart-short", input);
    return ok;
}

// intersection_fuzz. Input: a sensor byte, then operations: an opcode (low three bits the
// operation, bit 3 a variant, bit 4 which open stream) and its arguments.
enum : std::uint8_t {
    kIntersect = 0,
    kOpen = 1,
    kPropose = 2,
    kSetFormat = 3,
    kSetState = 4,
    kGetFormat = 4 | 8,
    kGetDevice = 5,
    kSetDevice = 6,
    kGetStream = 7,
};

void AddProperty(Bytes* out, std::uint8_t op, std::uint8_t set, std::uint8_t id,
                 const Bytes& data) {
    // Set and id by index into what is published; flags of the plain get or set; no extra bytes.
    const Bytes head = {op, set, id, 0, 0, static_cast<std::uint8_t>(data.size())};
    out->insert(out->end(), head.begin(), head.end());
    out->insert(out->end(), data.begin(), data.end());
}

// A property's data record: the value (and for the pass-through sets, addresses of the client's
// small memory regions at 0 and 0x100) at the front.
Bytes PropertyData(size_t bytes, std::uint32_t value) {
    Bytes data(bytes, 0);
    for (size_t i = 0; i < 4 && i < bytes; ++i) {
        data[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    for (size_t at = 8; at + 4 <= bytes; at += 8) {
        data[at] = static_cast<std::uint8_t>(at & 0x80 ? 0x10 : 0x00);
        data[at + 1] = static_cast<std::uint8_t>(at & 0x80 ? 0x01 : 0x00);
        data[at + 4] = 8;
    }
    return data;
}

bool IntersectionSeeds(const fs::path& folder) {
    bool ok = true;
    for (std::uint8_t sensor = 0; sensor < 4; ++sensor) {
        // A capture application's stream: intersection, open, format, states, stream properties.
        for (std::uint8_t range : {0, 3, 7, 12}) {
            Bytes input = {sensor};
            const Bytes ops = {
                kIntersect, 0,         range,     0,         7,  // range as it is, 4096-byte buffer
                kIntersect, 0,         range,     0,         4,  // a 151-byte buffer
                kOpen,      0,         range,     0,         0,  // pin 0 with that format
                kPropose,   range,     0,         0,         kSetFormat, range,     0, 0,  //
                kGetFormat, kSetState, 1,         kSetState, 2,          kSetState, 3,     //
                kSetState,  2,         kSetState, 0};
            input.insert(input.end(), ops.begin(), ops.end());
            AddProperty(&input, kGetStream, 0, 0, PropertyData(40, 0));
            AddProperty(&input, kGetStream, 1, 1, PropertyData(79, 0));
            ok &= Write(folder, "stream-s" + std::to_string(sensor) + "-r" + std::to_string(range),
                        input);
        }
        // The still pin and a third pin number beside the capture pin.
        Bytes pins = {sensor,
                      kOpen,
                      1,
                      0,
                      0,
                      0,
                      kOpen,
                      0,
                      1,
                      0,
                      0,
                      kIntersect,
                      2,
                      0,
                      0,
                      7,
                      kSetState | 0x10,
                      2,
                      kGetFormat | 0x10,
                      kOpen,
                      2,
                      0xF0,
                      0,
                      0};
        ok &= Write(folder, "pins-s" + std::to_string(sensor), pins);
        // Every published device property read, then set to a value.
        for (std::uint8_t set = 0; set < 4; ++set) {
            Bytes gets = {sensor};
            Bytes sets = {sensor};
            for (std::uint8_t id = 0; id < 10; ++id) {
                AddProperty(&gets, kGetDevice, set, id, PropertyData(id % 2 ? 40 : 79, 0));
                AddProperty(&sets, kSetDevice, set, id, PropertyData(40, 100u + id * 20u));
            }
            ok &= Write(folder, "get-s" + std::to_string(sensor) + "-set" + std::to_string(set),
                        gets);
            ok &= Write(folder, "set-s" + std::to_string(sensor) + "-set" + std::to_string(set),
                        sets);
        }
    }
    return ok;
}

// registry_file_fuzz: settings files. One as a save writes it, with a value of every type in a key
// per camera and a subkey per image source; one as a person might edit it.
bool RegistryFileSeeds(const fs::path& folder) {
    const fs::path scratch =
        fs::temp_directory_path() / ("pccam-seeds-" + std::to_string(::getpid()));
    const std::string path = (scratch / "registry.reg").string();
    std::string error;
    bool ok = registry::UseFile(path, &error);
    const auto text = [](const std::string& s) {
        Bytes utf16;
        for (char c : s) {
            utf16.push_back(static_cast<std::uint8_t>(c));
            utf16.push_back(0);
        }
        utf16.push_back(0);
        utf16.push_back(0);
        return utf16;
    };
    const std::string camera = registry::DriverKeyPathForCamera(registry::DriverKeyInstanceName(0));
    registry::WriteValue(camera, "", REG_SZ, text("pccam"));
    registry::WriteValue(camera + "\\ov7620", "Brightness", REG_DWORD, {0x80, 0, 0, 0});
    registry::WriteValue(camera + "\\ov7620", "Name \"quoted\" \\ back", REG_SZ,
                         text("a \"b\" \\c"));
    registry::WriteValue(camera + "\\hei", "Path", REG_EXPAND_SZ, text("%TEMP%\\pccam"));
    registry::WriteValue(camera + "\\hei", "Table", REG_BINARY, Bytes(40, 0xA5));
    registry::WriteValue(camera + "\\sanyo", "Sources", REG_MULTI_SZ,
                         Join(text("one"), Join(text("two"), {0, 0})));
    registry::WriteValue(camera + "\\sanyo", "Count", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    registry::WriteValue(camera + "\\saa7111", "Empty", REG_NONE, {});
    registry::WriteValue("HKEY_CURRENT_USER\\Software\\pccam", "Odd", 0x1234, {9, 8, 7});
    ok = ok && registry::Flush(&error);
    registry::UseMemoryOnly();
    std::ifstream in(path, std::ios::binary);
    const Bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(scratch);
    if (!ok || saved.empty()) {
        std::fprintf(stderr, "fuzz_seeds: cannot save a settings file: %s\n", error.c_str());
        return false;
    }
    ok &= Write(folder, "saved.reg", saved);

    const std::string edited =
        "REGEDIT4\r\n"
        "\r\n"
        "; settings kept by hand\r\n"
        "[HKEY_LOCAL_MACHINE\\A]\r\n"
        "\"A\"=dword:0000007f\r\n"
        "@=\"default\"\r\n"
        "\"Long\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,\\\r\n"
        "  18,19,1a,1b,1c\r\n"
        "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\r\n"
        "[-HKEY_LOCAL_MACHINE\\Gone]\r\n"
        "[HKEY_LOCAL_MACHINE\\A]\r\n"
        "\"A\"=dword:00000001\r\n"
        "\"Bad\"=dword:xyz\r\n"
        "[HKEY_LOCAL_MACHINE\\B\\C]\r\n"
        "\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n";
    ok &= Write(folder, "edited.reg", Bytes(edited.begin(), edited.end()));
    return ok;
}

// stream_pipeline_fuzz. Input: setup (sensor, subtype, size), reads (count, buffer length form;
// bits 5 and 6 clear, which let the setup byte's large sizes through), then one byte a packet
// saying how it is damaged (nothing, an error, a cut, changed bytes, a false frame start, a
// descriptor pointing elsewhere), with its arguments.
bool StreamPipelineSeeds(const fs::path& folder) {
    bool ok = true;
    // Subtypes: 0 "TJPG", 1 I420, 2 YUY2, 3 RGB555, 4 RGB24.
    for (unsigned sizeIndex = 0; sizeIndex < 4; ++sizeIndex) {
        for (unsigned subtype = 0; subtype < 5; ++subtype) {
            if (subtype == 0 && sizeIndex == 0) {
                continue;
            }
            const auto setup = static_cast<std::uint8_t>((sizeIndex + subtype) % 4 | subtype << 2 |
                                                         sizeIndex << 5);
            const auto reads = static_cast<std::uint8_t>(1 | ((sizeIndex + subtype) % 8) << 2);
            ok &=
                Write(folder, "clean-" + std::to_string(sizeIndex) + "-" + std::to_string(subtype),
                      {setup, reads});
        }
    }
    // Damage a few packets into the first frame, then none (at 160x120, whose frames are the
    // quickest to decode, and a second read to see the stream recover).
    const Bytes kinds[] = {
        {4},                                                 // a failed packet
        {5, 100},                                            // cut to 100 bytes
        {6 | 2 << 4, 0, 10, 0xFF, 0, 11, 0xD9, 1, 0, 0xFF},  // bytes changed, markers among them
        {8},                                                 // a frame start where there was none
        {7, 0x7F, 0xF0, 0x04, 0},                            // a descriptor beyond the buffer
        {7 | 0x80, 0xFF, 0xFF, 0xFF, 0xF0, 0x10, 0},
    };
    for (size_t k = 0; k < sizeof(kinds) / sizeof(kinds[0]); ++k) {
        Bytes input = {static_cast<std::uint8_t>(1 | 1 << 2), 1};
        input.insert(input.end(), 5, 0);
        input.insert(input.end(), kinds[k].begin(), kinds[k].end());
        input.insert(input.end(), 3, 0);
        input.insert(input.end(), kinds[k].begin(), kinds[k].end());
        ok &= Write(folder, "damaged-" + std::to_string(k), input);
    }
    return ok;
}

// Requests as a browser, a script and a stranger send them to `pccam serve` on 127.0.0.1:8080.
bool ServeRequestSeeds(const fs::path& folder) {
    const std::string host = "Host: 127.0.0.1:8080\r\n";
    const auto post = [&](const std::string& path, const std::string& body,
                          const std::string& extra = "") {
        return "POST " + path + " HTTP/1.1\r\n" + host + extra +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const std::pair<const char*, std::string> kRequests[] = {
        {"page", "GET / HTTP/1.1\r\n" + host + "Sec-Fetch-Site: none\r\n\r\n"},
        {"script", "GET /page.js HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-origin\r\n\r\n"},
        {"status", "GET /api/status HTTP/1.1\r\n" + host + "\r\n"},
        {"controls", "GET /api/controls HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"},
        {"snapshot", "GET /snapshot.jpg?token=x HTTP/1.1\r\n" + host + "\r\n"},
        {"stream", "GET /stream.mjpg HTTP/1.1\r\n" + host + "\r\n"},
        {"set", post("/api/controls", R"({"brightness": 160, "contrast": 96})",
                     "Origin: http://127.0.0.1:8080\r\n")},
        {"set-out-of-range", post("/api/controls", R"({"brightness": 99999})")},
        {"set-nested", post("/api/controls", R"({"hue": [1, {"a": null}], "sharpness": 1e9})")},
        {"size", post("/api/size", R"({"size": "176x144"})")},
        {"size-back", post("/api/size", R"({"size": "320x240"})")},
        {"size-bad", post("/api/size", R"({"size": "99999x1"})")},
        {"foreign-host", "GET /api/status HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n"},
        {"foreign-origin",
         post("/api/controls", R"({"brightness": 1})", "Origin: http://evil.example\r\n")},
        {"cross-site", post("/api/controls", "{}", "Sec-Fetch-Site: cross-site\r\n")},
        {"chunked", "POST /api/controls HTTP/1.1\r\n" + host +
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "10\r\n{\"brightness\": 9}\r\n0\r\n\r\n"},
        {"ipv6-host", "GET /api/status HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
        {"text-body", "POST /api/controls HTTP/1.1\r\n" + host +
                          "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}"},
    };
    bool ok = true;
    for (const auto& [name, request] : kRequests) {
        ok &= Write(folder, name, Bytes(request.begin(), request.end()));
    }
    return ok;
}

// A real recording: the simulated camera's stream start and one frame, as --record-usb writes
// it (pcapng, its section header describing it); the same cut after its first requests, its
// isochronous records alone, and those again as error events.
bool UsbCaptureSeeds(const fs::path& folder) {
    const fs::path path = folder / "stream.pcapng";
    {
        CameraSession session;
        CameraSession::Settings settings;
        settings.persistent = false;
        settings.recordUsb = path.string();
        std::string error;
        std::vector<std::uint8_t> frame;
        if (!session.Open(*FindSensor("ov7620"), settings, &error) ||
            !session.OpenPin(0, frame_files::Format::kI420, 160, 120, &error) ||
            !session.SetState(KSSTATE_RUN, &error) ||
            !NT_SUCCESS(session.ReadFrame(&frame, nullptr)) || !session.FinishRecording(&error)) {
            std::fprintf(stderr, "fuzz_seeds: no recording: %s\n", error.c_str());
            return false;
        }
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Blocks: type, length, body, length. The section and interface blocks start every seed;
    // packet blocks (type 6) hold the usbmon record 20 bytes into their body.
    constexpr std::uint32_t kPacketBlock = 6;
    constexpr size_t kRecordInBlock = 8 + 20;
    Bytes head;
    Bytes iso;
    Bytes errors;
    size_t packets = 0;
    for (size_t at = 0; at + 12 <= whole.size();) {
        std::uint32_t type = 0;
        std::uint32_t length = 0;
        std::memcpy(&type, whole.data() + at, 4);
        std::memcpy(&length, whole.data() + at + 4, 4);
        if (length < 12 || length > whole.size() - at) {
            break;
        }
        const Bytes block(whole.begin() + at, whole.begin() + at + length);
        at += length;
        if (type != kPacketBlock) {
            head.insert(head.end(), block.begin(), block.end());
            iso.insert(iso.end(), block.begin(), block.end());
            errors.insert(errors.end(), block.begin(), block.end());
            continue;
        }
        if (packets++ < 64) {
            head.insert(head.end(), block.begin(), block.end());
        }
        if (block.size() > kRecordInBlock + 9 && block[kRecordInBlock + 9] == 0) {  // isochronous
            iso.insert(iso.end(), block.begin(), block.end());
            Bytes error = block;
            if (error[kRecordInBlock + 8] == 'C') {
                error[kRecordInBlock + 8] = 'E';
            }
            errors.insert(errors.end(), error.begin(), error.end());
        }
    }
    return Write(folder, "head.pcapng", head) && Write(folder, "iso.pcapng", iso) &&
           Write(folder, "errors.pcapng", errors);
}

// Call sequences a V4L2 program makes: set a format, map and queue buffers, stream, poll and
// dequeue; read(); duplicate and close.
bool V4l2LayerSeeds(const fs::path& folder) {
    namespace ops = v4l2_layer_ops;
    auto call = [](Bytes* out, ops::Op op, std::uint8_t slot, Bytes operands) {
        out->push_back(op);
        out->push_back(slot);
        out->insert(out->end(), operands.begin(), operands.end());
    };
    auto ioctl = [&](Bytes* out, std::uint8_t slot, unsigned long request, const void* argument) {
        Bytes operands{ops::RequestIndex(request), 0};
        const auto* bytes = static_cast<const std::uint8_t*>(argument);
        operands.insert(operands.end(), bytes, bytes + _IOC_SIZE(request));
        operands.resize(operands.size() + ops::kControlBytes);
        call(out, ops::kIoctl, slot, operands);
    };
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = 160;
    format.fmt.pix.height = 120;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    v4l2_requestbuffers request{};
    request.count = 2;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    v4l2_buffer buffers[2] = {};
    for (std::uint32_t i = 0; i < 2; ++i) {
        buffers[i].index = i;
        buffers[i].type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffers[i].memory = V4L2_MEMORY_MMAP;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;

    Bytes streaming;
    call(&streaming, ops::kOpen, 0, {0});
    ioctl(&streaming, 0, VIDIOC_S_FMT, &format);
    ioctl(&streaming, 0, VIDIOC_REQBUFS, &request);
    call(&streaming, ops::kMmap, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ioctl(&streaming, 0, VIDIOC_QBUF, &buffers[0]);
    ioctl(&streaming, 0, VIDIOC_QBUF, &buffers[1]);
    ioctl(&streaming, 0, VIDIOC_STREAMON, &type);
    call(&streaming, ops::kDup, 0, {});
    call(&streaming, ops::kClose, 0, {});
    for (int i = 0; i < 4; ++i) {
        call(&streaming, ops::kPoll, 1, {POLLIN | POLLPRI});
        ioctl(&streaming, 1, VIDIOC_DQBUF, &buffers[0]);
    }
    ioctl(&streaming, 1, VIDIOC_STREAMOFF, &type);

    Bytes reading;
    call(&reading, ops::kOpen, 0, {1});
    ioctl(&reading, 0, VIDIOC_S_FMT, &format);
    call(&reading, ops::kDup2, 0, {3});
    for (int i = 0; i < 4; ++i) {
        call(&reading, ops::kRead, 3, {0, 64});
    }
    call(&reading, ops::kClose, 3, {});
    return Write(folder, "streaming.calls", streaming) && Write(folder, "reading.calls", reading);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    struct Target {
        const char* name;
        bool (*write)(const fs::path&);
    };
    static const Target kTargets[] = {
        {"jpeg_decode", JpegDecodeSeeds},         {"packet_stream", PacketStreamSeeds},
        {"intersection", IntersectionSeeds},      {"registry_file", RegistryFileSeeds},
        {"stream_pipeline", StreamPipelineSeeds}, {"serve_request", ServeRequestSeeds},
        {"usb_capture", UsbCaptureSeeds},         {"v4l2_layer", V4l2LayerSeeds},
    };
    bool ok = true;
    for (const Target& target : kTargets) {
        const fs::path folder = fs::path(argv[1]) / target.name;
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) {
            std::fprintf(stderr, "fuzz_seeds: cannot make %s: %s\n", folder.c_str(),
                         error.message().c_str());
            return 1;
        }
        ok &= target.write(folder);
    }
    return ok ? 0 : 1;
}
