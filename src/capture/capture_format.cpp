/*
 * Records a requested picture format in the device and builds what decoding it needs. The
 * compression and width decide the control bits, those bits decide the plane geometry and raw
 * size, and the raw size decides the decode buffer, so the steps cannot be reordered. Release
 * works from the same recorded fields, and so must run before another format replaces them.
 */
#include "capture/capture_format.h"

#include "capture/frame_geometry.h"
#include "convert/color_tables.h"
#include "convert/converter_rows.h"
#include "jpeg/jpeg_decoder.h"
#include "platform/kernel/pool.h"

namespace {

// The value of BI_RGB in a bitmap header.
constexpr ULONG kCompressionRgb = 0;
// Bounds the size arithmetic: 4096 * 4096 * 3 is about 50 million, well inside a ULONG.
constexpr LONG kLargestDimension = 4096;

}  // namespace

// The chroma bit must be settled before this is called. A 640x480 picture delivered as one field
// counts 153600 pixels, or 230400 bytes in 4:2:0.
ULONG RawPictureSize(const DeviceContext* device) {
    const ULONG pixels = CapturePixelCount(device);
    return (device->captureControl & kCaptureYuv420) ? pixels * 3 / 2 : pixels * 2;
}

NTSTATUS PrepareCaptureFormat(DeviceContext* device, const KS_BITMAPINFOHEADER* header) {
    // Negative heights, which mark top-down bitmaps, are refused here along with zero, before any
    // recorded field changes.
    if (header->biWidth <= 0 || header->biHeight <= 0 || header->biWidth > kLargestDimension ||
        header->biHeight > kLargestDimension) {
        return STATUS_INVALID_PARAMETER;
    }
    const SensorInfo* sensor = device->sensorInfo;
    device->captureControl = static_cast<USHORT>(sensor->captureControl);
    if (sensor->kind == SensorKindOv7620 && header->biWidth == 352) {
        device->captureControl &= kOv7620CifMask;
    }
    // Starts again from the initial value, so a compression bit set for an earlier format does not
    // carry over.
    device->compressionControl = device->compressionControlInitial;

    device->width = static_cast<ULONG>(header->biWidth);
    device->height = static_cast<ULONG>(header->biHeight);
    device->bitCount = header->biBitCount;
    device->compression = header->biCompression;
    device->imageSize = header->biSizeImage;

    FillInsertedRowFlags(device);
    SelectConverterRows(device);

    switch (device->compression) {
        case kCompressionRgb:
            // Only 16 and 24 bits have colour tables; other depths continue without one.
            if (device->bitCount == 16) {
                BuildRgb555Table(device);
            } else if (device->bitCount == 24) {
                BuildRgb24Tables(device);
            }
            [[fallthrough]];
        case FOURCC_I420:
        case FOURCC_YUY2:
            device->compressionControl |= kCompressionOn;
            // Pictures up to 160 wide use 4:2:2, wider ones 4:2:0: 160x120 takes 38400 bytes and
            // 176x144 takes 38016.
            if (device->width > 160) {
                device->captureControl |= kCaptureYuv420 | kCaptureJpeg;
            } else {
                device->captureControl =
                    static_cast<USHORT>((device->captureControl & ~kCaptureYuv420) | kCaptureJpeg);
            }
            break;
        case FOURCC_TJPG:
            device->compressionControl |= kCompressionOn;
            device->captureControl |= kCaptureYuv420 | kCaptureJpeg;
            break;
        default:
            break;
    }

    // Has to follow the switch, which may have changed the chroma bit that the plane offsets
    // depend on.
    ComputeFrameGeometry(device);

    if (device->compressionControl & kCompressionOn) {
        FreePoolAndClear(device->decodeBuffer);
        // Cleared before the allocation, so a failure leaves no size recorded for a missing
        // buffer.
        device->decodeBufferSize = 0;
        const ULONG size = RawPictureSize(device);
        device->decodeBuffer =
            static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG_WDM));
        if (device->decodeBuffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        device->decodeBufferSize = size;
        if (device->decoder != nullptr) {
            ReleaseJpegDecoder(device);  // a second allocation without a free in between
        }
        AllocateJpegDecoder(device);
        // The allocation reports failure through this pointer. The decode buffer stays in place
        // then, and the caller frees it with ReleaseCaptureFormat.
        if (device->decoder == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

// The tests mirror those in PrepareCaptureFormat, so a new format or table needs a matching branch
// here.
void ReleaseCaptureFormat(DeviceContext* device) {
    if (device->compression == kCompressionRgb) {
        if (device->bitCount == 16) {
            FreeRgb555Table(device);
        } else if (device->bitCount == 24) {
            FreeRgb24Tables(device);
        }
    }
    if (device->compressionControl & kCompressionOn) {
        FreePoolAndClear(device->decodeBuffer);
        device->decodeBufferSize = 0;
        ReleaseJpegDecoder(device);
    }
}
