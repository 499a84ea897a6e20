// A camera frame from compressed bytes to the application's pixels: the driver's own
// decode-and-convert (ProduceDecodedFrame on a device set up as the pccam program sets it up) to
// I420 and RGB24, by the SIMD and the plain (table) paths, against libjpeg-turbo decoding the same
// coded frames, made complete JPEG files by their tables, in the same run: to raw planes for I420,
// to RGB for RGB24. Every size the camera gives, over natural scenes and real photographs at the
// program's default quality row, each side decoding the same run of different frames in turn;
// at 640x480 also YUY2 and `decode --repeat`'s session path. After the runs a table quotes each
// of ours as a ratio of time per frame to the peer's (below 1: ours is faster). Run once as is
// (the SIMD columns count) and once with JSIMD_FORCENONE=1, which turns libjpeg-turbo's SIMD off
// (the plain columns count).
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/camera/driver_session.h"
#include "bench/bench_frames.h"
#include "bench/libjpeg_raw_planes.h"
#include "bench/ratio_reporter.h"
#include "frames/decoded_output.h"
#include "frames/jpeg_table_data.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/picture.h"

namespace {

constexpr unsigned kQualityIndex = 3;  // the program's default

using bench_frames::Case;
using bench_frames::Size;

std::vector<Case> Scenes() {
    std::vector<Case> scenes = {{bench_frames::Scene::kNatural, kQualityIndex}};
    if (!bench_frames::Photographs().empty()) {
        scenes.push_back({bench_frames::Scene::kPhotograph, kQualityIndex});
    }
    return scenes;
}

struct Ours {
    const char* name;
    frame_files::Format format;
    SimdMode simd;
};
// Columns of the ratio table: the I420 ones compare with the peer's raw planes, the RGB24 ones
// with its RGB.
constexpr Ours kOurs[] = {
    {"I420Simd", frame_files::Format::kI420, SimdMode::kAuto},
    {"I420Plain", frame_files::Format::kI420, SimdMode::kOff},
    {"Rgb24Simd", frame_files::Format::kRgb24, SimdMode::kAuto},
    {"Rgb24Plain", frame_files::Format::kRgb24, SimdMode::kOff},
};
constexpr Ours kYuy2 = {"Yuy2Simd", frame_files::Format::kYuy2, SimdMode::kAuto};

void RunOurs(benchmark::State& state, const Ours& ours, const Case& c, const Size& size) {
    std::string error;
    DriverSession session;
    if (!session.Open(*FindSensor("ov7620"), ours.simd, &error) ||
        !session.Configure(ours.format, size.width, size.height, kQualityIndex, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Raw frame buffers as the camera class hands them over, whole: the frame, then unused room.
    // This sensor's frames need no line doubling, so the converters leave them as they are.
    std::vector<std::vector<UCHAR>> raws;
    for (const auto* frame : bench_frames::FrameRunFor(c, size.width, size.height, false)) {
        raws.emplace_back(session.RawFrameLength(), 0);
        std::copy(frame->begin(), frame->end(), raws.back().begin());
    }
    DeviceContext* context = session.Context();
    std::vector<UCHAR> out(context->imageSize);
    std::size_t next = 0;
    for (auto _ : state) {
        std::vector<UCHAR>& raw = raws[next];
        next = next + 1 == raws.size() ? 0 : next + 1;
        const ULONG bytes = ProduceDecodedFrame(context, raw.data(), static_cast<ULONG>(raw.size()),
                                                out.data(), static_cast<ULONG>(out.size()));
        if (bytes != context->imageSize) {
            state.SkipWithError("the driver produced no frame");
            break;
        }
        benchmark::ClobberMemory();
    }
}

// What `pccam decode --repeat` does per frame: the session's raw-frame path, starting each frame
// from the camera's bytes.
void RunSession(benchmark::State& state) {
    std::string error;
    DriverSession session;
    if (!session.Open(*FindSensor("ov7620"), SimdMode::kAuto, &error) ||
        !session.Configure(frame_files::Format::kI420, 640, 480, kQualityIndex, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto& frame =
        bench_frames::FrameFor({bench_frames::Scene::kNatural, kQualityIndex}, 640, 480, false);
    for (auto _ : state) {
        size_t length = 0;
        benchmark::DoNotOptimize(session.ProcessFrameKept(frame, &length));
        if (length == 0) {
            state.SkipWithError("the driver produced no frame");
            break;
        }
        benchmark::ClobberMemory();
    }
}

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};
void OnError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// libjpeg-turbo with the integer transform into buffers prepared once: to interleaved RGB with
// its default (smooth) upsampling, or to raw planes as a capture loop would take them.
void RunLibjpeg(benchmark::State& state, const Case& c, const Size& size, bool rgb) {
    const int width = size.width;
    const int height = size.height;
    const auto run = bench_frames::FrameRunFor(c, width, height, true);
    std::vector<UCHAR> pixels(static_cast<size_t>(width) * height * 3);
    std::vector<UCHAR> planes[3];
    std::vector<JSAMPROW> rows[3];
    const size_t stride = static_cast<size_t>(width + 16);
    for (auto& plane : planes) {
        plane.resize(stride * (height + 16));
    }
    jpeg_decompress_struct cinfo{};
    ErrorManager errors{};
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnError;
    jpeg_create_decompress(&cinfo);
    if (setjmp(errors.jump)) {
        state.SkipWithError("libjpeg-turbo failed");
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t>& frame = *run[next];
        next = next + 1 == run.size() ? 0 : next + 1;
        jpeg_mem_src(&cinfo, frame.data(), static_cast<unsigned long>(frame.size()));
        jpeg_read_header(&cinfo, TRUE);
        cinfo.dct_method = JDCT_ISLOW;
        if (rgb) {
            cinfo.out_color_space = JCS_RGB;
            jpeg_start_decompress(&cinfo);
            while (cinfo.output_scanline < cinfo.output_height) {
                JSAMPROW out[4];
                for (int i = 0; i < 4; ++i) {
                    out[i] = &pixels[(static_cast<size_t>(cinfo.output_scanline) + i) * width * 3];
                }
                jpeg_read_scanlines(
                    &cinfo, out,
                    std::min<JDIMENSION>(4, cinfo.output_height - cinfo.output_scanline));
            }
        } else {
            cinfo.raw_data_out = TRUE;
            cinfo.do_fancy_upsampling = FALSE;
            jpeg_start_decompress(&cinfo);
            ReadRawPlanes(&cinfo, planes, rows, stride);
        }
        jpeg_finish_decompress(&cinfo);
        benchmark::ClobberMemory();
    }
    jpeg_destroy_decompress(&cinfo);
}

std::string PeerName(bool rgb, const std::string& tail) {
    return std::string("libjpeg-turbo/") + (rgb ? "RgbIslow" : "PlanesIslow") + tail;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bool peerPlain = std::getenv("JSIMD_FORCENONE") != nullptr &&
                           std::strcmp(std::getenv("JSIMD_FORCENONE"), "1") == 0;
    static const std::vector<Case> scenes = Scenes();
    for (const Size& size : bench_frames::Sizes()) {
        for (const Case& c : scenes) {
            const std::string tail = "/" + c.Name() + "/" + size.Name();
            for (const bool rgb : {false, true}) {
                benchmark::RegisterBenchmark(PeerName(rgb, tail).c_str(), RunLibjpeg, c, size, rgb)
                    ->Unit(benchmark::kMicrosecond)
                    ->MinTime(0.2);
            }
            for (const Ours& ours : kOurs) {
                benchmark::RegisterBenchmark(("pccam/" + std::string(ours.name) + tail).c_str(),
                                             RunOurs, ours, c, size)
                    ->Unit(benchmark::kMicrosecond)
                    ->MinTime(0.2);
            }
        }
    }
    benchmark::RegisterBenchmark("pccam/Yuy2Simd/natural-q3/640x480", RunOurs, kYuy2, scenes[0],
                                 Size{640, 480})
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("pccam/I420Session/640x480", RunSession)
        ->Unit(benchmark::kMicrosecond);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\nTime per frame of ours as a ratio of libjpeg-turbo's, %s (same run; below 1: ours is "
        "faster). I420 against its raw planes, RGB24 against its RGB:\n",
        peerPlain ? "its SIMD turned off (JSIMD_FORCENONE=1): the Plain columns count"
                  : "with its SIMD: the Simd columns count");
    std::printf("  %-10s %-9s %9s %9s %10s %10s\n", "picture", "size", "I420Simd", "I420Plain",
                "Rgb24Simd", "Rgb24Plain");
    for (const Size& size : bench_frames::Sizes()) {
        for (const Case& c : scenes) {
            const std::string tail = "/" + c.Name() + "/" + size.Name();
            std::printf("  %-10s %-9s", c.Name().c_str(), size.Name().c_str());
            for (const Ours& ours : kOurs) {
                const bool rgb = ours.format == frame_files::Format::kRgb24;
                const auto peer = reporter.times.find(PeerName(rgb, tail));
                const auto mine = reporter.times.find("pccam/" + std::string(ours.name) + tail);
                const int w = rgb ? 10 : 9;
                if (peer != reporter.times.end() && mine != reporter.times.end() &&
                    peer->second > 0) {
                    std::printf(" %*.2f", w, mine->second / peer->second);
                } else {
                    std::printf(" %*s", w, "-");
                }
            }
            std::printf("\n");
        }
    }
    std::printf(
        "Targets: Simd columns <= 0.67 with libjpeg-turbo's SIMD; Plain columns <= 0.8 with "
        "JSIMD_FORCENONE=1.\n");
    const auto driver = reporter.times.find("pccam/I420Simd/natural-q3/640x480");
    const auto session = reporter.times.find("pccam/I420Session/640x480");
    if (driver != reporter.times.end() && session != reporter.times.end() && driver->second > 0) {
        std::printf(
            "Time per frame of `decode --repeat`'s session path as a ratio of the driver's "
            "own decode and convert (I420): %.2f (target: at most 1.10)\n",
            session->second / driver->second);
    }
    benchmark::Shutdown();
    return 0;
}
