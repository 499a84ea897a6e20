// The stream class as the minidriver sees it: request blocks, stream objects, the port
// configuration, stream information and the completion notifications.
#pragma once

#include "platform/ks/ks_property.h"
#include "platform/ks/ks_video.h"

struct DEVICE_OBJECT;

enum SRB_COMMAND : ULONG {
    SRB_READ_DATA = 0x001,
    SRB_WRITE_DATA = 0x002,
    SRB_GET_STREAM_STATE = 0x003,
    SRB_SET_STREAM_STATE = 0x004,
    SRB_SET_STREAM_PROPERTY = 0x005,
    SRB_GET_STREAM_PROPERTY = 0x006,
    SRB_OPEN_MASTER_CLOCK = 0x007,
    SRB_INDICATE_MASTER_CLOCK = 0x008,
    SRB_UNKNOWN_STREAM_COMMAND = 0x009,
    SRB_SET_STREAM_RATE = 0x00A,
    SRB_PROPOSE_DATA_FORMAT = 0x00B,
    SRB_CLOSE_MASTER_CLOCK = 0x00C,
    SRB_PROPOSE_STREAM_RATE = 0x00D,
    SRB_SET_DATA_FORMAT = 0x00E,
    SRB_GET_DATA_FORMAT = 0x00F,
    SRB_BEGIN_FLUSH = 0x010,
    SRB_END_FLUSH = 0x011,

    SRB_GET_STREAM_INFO = 0x100,
    SRB_OPEN_STREAM = 0x101,
    SRB_CLOSE_STREAM = 0x102,
    SRB_OPEN_DEVICE_INSTANCE = 0x103,
    SRB_CLOSE_DEVICE_INSTANCE = 0x104,
    SRB_GET_DEVICE_PROPERTY = 0x105,
    SRB_SET_DEVICE_PROPERTY = 0x106,
    SRB_INITIALIZE_DEVICE = 0x107,
    SRB_CHANGE_POWER_STATE = 0x108,
    SRB_UNINITIALIZE_DEVICE = 0x109,
    SRB_UNKNOWN_DEVICE_COMMAND = 0x10A,
    SRB_PAGING_OUT_DRIVER = 0x10B,
    SRB_GET_DATA_INTERSECTION = 0x10C,
    SRB_INITIALIZATION_COMPLETE = 0x10D,
};

enum KSSTATE : ULONG { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };

enum KSPIN_DATAFLOW : ULONG { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };

struct HW_STREAM_REQUEST_BLOCK;
using PHW_RECEIVE_STREAM_PACKET = void (*)(HW_STREAM_REQUEST_BLOCK* srb);

struct HW_STREAM_OBJECT {
    ULONG SizeOfThisPacket;
    ULONG StreamNumber;
    PVOID HwStreamExtension;
    PHW_RECEIVE_STREAM_PACKET ReceiveDataPacket;
    PHW_RECEIVE_STREAM_PACKET ReceiveControlPacket;
    PVOID HwDeviceExtension;
};

struct PORT_CONFIGURATION_INFORMATION {
    ULONG SizeOfThisPacket;
    PVOID HwDeviceExtension;
    DEVICE_OBJECT* ClassDeviceObject;
    DEVICE_OBJECT* PhysicalDeviceObject;
    DEVICE_OBJECT* RealPhysicalDeviceObject;
    ULONG SystemIoBusNumber;
    ULONG NumberOfAccessRanges;
};

struct HW_STREAM_INFORMATION {
    ULONG NumberOfPossibleInstances;
    KSPIN_DATAFLOW DataFlow;
    BOOLEAN DataAccessible;
    ULONG NumberOfFormatArrayEntries;
    const KSDATAFORMAT* const* StreamFormatsArray;
    PVOID ClassReserved[4];
    ULONG NumStreamPropArrayEntries;
    const KSPROPERTY_SET* StreamPropertiesArray;
    ULONG NumStreamEventArrayEntries;
    PVOID StreamEventsArray;
    const GUID* Category;
    const GUID* Name;
    ULONG MediumsCount;
    PVOID Mediums;
    BOOLEAN BridgeStream;
    PVOID Reserved[2];
};

struct HW_STREAM_HEADER {
    ULONG NumberOfStreams;
    ULONG SizeOfHwStreamInformation;
    ULONG NumDevPropArrayEntries;
    const KSPROPERTY_SET* DevicePropertiesArray;
    ULONG NumDevEventArrayEntries;
    PVOID DeviceEventsArray;
    PVOID Topology;
    PVOID DeviceEventRoutine;
    LONG NumDevMethodArrayEntries;
    PVOID DeviceMethodsArray;
};

// The stream information buffer: the header, then one entry per stream. The stream class sends
// its size in the request's NumberOfBytesToTransfer.
struct HW_STREAM_DESCRIPTOR {
    HW_STREAM_HEADER StreamHeader;
    HW_STREAM_INFORMATION StreamInfo[1];
};

struct STREAM_DATA_INTERSECT_INFO {
    ULONG StreamNumber;
    KSDATARANGE* DataRange;
    PVOID DataFormatBuffer;
    ULONG SizeOfDataFormatBuffer;
};

// One buffer of a stream's data: for a read, the application's frame buffer (FrameExtent bytes at
// Data) and, on completion, the bytes used and the presentation time in 100-ns units.
struct KSTIME {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
};

struct KSSTREAM_HEADER {
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
};

constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY = 0x00000004;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEVALID = 0x00000010;
constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DURATIONVALID = 0x00000100;

// The video extension that follows a read's stream header: which frame this is and how many were
// dropped before it.
struct KS_FRAME_INFO {
    ULONG ExtendedHeaderSize;
    ULONG dwFrameFlags;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
};

struct KS_VIDEO_STREAM_HEADER {
    KSSTREAM_HEADER Header;
    KS_FRAME_INFO FrameInfo;
};

struct HW_STREAM_REQUEST_BLOCK;
// Kept by the stream class stand-in: called once a request completes, so that a client waiting
// on a read wakes.
using PSTREAM_REQUEST_COMPLETION = void (*)(HW_STREAM_REQUEST_BLOCK* srb);

struct HW_STREAM_REQUEST_BLOCK {
    ULONG SizeOfThisPacket;
    SRB_COMMAND Command;
    NTSTATUS Status;
    HW_STREAM_OBJECT* StreamObject;
    PVOID HwDeviceExtension;
    PVOID SRBExtension;
    union {
        PORT_CONFIGURATION_INFORMATION* ConfigInfo;
        HW_STREAM_DESCRIPTOR* StreamBuffer;
        KSDATAFORMAT* OpenFormat;
        STREAM_PROPERTY_DESCRIPTOR* PropertyInfo;
        STREAM_DATA_INTERSECT_INFO* IntersectInfo;
        KSSTATE StreamState;
        KSSTREAM_HEADER* DataBufferArray;
        PVOID Data;
    } CommandData;
    ULONG NumberOfBuffers;
    ULONG TimeoutCounter;
    ULONG TimeoutOriginal;
    ULONG ActualBytesTransferred;
    ULONG Flags;
    PVOID HwInstanceExtension;
    ULONG NumberOfBytesToTransfer;
    // Kept by the stream class stand-in: how many times the request was completed, and who is
    // told when it is.
    ULONG CompletionCount;
    PSTREAM_REQUEST_COMPLETION CompletionRoutine;
    PVOID CompletionContext;
};

enum STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE : ULONG {
    ReadyForNextDeviceRequest = 0,
    DeviceRequestComplete = 1,
};
enum STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE : ULONG {
    ReadyForNextStreamDataRequest = 0,
    ReadyForNextStreamControlRequest = 1,
    HardwareStarved = 2,
    StreamRequestComplete = 3,
};

void StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE type,
                                   PVOID hwDeviceExtension, HW_STREAM_REQUEST_BLOCK* srb);
void StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE type,
                                   HW_STREAM_OBJECT* streamObject, HW_STREAM_REQUEST_BLOCK* srb);
