// The JPEG decoder and the whole decoded-output path on arbitrary frame bytes.
//
// Input: a byte choosing the size, the sensor kind, the transform path (SIMD or plain), the Huffman
// path of the output mode (fast or bit-by-bit reference; the decode-only mode runs both and
// compares them) and the mode; a quality index byte; a byte choosing the
// output format and buffer lengths; a byte placing a second frame; then the frame. The decoder
// keeps headers from frame to frame, so the tail of the input is decoded again after the whole.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "capture/capture_format.h"
#include "frames/decoded_output.h"
#include "frames/jpeg_table_data.h"
#include "fuzz/fuzz_support.h"
#include "jpeg/decoder_records.h"
#include "jpeg/idct.h"
#include "jpeg/jpeg_decoder.h"
#include "jpeg/quality_tables.h"
#include "jpeg/table_set.h"

namespace {

struct Size {
    int width;
    int height;
};
// The camera's sizes, then small and odd ones no pin offers but the format setup accepts.
constexpr Size kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288},
                           {640, 480}, {16, 16},   {48, 32},   {161, 121}};
constexpr frame_files::Format kDecodedFormats[] = {
    frame_files::Format::kI420, frame_files::Format::kYuy2, frame_files::Format::kRgb555,
    frame_files::Format::kRgb24};
constexpr size_t kMaxFrameBytes = 64 * 1024;

ULONG PlaneBytes(const Size& size) {
    const ULONG pixels = static_cast<ULONG>(size.width) * static_cast<ULONG>(size.height);
    return size.width == 160 ? pixels * 2 : pixels * 3 / 2;
}

// A copy in an allocation of its own, so that any read past the frame is caught.
std::unique_ptr<UCHAR[]> Copy(const std::uint8_t* data, size_t size) {
    std::unique_ptr<UCHAR[]> copy(new UCHAR[size ? size : 1]);
    if (size != 0) {
        std::memcpy(copy.get(), data, size);
    }
    return copy;
}

// The tables of a quality row, built once per process and kept published on a holder of their
// own; every input's decoders take a reference to them.
JpegDecoder* TableHolder(ULONG quality) {
    static JpegDecoder* holders[kQualityRowCount] = {};
    const ULONG row = QualityRowFor(quality);
    if (holders[row] == nullptr) {
        JpegTables* tables = AllocateTableSet();
        if (tables == nullptr || !BuildQuantTables(tables, row) || !BuildHuffmanTables(tables)) {
            std::abort();  // the driver's own table data did not build
        }
        holders[row] = new JpegDecoder{};
        PublishTables(holders[row], tables);
    }
    return holders[row];
}

// Decoder records as fresh as AllocateJpegDecoder and ProgramCompressionQuality leave them (no
// header seen, the row's tables published), made without an allocation or a table build: one
// record for each Huffman path, kept for the process.
JpegDecoder* FreshDecoder(bool reference, ULONG quality) {
    static JpegDecoder* decoders[2] = {new JpegDecoder{}, new JpegDecoder{}};
    JpegDecoder* d = decoders[reference ? 1 : 0];
    PublishTables(d, nullptr);
    d->~JpegDecoder();
    new (d) JpegDecoder{};
    d->pairTransforms = ProcessorHasAvx2();
    d->useReferenceHuffman = reference;
    PublishTables(d, AcquireTables(TableHolder(quality)));
    return d;
}

// Decodes the frame and then its tail on fresh records, once with the fast Huffman decoding and
// once bit by bit; both must give the same results, totals and planes.
void DecodeOnly(const Size& size, ULONG quality, size_t split, const std::uint8_t* frame,
                size_t frameBytes) {
    const ULONG bufferBytes = PlaneBytes(size);
    std::unique_ptr<UCHAR[]> planes[2][2];
    ULONG results[2][2] = {};
    ULONG totals[2][2] = {};
    for (int reference = 0; reference < 2; ++reference) {
        JpegDecoder* decoder = FreshDecoder(reference != 0, quality);
        for (int pass = 0; pass < 2; ++pass) {
            const size_t start = pass == 0 ? 0 : split;
            const size_t length = frameBytes - start;
            auto copy = Copy(frame + start, length);
            planes[reference][pass].reset(new UCHAR[bufferBytes]);
            std::memset(planes[reference][pass].get(), 0x5A, bufferBytes);
            totals[reference][pass] = 0;
            results[reference][pass] = DecodeJpegFrame(
                decoder, length ? copy.get() : nullptr, static_cast<ULONG>(length),
                planes[reference][pass].get(), bufferBytes, &totals[reference][pass]);
            if (results[reference][pass] == 1 && totals[reference][pass] <= bufferBytes) {
                fuzz::ReadEveryByte(planes[reference][pass].get(), totals[reference][pass]);
            }
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        if (results[0][pass] != results[1][pass] || totals[0][pass] != totals[1][pass] ||
            std::memcmp(planes[0][pass].get(), planes[1][pass].get(), bufferBytes) != 0) {
            __builtin_trap();  // the fast decoding left the bit-by-bit procedure's outcome
        }
    }
}

void Produce(unsigned sensor, const Size& size, ULONG quality, bool reference,
             std::uint8_t formatByte, const std::uint8_t* frame, size_t frameBytes) {
    const frame_files::Format format = kDecodedFormats[formatByte % 4];
    DriverSession* kept = fuzz::ConfiguredSession(sensor, format, size.width, size.height, quality);
    if (kept == nullptr) {
        return;
    }
    DriverSession& session = *kept;
    DeviceContext* context = session.Context();
    if (context->decoder != nullptr) {
        context->decoder->useReferenceHuffman = reference;
    }
    // The camera class's way: the frame at the start of a raw buffer of the reported length.
    const std::vector<std::uint8_t> output =
        session.ProcessFrame(std::vector<std::uint8_t>(frame, frame + frameBytes));
    fuzz::ReadEveryByte(output.data(), output.size());

    // Then straight in, with a raw buffer of exactly the frame and an application buffer of a
    // length near the frame's size: too short, exact or longer.
    static constexpr LONG kBufferDelta[] = {0, -1, 1, -4096, 7, 0, -2, 64};
    const LONG delta = kBufferDelta[(formatByte >> 2) % 8];
    const LONG wanted = static_cast<LONG>(context->imageSize) + delta;
    const ULONG appBytes = wanted > 0 ? static_cast<ULONG>(wanted) : 0;
    auto raw = Copy(frame, frameBytes);
    std::unique_ptr<UCHAR[]> app(new UCHAR[appBytes ? appBytes : 1]);
    const ULONG returned = ProduceDecodedFrame(context, raw.get(), static_cast<ULONG>(frameBytes),
                                               app.get(), appBytes);
    if (returned > appBytes) {
        __builtin_trap();  // more bytes reported than the buffer holds
    }
    fuzz::ReadEveryByte(app.get(), returned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t setup = input.Byte();
    const ULONG quality = input.Byte();
    const std::uint8_t formatByte = input.Byte();
    const std::uint8_t splitByte = input.Byte();
    const std::uint8_t* frame = nullptr;
    const size_t frameBytes = input.Take(kMaxFrameBytes, &frame);

    const Size& frameSize = kSizes[setup & 7];
    const ULONG savedMmx = processorHasMmx;
    processorHasMmx = (setup & 0x20) ? 1 : 0;
    const bool reference = (setup & 0x40) != 0;
    if (setup & 0x80) {
        Produce((setup >> 3) & 3, frameSize, quality, reference, formatByte, frame, frameBytes);
    } else {
        DecodeOnly(frameSize, quality, frameBytes * splitByte / 256, frame, frameBytes);
    }
    processorHasMmx = savedMmx;
    return 0;
}
