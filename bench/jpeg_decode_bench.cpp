// Decoding camera frames to planes: our decoder (plain and SIMD transforms) and libjpeg-turbo
// (raw planes, integer transform) on the same frames in the same run. Compare frames per second:
// ours / libjpeg-turbo at each size.
#include <cmath>
#include <cstdio>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include "bench/ratio_reporter.h"
#include "sim/libjpeg_support.h"

#include "driver/driver_entry.h"
#include "frames/jpeg_table_data.h"
#include "jpeg/decoder_records.h"
#include "jpeg/jpeg_decoder.h"
#include "platform/ks/stream_class_device.h"
#include "sim/camera_jpeg_encoder.h"

namespace {

constexpr ULONG kQuality = 2;

std::vector<std::uint8_t> Frame(int width, int height, bool withTables) {
    sim::EncodeOptions options;
    options.chroma = sim::CameraChromaForm(width, height);
    options.keepTables = withTables;
    return sim::EncodeCameraFrame(sim::MakeTestPicture(width, height),
                                  sim::TablesFromDqtRow(QualityDqtBlocks[kQuality]), options);
}

void Ours(benchmark::State& state, bool simd, bool referenceHuffman) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    DriverEntry(nullptr, nullptr);
    auto device = StreamClassDevice::Create(nullptr);
    device->Initialize();
    auto* context = static_cast<DeviceContext*>(device->DeviceContext());
    AllocateJpegDecoder(context);
    ProgramCompressionQuality(context, kQuality);
    context->decoder->useReferenceHuffman = referenceHuffman;
    const ULONG savedMmx = processorHasMmx;
    processorHasMmx = simd ? 1 : 0;
    const auto frame = Frame(width, height, false);
    std::vector<UCHAR> buffer(static_cast<size_t>(width) * height * 2);
    ULONG total = 0;
    for (auto _ : state) {
        const ULONG ok =
            DecodeJpegFrame(context->decoder, frame.data(), static_cast<ULONG>(frame.size()),
                            buffer.data(), static_cast<ULONG>(buffer.size()), &total);
        if (ok != 1) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    processorHasMmx = savedMmx;
    ReleaseJpegDecoder(context);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Decodes to raw planes into buffers prepared once, as a capture loop would.
void Libjpeg(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto frame = Frame(width, height, true);
    std::vector<UCHAR> planes[3];
    std::vector<JSAMPROW> rows[3];
    for (int c = 0; c < 3; ++c) {
        planes[c].resize(static_cast<size_t>(width + 16) * (height + 16));
    }
    jpeg_decompress_struct cinfo{};
    sim::JpegErrorTrap errors{};
    sim::InstallErrorTrap(reinterpret_cast<j_common_ptr>(&cinfo), &errors);
    jpeg_create_decompress(&cinfo);
    if (setjmp(errors.jump)) {
        state.SkipWithError("libjpeg failed");
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    for (auto _ : state) {
        jpeg_mem_src(&cinfo, frame.data(), static_cast<unsigned long>(frame.size()));
        jpeg_read_header(&cinfo, TRUE);
        cinfo.raw_data_out = TRUE;
        cinfo.do_fancy_upsampling = FALSE;
        cinfo.dct_method = JDCT_ISLOW;
        jpeg_start_decompress(&cinfo);
        JSAMPARRAY arrays[3];
        for (JDIMENSION imcu = 0; imcu < cinfo.total_iMCU_rows; ++imcu) {
            for (int c = 0; c < 3; ++c) {
                const int count = cinfo.comp_info[c].v_samp_factor * DCTSIZE;
                const size_t stride = static_cast<size_t>(width + 16);
                rows[c].resize(count);
                for (int r = 0; r < count; ++r) {
                    rows[c][r] = &planes[c][(imcu * count + r) * stride];
                }
                arrays[c] = rows[c].data();
            }
            jpeg_read_raw_data(&cinfo, arrays,
                               static_cast<JDIMENSION>(cinfo.max_v_samp_factor * DCTSIZE));
        }
        jpeg_finish_decompress(&cinfo);
        benchmark::DoNotOptimize(planes[0].data());
    }
    jpeg_destroy_decompress(&cinfo);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Args({160, 120})->Args({320, 240})->Args({640, 480})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(Libjpeg)->Apply(Sizes);
BENCHMARK_CAPTURE(Ours, Simd, true, false)->Apply(Sizes);
BENCHMARK_CAPTURE(Ours, Plain, false, false)->Apply(Sizes);
BENCHMARK_CAPTURE(Ours, SimdBitByBit, true, true)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nFrames per second of ours as a ratio of libjpeg-turbo's raw planes (same run):\n");
    for (const char* size : {"160/120", "320/240", "640/480"}) {
        const auto peer = reporter.times.find(std::string("Libjpeg/") + size);
        if (peer == reporter.times.end()) {
            continue;
        }
        for (const char* path : {"Simd", "Plain", "SimdBitByBit"}) {
            const auto mine = reporter.times.find(std::string("Ours/") + path + "/" + size);
            if (mine != reporter.times.end() && mine->second > 0) {
                std::printf("  %-8s %-13s %.2f\n", size, path, peer->second / mine->second);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
