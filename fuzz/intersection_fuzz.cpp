// Data-intersection, stream-open and format requests with arbitrary ranges, formats and claimed
// sizes, and device and stream property requests with arbitrary sets, ids, flags and buffer sizes.
//
// Each input runs on a freshly loaded device (no state carries from input to input). Input: a
// sensor kind byte, then operations, each an opcode byte and its arguments. Ranges and formats
// start from the pin's own (so that matching code is reached) and are then edited byte by byte.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/kernel/requestor_memory.h"
#include "platform/ks/ks_property.h"

namespace {

constexpr int kMaxOperations = 24;
constexpr ULONG kMaxRecordBytes = 1024;

using Bytes = std::vector<std::uint8_t>;

// Edits the record: a claimed FormatSize, then some single-byte changes; the record is first
// given a length from the input (cut short or padded with input bytes).
void Edit(fuzz::Input& input, Bytes& record) {
    const std::uint8_t form = input.Byte();
    if (form & 1) {
        size_t length = input.Word() % kMaxRecordBytes;
        const size_t old = record.size();
        record.resize(length);
        for (size_t i = old; i < length; ++i) {
            record[i] = input.Byte();
        }
    }
    if ((form & 2) && record.size() >= 4) {
        const ULONG claimed = (form & 4) ? input.Long() : input.Word();
        std::memcpy(record.data(), &claimed, sizeof(claimed));
    }
    for (int edits = (form >> 3) & 7; edits > 0 && !record.empty(); --edits) {
        const size_t at = input.Word() % record.size();
        record[at] = input.Byte();
    }
}

// One of the pin's ranges (or none), edited.
Bytes MakeRange(fuzz::Input& input, const StreamClassDevice& device, ULONG streamNumber) {
    Bytes range;
    const HW_STREAM_INFORMATION* info = device.StreamInfo(streamNumber);
    const std::uint8_t pick = input.Byte();
    if (info != nullptr && info->NumberOfFormatArrayEntries > 0 && pick < 0xF0) {
        const KSDATAFORMAT* base =
            info->StreamFormatsArray[pick % info->NumberOfFormatArrayEntries];
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(base);
        range.assign(bytes, bytes + base->FormatSize);
    }
    Edit(input, range);
    return range;
}

ULONG BufferSize(fuzz::Input& input) {
    static constexpr ULONG kSizes[] = {0, 1, 63, 64, 151, 152, 153, 4096};
    const std::uint8_t pick = input.Byte();
    return pick < 0x80 ? kSizes[pick % 8] : input.Word() % kMaxRecordBytes;
}

// A format: the intersection of an (edited) range with the pin's ranges, then edited itself.
Bytes MakeFormat(fuzz::Input& input, StreamClassDevice& device, ULONG streamNumber) {
    Bytes range = MakeRange(input, device, streamNumber);
    Bytes format(512, 0);
    ULONG returned = 0;
    if (!NT_SUCCESS(device.IntersectDataRange(streamNumber, range.data(), range.size(),
                                              format.data(), static_cast<ULONG>(format.size()),
                                              &returned))) {
        returned = 0;
    }
    format.resize(returned <= format.size() ? returned : 0);
    Edit(input, format);
    return format;
}

void Intersect(fuzz::Input& input, StreamClassDevice& device) {
    const ULONG streamNumber = input.Byte() % 3;
    const Bytes range = MakeRange(input, device, streamNumber);
    const ULONG size = BufferSize(input);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size ? size : 1]);
    ULONG returned = 0;
    const NTSTATUS status =
        device.IntersectDataRange(streamNumber, range.empty() ? nullptr : range.data(),
                                  range.size(), size ? buffer.get() : nullptr, size, &returned);
    if (NT_SUCCESS(status)) {
        if (returned > size) {
            __builtin_trap();  // success that claims more bytes than the buffer holds
        }
        fuzz::ReadEveryByte(buffer.get(), returned);
    }
}

// The client's memory for the addresses pass-through data carries: small addresses, so that
// arbitrary data often names them, one region readable and writable, one read-only.
struct ClientMemory {
    ClientMemory() {
        space.Map(0x00, readWrite, sizeof(readWrite),
                  REQUESTOR_ACCESS_READ | REQUESTOR_ACCESS_WRITE);
        space.Map(0x100, readOnly, sizeof(readOnly), REQUESTOR_ACCESS_READ);
    }
    std::uint8_t readWrite[0x100] = {};
    std::uint8_t readOnly[0x100] = {};
    RequestorAddressSpace space;
};

void Property(fuzz::Input& input, StreamClassDevice& device, HW_STREAM_OBJECT* stream, bool set) {
    static ClientMemory client;
    const HW_STREAM_HEADER& header = device.StreamHeader();
    Bytes property(sizeof(KSPROPERTY), 0);
    KSPROPERTY identifier{};
    const std::uint8_t pick = input.Byte();
    const KSPROPERTY_SET* sets = header.DevicePropertiesArray;
    ULONG setCount = header.NumDevPropArrayEntries;
    if (stream != nullptr) {
        const HW_STREAM_INFORMATION* info = device.StreamInfo(stream->StreamNumber);
        sets = info != nullptr ? info->StreamPropertiesArray : nullptr;
        setCount = info != nullptr ? info->NumStreamPropArrayEntries : 0;
    }
    if (setCount > 0 && pick < 0xF0) {
        const KSPROPERTY_SET& entry = sets[pick % setCount];
        identifier.Set = *entry.Set;
        const std::uint8_t idPick = input.Byte();
        identifier.Id = entry.PropertiesCount > 0 && idPick < 0xF0
                            ? entry.PropertyItem[idPick % entry.PropertiesCount].PropertyId
                            : input.Long();
    } else {
        for (size_t i = 0; i < sizeof(GUID); ++i) {
            reinterpret_cast<std::uint8_t*>(&identifier.Set)[i] = input.Byte();
        }
        identifier.Id = input.Long();
    }
    identifier.Flags =
        (input.Byte() & 1) ? input.Long() : (set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET);
    std::memcpy(property.data(), &identifier, sizeof(identifier));
    // Property bytes beyond the identifier (a few property records carry more), or fewer.
    const std::uint8_t extra = input.Byte();
    if (extra & 0x80) {
        property.resize(extra & 0x1F);
    } else {
        for (int i = 0; i < (extra & 0x3F); ++i) {
            property.push_back(input.Byte());
        }
    }
    const ULONG dataBytes = input.Byte() % 80;
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[dataBytes ? dataBytes : 1]);
    for (ULONG i = 0; i < dataBytes; ++i) {
        data[i] = input.Byte();
    }
    ULONG returned = 0;
    const void* propertyData = property.empty() ? nullptr : property.data();
    const auto propertyBytes = static_cast<ULONG>(property.size());
    void* dataPointer = dataBytes ? data.get() : nullptr;
    NTSTATUS status;
    if (stream != nullptr) {
        status = device.GetStreamProperty(stream, propertyData, propertyBytes, dataPointer,
                                          dataBytes, &returned);
    } else if (set) {
        status = device.SetDeviceProperty(propertyData, propertyBytes, dataPointer, dataBytes,
                                          &returned, &client.space);
    } else {
        status = device.GetDeviceProperty(propertyData, propertyBytes, dataPointer, dataBytes,
                                          &returned, &client.space);
    }
    if (NT_SUCCESS(status) && returned <= dataBytes) {
        fuzz::ReadEveryByte(data.get(), returned);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const char* const kNames[4] = {"saa7111", "ov7620", "sanyo", "hei"};
    kclock::SetVirtual(true);
    fuzz::Input input(data, size);
    DriverSession session;
    std::string error;
    if (!session.Open(*FindSensor(kNames[input.Byte() % 4]), SimdMode::kAuto, &error)) {
        __builtin_trap();  // the harness itself is broken
    }
    StreamClassDevice& device = *session.Device();
    HW_STREAM_OBJECT* streams[2] = {};
    for (int n = 0; n < kMaxOperations && input.Remaining() > 0; ++n) {
        const std::uint8_t op = input.Byte();
        HW_STREAM_OBJECT* stream = streams[(op >> 4) & 1];
        switch (op & 7) {
            case 0:
                Intersect(input, device);
                break;
            case 1: {
                const ULONG streamNumber = input.Byte() % 3;
                const Bytes format = MakeFormat(input, device, streamNumber);
                HW_STREAM_OBJECT* opened = nullptr;
                if (NT_SUCCESS(device.OpenStream(streamNumber,
                                                 format.empty() ? nullptr : format.data(),
                                                 format.size(), &opened)) &&
                    streams[streamNumber & 1] == nullptr) {
                    streams[streamNumber & 1] = opened;
                }
                break;
            }
            case 2:
            case 3:
                if (stream != nullptr) {
                    const Bytes format = MakeFormat(input, device, stream->StreamNumber);
                    const void* pointer = format.empty() ? nullptr : format.data();
                    if (op & 1) {
                        device.SetDataFormat(stream, pointer, format.size());
                    } else {
                        device.ProposeDataFormat(stream, pointer, format.size());
                    }
                }
                break;
            case 4:
                if (stream != nullptr) {
                    if (op & 8) {
                        device.GetDataFormat(stream);
                    } else {
                        device.SetStreamState(stream, static_cast<KSSTATE>(input.Byte() % 6));
                    }
                }
                break;
            case 5:
            case 6:
                Property(input, device, nullptr, (op & 7) == 6);
                break;
            case 7:
                if (stream != nullptr) {
                    Property(input, device, stream, false);
                }
                break;
        }
    }
    return 0;
}
