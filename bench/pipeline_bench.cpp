// One 640x480 camera frame from compressed bytes to the application's pixels: the driver's own
// decode-and-convert (ProduceDecodedFrame on a device set up as the pccam program sets it up) to
// RGB24 by the SIMD and the table path, to YUY2 and to I420, against libjpeg-turbo decoding the
// same coded frame, made a complete JPEG by its tables, in the same run. After the runs a table
// quotes each of ours as a ratio of the peer's throughput (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/camera/driver_session.h"
#include "bench/bench_frames.h"
#include "bench/ratio_reporter.h"
#include "frames/decoded_output.h"
#include "frames/jpeg_table_data.h"
#include "sim/camera_jpeg_encoder.h"
#include "sim/picture.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr unsigned kQualityIndex = 3;  // the program's default

// The camera's frame of a natural scene: without tables as the camera sends it, or with them.
const std::vector<std::uint8_t>& CameraFrame(bool withTables) {
    return bench_frames::FrameFor({bench_frames::Scene::kNatural, kQualityIndex}, kWidth, kHeight,
                                  withTables);
}

struct Ours {
    const char* name;
    frame_files::Format format;
    SimdMode simd;
};
constexpr Ours kOurs[] = {
    {"Rgb24Simd", frame_files::Format::kRgb24, SimdMode::kAuto},
    {"Rgb24Table", frame_files::Format::kRgb24, SimdMode::kOff},
    {"Yuy2Simd", frame_files::Format::kYuy2, SimdMode::kAuto},
    {"I420", frame_files::Format::kI420, SimdMode::kAuto},
};

void RunOurs(benchmark::State& state, const Ours& ours) {
    std::string error;
    DriverSession session;
    if (!session.Open(*FindSensor("ov7620"), ours.simd, &error) ||
        !session.Configure(ours.format, kWidth, kHeight, kQualityIndex, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto& frame = CameraFrame(false);
    // The raw frame buffer as the camera class hands it over, whole: the frame, then unused room.
    // This sensor's frames need no line doubling, so the converters leave it as it is.
    std::vector<UCHAR> raw(session.RawFrameLength(), 0);
    std::copy(frame.begin(), frame.end(), raw.begin());
    DeviceContext* context = session.Context();
    std::vector<UCHAR> out(context->imageSize);
    for (auto _ : state) {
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
        !session.Configure(frame_files::Format::kI420, kWidth, kHeight, kQualityIndex, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto& frame = CameraFrame(false);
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

// libjpeg-turbo to interleaved RGB with the integer transform and its default (smooth)
// upsampling, into a buffer prepared once.
void RunLibjpegRgb(benchmark::State& state) {
    const auto& frame = CameraFrame(true);
    std::vector<UCHAR> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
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
    for (auto _ : state) {
        jpeg_mem_src(&cinfo, frame.data(), static_cast<unsigned long>(frame.size()));
        jpeg_read_header(&cinfo, TRUE);
        cinfo.out_color_space = JCS_RGB;
        cinfo.dct_method = JDCT_ISLOW;
        jpeg_start_decompress(&cinfo);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW rows[4];
            for (int i = 0; i < 4; ++i) {
                rows[i] = &rgb[(static_cast<size_t>(cinfo.output_scanline) + i) * kWidth * 3];
            }
            jpeg_read_scanlines(
                &cinfo, rows, std::min<JDIMENSION>(4, cinfo.output_height - cinfo.output_scanline));
        }
        jpeg_finish_decompress(&cinfo);
        benchmark::ClobberMemory();
    }
    jpeg_destroy_decompress(&cinfo);
}

const std::string kPeerName = "libjpeg-turbo/RgbIslow/640x480";

}  // namespace

int main(int argc, char** argv) {
    for (const Ours& ours : kOurs) {
        benchmark::RegisterBenchmark(("pccam/" + std::string(ours.name) + "/640x480").c_str(),
                                     [&ours](benchmark::State& state) { RunOurs(state, ours); })
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("pccam/I420Session/640x480", RunSession)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(kPeerName.c_str(), RunLibjpegRgb)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto peer = reporter.times.find(kPeerName);
    if (peer != reporter.times.end()) {
        std::printf(
            "\nFrames per second of ours as a ratio of libjpeg-turbo's to RGB (same run):\n");
        for (const Ours& ours : kOurs) {
            const auto mine = reporter.times.find("pccam/" + std::string(ours.name) + "/640x480");
            if (mine != reporter.times.end() && mine->second > 0) {
                std::printf("  %-11s %.2f\n", ours.name, peer->second / mine->second);
            }
        }
    }
    const auto driver = reporter.times.find("pccam/I420/640x480");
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
