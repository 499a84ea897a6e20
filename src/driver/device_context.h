// The records the driver keeps per device, per frame buffer and once for the whole driver.
#pragma once

#include "platform/usb/usb_types.h"
#include "platform/usbcamd/usbcamd.h"

enum SensorKind : ULONG {
    SensorKindNone = 0,  // only between allocation and the end of detection
    SensorKindSaa7111 = 1,
    SensorKindOv7620 = 2,
    SensorKindSanyo = 3,
    SensorKindHei = 4,
};

// Bits of captureControl (the base value of bridge register 22) that the driver itself reads.
constexpr USHORT kCaptureYuv420 = 0x0001;  // chroma 4:2:0 (else 4:2:2)
constexpr USHORT kCaptureJpeg = 0x0002;    // the bridge's JPEG encoder runs
constexpr USHORT kSecondBuffer = 0x0080;   // a second picture buffer follows the first
constexpr USHORT kOv7620CifMask = 0x9FFF;  // the OV7620 at 352 wide runs without bits 13 and 14
// The bit of compressionControl that says the camera sends JPEG.
constexpr USHORT kCompressionOn = 0x0002;

struct SensorInfo {
    ULONG kind;
    ULONG fullFrames;
    ULONG captureControl;  // low 16 bits: base value of bridge register 22
    ULONG uprightRows;
};

struct CameraSettings {
    LONG brightness;
    UCHAR brightnessFlags;
    LONG contrast;
    UCHAR contrastFlags;
    LONG saturation;
    UCHAR saturationFlags;
    LONG hue;
    UCHAR hueFlags;
    LONG sharpness;
    UCHAR sharpnessFlags;
    LONG gain;
    LONG gamma;
    UCHAR heiRegA0Shadow;
    UCHAR heiReg81Shadow;
    LONG compressionQuality;
    ULONG qualityIndex;
    ULONG videoStandard;
    LONG exposure;
    ULONG sVideoInput;
    ULONG bandingFilter;
    ULONG registerReadIndex;
};

struct FrameContext {
    ULONG byteCount;
};

struct JpegDecoder;    // the device's decoder and its published tables
struct ConverterRows;  // the row kernels of the device's converters

constexpr ULONG kBridgeShadowRegisters = 64;
constexpr ULONG kInsertedRowFlagCount = 288;

struct DeviceContext {
    USHORT captureControl;
    USHORT compressionControl;
    ULONG width;
    ULONG height;
    ULONG bitCount;
    ULONG compression;
    ULONG imageSize;
    USBD_INTERFACE_INFORMATION* interfaceInfo;
    CameraSettings* settings;
    ULONG streamCount;
    UCHAR qualityLoadPending;
    USBCAMD_INTERFACE usbcamdInterface;
    DEVICE_OBJECT* classDeviceObject;
    DEVICE_OBJECT* physicalDeviceObject;
    UCHAR* decodeBuffer;
    USHORT* rgb555Table;
    ULONG rgb555TableSize;
    LONG* yTable;
    LONG* vToRedTable;
    LONG* uToBlueTable;
    LONG* uToGreenTable;
    LONG* vToGreenTable;
    ULONG halfWidth;
    ULONG yPlaneOffset;
    ULONG uPlaneOffset;
    ULONG vPlaneOffset;
    ULONG lastLumaRowOffset;
    ULONG lastChromaRowOffset;
    ULONG lumaStepBack;
    ULONG chromaStepBack;
    ULONG firstPacketLength;
    SensorInfo* sensorInfo;

    // Kept per device so that two cameras can stream at once.
    USHORT bridgeRegisterShadow[kBridgeShadowRegisters];
    USHORT compressionControlInitial;
    USHORT insertedRowFlags[kInsertedRowFlagCount];
    USHORT probeLineShadow;  // the detection probe's copy of bridge register 1
    JpegDecoder* decoder;
    ULONG decodeBufferSize;  // bytes allocated at decodeBuffer
    // Chosen for this processor when the output format is set up (static storage, never freed);
    // null before, when the converters choose for themselves.
    const ConverterRows* converterRows;
    // Quantization table changes while streaming: a count each quality change raises (a property
    // request, so only through std::atomic_ref), and the count a frame began under, taken when its
    // first packet arrives (the camera has coded it by then). A frame whose count is out of date
    // was coded with other tables than the device now holds and is dropped.
    LONG tableGeneration;
    LONG nextFrameGeneration;
    LONG frameGeneration;
};

// One copy for the whole driver: set by every device initialization to the same value.
extern ULONG processorHasMmx;

// Sets the per-device copies of the values that start with fixed contents.
void InitializeDeviceState(DeviceContext* device);
