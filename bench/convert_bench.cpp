// Our converters (table and SIMD paths) against libyuv's nearest conversions, in the same run, at
// 320x240 and 640x480, on the planes of a natural scene. After the runs a table quotes each of ours
// as a ratio of its peer's throughput (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "capture/frame_geometry.h"
#include "convert/color_tables.h"
#include "convert/converter_rows.h"
#include "convert/rgb_output.h"
#include "convert/yuv_output.h"
#include "platform/ks/ks_video.h"
#include "sim/picture.h"

namespace {

// Width and height in pixels. Both must be even, because the chroma planes are laid out at half of
// each.
struct Size {
    int width;
    int height;
};
// Walked twice by main, once to register the cases and once to print the table, so a size added
// here appears in both.
constexpr Size kSizes[] = {{320, 240}, {640, 480}};

// One device with decoded planes: OV7620-style (rows reversed for RGB, in order for YUV) unless
// another sensor kind is asked for.
struct Frame {
    // Everything a converter reads is prepared here, outside the timed loop. The sensor kind, size
    // and capture control go in first, because the geometry, row flag and table calls after them
    // are given nothing but the device.
    explicit Frame(Size size, ULONG kind = SensorKindOv7620) {
        sensor.kind = kind;
        sensor.fullFrames = 1;
        // The device points into this same object, and the destructor frees the device's tables,
        // so a Frame must not be copied or moved: the copy would point at the old sensor and free
        // the tables a second time.
        device.sensorInfo = &sensor;
        device.width = size.width;
        device.height = size.height;
        device.captureControl = 0x30A3;
        ComputeFrameGeometry(&device);
        FillInsertedRowFlags(&device);
        BuildRgb555Table(&device);
        BuildRgb24Tables(&device);
        const size_t pixels = size_t(size.width) * size.height;
        // Planar 4:2:0, with a full luma plane followed by two quarter-size chroma planes. At
        // 320x240 that is 76800 + 19200 + 19200 = 115200 bytes.
        planes.resize(pixels * 3 / 2);
        // Planes of a natural scene (the converters' table look-ups and clamps see real values).
        const sim::Picture scene = sim::MakeNaturalScene(size.width, size.height);
        UCHAR* luma = planes.data();
        UCHAR* cb = luma + pixels;
        UCHAR* cr = cb + pixels / 4;
        auto clamp = [](int v) { return static_cast<UCHAR>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                const std::uint8_t* p = scene.Pixel(x, y);
                // Full-range luma in 8-bit fixed point. The weights add up to 256, so white stays
                // white: (255 * 256 + 128) >> 8 = 255.
                luma[y * size.width + x] = clamp((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
                // Chroma is taken from the top left pixel of each 2x2 block, not from the mean of
                // the four.
                if (x % 2 == 0 && y % 2 == 0) {
                    const size_t at = static_cast<size_t>(y / 2) * (size.width / 2) + x / 2;
                    // The weights add up to zero, so any grey gives the neutral 128. The clamp is
                    // needed at the top end: pure blue gives (128 * 255 + 128) >> 8 = 128, and
                    // adding 128 makes 256, which would wrap to 0 in a byte.
                    cb[at] = clamp(((-43 * p[0] - 85 * p[1] + 128 * p[2] + 128) >> 8) + 128);
                    cr[at] = clamp(((128 * p[0] - 107 * p[1] - 21 * p[2] + 128) >> 8) + 128);
                }
            }
        }
        scratch.resize(614400);
        // Four bytes a pixel leaves room for each output format measured here; the largest, RGB24,
        // takes three.
        out.resize(pixels * 4);
    }
    // Gives back the tables the constructor had built on the device.
    ~Frame() {
        FreeRgb555Table(&device);
        FreeRgb24Tables(&device);
    }
    const UCHAR* y() const { return planes.data(); }
    // The chroma pointers are worked out from the plane sizes, so they hold only while planes
    // keeps the packed order luma, Cb, Cr. At 320x240 u starts at byte 76800 and v at 96000.
    const UCHAR* u() const { return planes.data() + device.width * device.height; }
    const UCHAR* v() const { return u() + device.width * device.height / 4; }
    ULONG length() const { return static_cast<ULONG>(planes.size()); }

    // Sensor and device are value-initialised, so the fields the constructor leaves alone start at
    // zero.
    SensorInfo sensor{};
    DeviceContext device{};
    std::vector<UCHAR> planes;
    std::vector<UCHAR> scratch;
    std::vector<UCHAR> out;
};

using OurConverter = ULONG (*)(DeviceContext*, UCHAR*, ULONG, UCHAR*, ULONG, UCHAR*, ULONG);
using PeerConverter = void (*)(Frame&);

// `level` caps the kernels the device records when it is set up: the SIMD paths are measured with
// the processor's widest rows and with the narrower ones it would otherwise run.
void RunOurs(benchmark::State& state, Size size, OurConverter convert, bool simd, ULONG kind,
             SimdLevel level) {
    Frame frame(size, kind);
    // The cap has to be in place while the rows are selected, since that is when the device
    // records its kernels. It goes back to Avx2 straight afterwards, so that a narrow case does
    // not hold back the cases after it.
    CapSimdLevel(level);
    SelectConverterRows(&frame.device);
    CapSimdLevel(SimdLevel::Avx2);
    // If the processor cannot reach the level asked for, selection settles on another one. The
    // case is then dropped, so that a narrower path is never timed under a wider path's name.
    // Table and plain cases pass through, as the level does not name them.
    if (simd && ConverterRowsOf(&frame.device).level != level) {
        state.SkipWithError("the processor lacks this path's instructions");
        return;
    }
    // This flag is global and chooses between the SIMD and the table or plain path inside the
    // converters. It is put back after the loop, because the next case runs in the same process.
    const ULONG saved = processorHasMmx;
    processorHasMmx = simd ? 1 : 0;
    for (auto _ : state) {
        ULONG count = convert(&frame.device, frame.planes.data(), frame.length(), frame.out.data(),
                              static_cast<ULONG>(frame.out.size()), frame.scratch.data(),
                              static_cast<ULONG>(frame.scratch.size()));
        // Together these two keep the compiler from dropping the conversion, whose result and
        // output bytes are otherwise never read.
        benchmark::DoNotOptimize(count);
        benchmark::ClobberMemory();
    }
    processorHasMmx = saved;
    // One item is one pixel, so the items per second can be compared across frame sizes.
    state.SetItemsProcessed(state.iterations() * size.width * size.height);
}

// libyuv as it runs, or its C paths only (every SIMD flag masked off for the run): the peers of
// our SIMD and of our table and plain paths.
void RunPeer(benchmark::State& state, Size size, PeerConverter convert, bool plainC) {
    Frame frame(size);
    if (plainC) {
        // Leaves just the bit that says detection has been done, so each test for a processor
        // feature fails and libyuv picks its C rows.
        libyuv::MaskCpuFlags(libyuv::kCpuInitialized);
    }
    for (auto _ : state) {
        convert(frame);
        benchmark::ClobberMemory();
    }
    if (plainC) {
        // The mask holds for the whole process. Without this, the later libyuv cases would run in
        // C as well.
        libyuv::MaskCpuFlags(-1);
    }
    state.SetItemsProcessed(state.iterations() * size.width * size.height);
}

// The peers share one shape: luma stride w, chroma strides w / 2, and an output stride of w times
// the bytes per pixel, which is 2 here.
void PeerRgb565(Frame& f) {
    const int w = f.device.width, h = f.device.height;
    libyuv::I420ToRGB565(f.y(), w, f.u(), w / 2, f.v(), w / 2, f.out.data(), 2 * w, w, h);
}
void PeerArgb1555(Frame& f) {
    const int w = f.device.width, h = f.device.height;
    libyuv::I420ToARGB1555(f.y(), w, f.u(), w / 2, f.v(), w / 2, f.out.data(), 2 * w, w, h);
}
void PeerRgb24(Frame& f) {
    const int w = f.device.width, h = f.device.height;
    libyuv::I420ToRGB24(f.y(), w, f.u(), w / 2, f.v(), w / 2, f.out.data(), 3 * w, w, h);
}
void PeerYuy2(Frame& f) {
    const int w = f.device.width, h = f.device.height;
    libyuv::I420ToYUY2(f.y(), w, f.u(), w / 2, f.v(), w / 2, f.out.data(), 2 * w, w, h);
}
void PeerI420Copy(Frame& f) {
    const int w = f.device.width, h = f.device.height;
    UCHAR* out = f.out.data();
    // The copy is packed like the source, with Cb at w * h and Cr a quarter plane further on.
    libyuv::I420Copy(f.y(), w, f.u(), w / 2, f.v(), w / 2, out, w, out + w * h, w / 2,
                     out + w * h + w * h / 4, w / 2, w, h);
}

// One path of ours to measure. The peer is tied to it by text: it must equal a name in kPeers, or
// the table prints the row without a ratio.
struct Ours {
    const char* name;
    OurConverter convert;
    bool simd;
    const char* peer;
    ULONG kind = SensorKindOv7620;
    // Checked against the processor only when simd is true.
    SimdLevel level = SimdLevel::Avx2;
};
// Entries that give no kind or level take the OV7620 sensor and Avx2. The mirror entries differ
// from the other YUY2 ones in the sensor kind alone.
constexpr Ours kOurs[] = {
    {"Rgb555Avx2", ConvertYuv420ToRgb555, true, "I420ToRGB565"},
    {"Rgb555Sse2", ConvertYuv420ToRgb555, true, "I420ToRGB565", SensorKindOv7620, SimdLevel::Sse2},
    {"Rgb555Table", ConvertYuv420ToRgb555, false, "I420ToRGB565"},
    {"Rgb24Avx2", ConvertYuv420ToRgb24, true, "I420ToRGB24"},
    {"Rgb24Ssse3", ConvertYuv420ToRgb24, true, "I420ToRGB24", SensorKindOv7620, SimdLevel::Ssse3},
    {"Rgb24Table", ConvertYuv420ToRgb24, false, "I420ToRGB24"},
    {"Yuy2Avx2", ConvertYuv420ToYuy2, true, "I420ToYUY2"},
    {"Yuy2Sse2", ConvertYuv420ToYuy2, true, "I420ToYUY2", SensorKindOv7620, SimdLevel::Sse2},
    {"Yuy2Plain", ConvertYuv420ToYuy2, false, "I420ToYUY2"},
    {"Yuy2MirrorAvx2", ConvertYuv420ToYuy2, true, "I420ToYUY2", SensorKindHei},
    {"Yuy2MirrorSsse3", ConvertYuv420ToYuy2, true, "I420ToYUY2", SensorKindHei, SimdLevel::Ssse3},
    {"I420", ConvertYuv420ToI420, false, "I420Copy"},
};
struct Peer {
    const char* name;
    PeerConverter convert;
};
// Each of these is timed twice per size, with SIMD and without. The closing table quotes those
// that an entry of kOurs names.
constexpr Peer kPeers[] = {{"I420ToRGB565", PeerRgb565},
                           {"I420ToARGB1555", PeerArgb1555},
                           {"I420ToRGB24", PeerRgb24},
                           {"I420ToYUY2", PeerYuy2},
                           {"I420Copy", PeerI420Copy}};

// Used both when a case is registered and when its time is looked up, so the two spellings cannot
// drift apart.
std::string SizeName(Size size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

}  // namespace

int main(int argc, char** argv) {
    for (Size size : kSizes) {
        for (const Ours& ours : kOurs) {
            // The lambda runs later, inside RunSpecifiedBenchmarks, so it captures the size and
            // the entry by value; the loop variables are gone by then.
            benchmark::RegisterBenchmark(
                ("pccam/" + std::string(ours.name) + "/" + SizeName(size)).c_str(),
                [size, ours](benchmark::State& state) {
                    RunOurs(state, size, ours.convert, ours.simd, ours.kind, ours.level);
                });
        }
        for (const Peer& peer : kPeers) {
            for (const bool plainC : {false, true}) {
                benchmark::RegisterBenchmark((std::string(plainC ? "libyuvC/" : "libyuv/") +
                                              peer.name + "/" + SizeName(size))
                                                 .c_str(),
                                             [size, peer, plainC](benchmark::State& state) {
                                                 RunPeer(state, size, peer.convert, plainC);
                                             });
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    // Collects a time under each benchmark's full name, which is how the table below finds its
    // pairs.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\nThroughput of ours as a ratio of libyuv's (same run), as it runs (SIMD) and with its "
        "SIMD masked off (C); targets: SIMD paths >= 1.0 of the first, table paths >= 1.0 "
        "of the second:\n");
    for (Size size : kSizes) {
        for (const Ours& ours : kOurs) {
            const auto mine =
                reporter.times.find("pccam/" + std::string(ours.name) + "/" + SizeName(size));
            // A case may have no time, for example when a command line filter left it out. The
            // check also keeps the division below away from zero.
            if (mine == reporter.times.end() || mine->second <= 0) {
                continue;
            }
            std::printf("  %-8s %-15s vs %-15s", SizeName(size).c_str(), ours.name, ours.peer);
            for (const char* family : {"libyuv/", "libyuvC/"}) {
                const auto peer =
                    reporter.times.find(family + std::string(ours.peer) + "/" + SizeName(size));
                if (peer != reporter.times.end()) {
                    // Character 6 is the slash in "libyuv/" and the C in "libyuvC/", which tells
                    // the two families apart. The ratio is peer time over our time, so 200 against
                    // 100 prints 2.00: ours is twice as fast.
                    std::printf("  %s %.2f", family[6] == 'C' ? "C" : "SIMD",
                                peer->second / mine->second);
                }
            }
            std::printf("\n");
        }
    }
    benchmark::Shutdown();
    return 0;
}
