// Decoding camera frames to planes: our decoder (SIMD and plain transforms, and the bit-by-bit
// Huffman reference) and libjpeg-turbo (raw planes, integer transform) on the same frames in the
// same run, over natural scenes at quality rows 0..4, sensor noise and the test picture, each
// side decoding the same run of different frames in turn. Ratios are frames per second, ours /
// libjpeg-turbo's. Run once as is (the SIMD ratios count) and once with
// JSIMD_FORCENONE=1, which turns libjpeg-turbo's SIMD off (the plain ratios count).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include "bench/bench_frames.h"
#include "bench/libjpeg_raw_planes.h"
#include "bench/ratio_reporter.h"
#include "sim/libjpeg_support.h"

#include "driver/driver_entry.h"
#include "jpeg/decoder_records.h"
#include "jpeg/jpeg_decoder.h"
#include "platform/ks/stream_class_device.h"

namespace {

using bench_frames::Case;
using bench_frames::Size;

// Times our decoder on one case. The driver and a device without a camera are set up just to
// obtain a context with a decoder; the frames come from memory.
void Ours(benchmark::State& state, const Case& c, const Size& size, bool simd,
          bool referenceHuffman) {
    const int width = size.width;
    const int height = size.height;
    DriverEntry(nullptr, nullptr);
    auto device = StreamClassDevice::Create(nullptr);
    device->Initialize();
    auto* context = static_cast<DeviceContext*>(device->DeviceContext());
    AllocateJpegDecoder(context);
    // The frames decoded here carry no tables, so the decoder has to be set to the same quality
    // row the encoder used for this case.
    ProgramCompressionQuality(context, c.qualityRow);
    // Set after AllocateJpegDecoder, which provides the decoder this writes to.
    context->decoder->useReferenceHuffman = referenceHuffman;
    const ULONG savedMmx = processorHasMmx;
    // A global switch between the SIMD and plain transforms, restored after the loop so that the
    // next case starts from the real value.
    processorHasMmx = simd ? 1 : 0;
    // Fetched before the loop, so that making and encoding the pictures is not timed.
    const auto run = bench_frames::FrameRunFor(c, width, height, false);
    std::vector<UCHAR> buffer(static_cast<size_t>(width) * height * 2);
    ULONG total = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t>& frame = *run[next];
        // Steps through the run and wraps: with eight frames 0, 1, up to 7, then 0 again; with a
        // single frame it stays at 0.
        next = next + 1 == run.size() ? 0 : next + 1;
        const ULONG ok =
            DecodeJpegFrame(context->decoder, frame.data(), static_cast<ULONG>(frame.size()),
                            buffer.data(), static_cast<ULONG>(buffer.size()), &total);
        // A failed decode leaves the loop with break instead of returning, so the switch is still
        // restored and the decoder released.
        if (ok != 1) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    processorHasMmx = savedMmx;
    ReleaseJpegDecoder(context);
    // One iteration decodes one frame, so the iteration count divided by the elapsed time is
    // frames per second.
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Decodes to raw planes into buffers prepared once, as a capture loop would.
void Libjpeg(benchmark::State& state, const Case& c, const Size& size) {
    const int width = size.width;
    const int height = size.height;
    // The same coded data as our side gets, but as complete files, because libjpeg takes its
    // tables from the stream.
    const auto run = bench_frames::FrameRunFor(c, width, height, true);
    std::vector<UCHAR> planes[3];
    std::vector<JSAMPROW> rows[3];
    // Raw output comes in whole blocks, which can run past the picture, hence 16 spare columns and
    // rows. With units 16 lines high, a picture of 120 lines is delivered as 128, and there is
    // room for 136. The chroma planes get the full size too, so their subsampling does not matter.
    const size_t stride = static_cast<size_t>(width + 16);
    for (int c = 0; c < 3; ++c) {
        planes[c].resize(stride * (height + 16));
    }
    jpeg_decompress_struct cinfo{};
    sim::JpegErrorTrap errors{};
    // The error handler must be in place before the decompressor is created, since creation
    // already reports through it.
    sim::InstallErrorTrap(reinterpret_cast<j_common_ptr>(&cinfo), &errors);
    jpeg_create_decompress(&cinfo);
    // Returns 0 when first called. A later libjpeg error jumps back here with another value, and
    // the case ends after freeing the decompressor.
    if (setjmp(errors.jump)) {
        state.SkipWithError("libjpeg failed");
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t>& frame = *run[next];
        next = next + 1 == run.size() ? 0 : next + 1;
        jpeg_mem_src(&cinfo, frame.data(), static_cast<unsigned long>(frame.size()));
        jpeg_read_header(&cinfo, TRUE);
        // These settings go between the header and the start of decompression: reading the header
        // resets them to defaults, and starting fixes them. Raw output stops before upsampling and
        // colour conversion, so planes are compared with planes.
        cinfo.raw_data_out = TRUE;
        cinfo.do_fancy_upsampling = FALSE;
        cinfo.dct_method = JDCT_ISLOW;
        jpeg_start_decompress(&cinfo);
        ReadRawPlanes(&cinfo, planes, rows, stride);
        // Returns the object to its idle state, so that one decompressor serves each frame. It
        // requires that all rows have been read.
        jpeg_finish_decompress(&cinfo);
        benchmark::DoNotOptimize(planes[0].data());
    }
    jpeg_destroy_decompress(&cinfo);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Only chooses the wording of the heading below; libjpeg-turbo reads the variable for itself.
    const bool peerPlain = std::getenv("JSIMD_FORCENONE") != nullptr &&
                           std::strcmp(std::getenv("JSIMD_FORCENONE"), "1") == 0;
    struct Path {
        const char* name;
        bool simd;
        bool reference;
    };
    // SimdBitByBit differs from Simd in the Huffman decoder alone, so the gap between them is what
    // the fast Huffman path gains.
    static constexpr Path kPaths[] = {
        {"Simd", true, false}, {"Plain", false, false}, {"SimdBitByBit", true, true}};
    for (const Size& size : bench_frames::Sizes()) {
        for (const Case& c : bench_frames::Cases()) {
            const std::string tail = "/" + c.Name() + "/" + size.Name();
            // The case and size are bound by copy, which matters because the list from Cases() is
            // gone before the benchmarks run.
            benchmark::RegisterBenchmark(("Libjpeg" + tail).c_str(), Libjpeg, c, size)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.2);
            for (const Path& path : kPaths) {
                // The bit-by-bit reference only where it shows what the fast path gains.
                if (path.reference && (c.qualityRow != 3 || size.width != 640)) {
                    // This leaves natural-q3, and photo-q3 where there are photographs, at
                    // 640x480. The other rows show a dash in that column.
                    continue;
                }
                benchmark::RegisterBenchmark(("Ours/" + std::string(path.name) + tail).c_str(),
                                             Ours, c, size, path.simd, path.reference)
                    ->Unit(benchmark::kMicrosecond)
                    ->MinTime(0.2);
            }
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\nFrames per second of ours as a ratio of libjpeg-turbo's raw planes, integer "
        "transform, %s (same run):\n",
        peerPlain ? "its SIMD turned off (JSIMD_FORCENONE=1)" : "with its SIMD");
    std::printf("  %-10s %-9s %7s %7s %7s %13s\n", "picture", "size", "bytes/f", "Simd", "Plain",
                "SimdBitByBit");
    for (const Size& size : bench_frames::Sizes()) {
        for (const Case& c : bench_frames::Cases()) {
            const std::string tail = "/" + c.Name() + "/" + size.Name();
            const auto peer = reporter.times.find("Libjpeg" + tail);
            // Without the peer's time there is no ratio to give, so the whole row is left out, as
            // happens when a filter excludes it.
            if (peer == reporter.times.end()) {
                continue;
            }
            std::size_t bytes = 0;
            // The mean size over the run, counted without tables. FrameFor keeps what it has
            // encoded, so frames already measured are not made again.
            const auto run = bench_frames::FrameRunFor(c, size.width, size.height, false);
            for (const auto* frame : run) {
                bytes += frame->size();
            }
            std::printf("  %-10s %-9s %7zu", c.Name().c_str(), size.Name().c_str(),
                        bytes / run.size());
            for (const Path& path : kPaths) {
                const auto mine = reporter.times.find("Ours/" + std::string(path.name) + tail);
                if (mine != reporter.times.end() && mine->second > 0) {
                    // Frames per second are the inverse of time per frame, so the ratio is the
                    // peer's time over ours: 300 against 200 prints 1.50. The widths 7 and 13
                    // match the column headings.
                    std::printf(" %*.2f", path.reference ? 13 : 7, peer->second / mine->second);
                } else {
                    std::printf(" %*s", path.reference ? 13 : 7, "-");
                }
            }
            std::printf("\n");
        }
    }
    std::printf(
        "Targets: Simd >= 1.0 with libjpeg-turbo's SIMD; Plain >= 1.0 with "
        "JSIMD_FORCENONE=1.\n");
    benchmark::Shutdown();
    return 0;
}
