/*
 * Turns certain serial writes into registry values. The address and length pick the kind of write,
 * the bytes become either four raw codes or the position of one byte in a three-entry list, and a
 * shared helper stores the result. At most one kind is recorded per call.
 */
#include "settings/tuner_state.h"

#include "hw/waveform_port.h"
#include "settings/registry_settings.h"

namespace {

// Opens the driver key and "TunerSettings" under it, writes the values, closes both.
void WriteTunerValues(DeviceContext* device, const wchar_t* const* names, const ULONG* values,
                      ULONG count) {
    HANDLE driverKey = nullptr;
    if (!NT_SUCCESS(OpenDriverKey(device, &driverKey))) {
        return;
    }
    HANDLE tunerKey = nullptr;
    if (NT_SUCCESS(CreateRegistryKeyPath(driverKey, KEY_ALL_ACCESS, L"TunerSettings", &tunerKey))) {
        for (ULONG i = 0; i < count; ++i) {
            WriteRegistryDword(tunerKey, names[i], values[i]);
        }
        // Closed only if it was opened; the driver key below is closed on either outcome.
        ZwClose(tunerKey);
    }
    ZwClose(driverKey);
}

// The index of `byte` among `choices`, or -1.
int IndexOf(UCHAR byte, const UCHAR (&choices)[3]) {
    for (int i = 0; i < 3; ++i) {
        if (choices[i] == byte) {
            return i;
        }
    }
    return -1;
}

}  // namespace

void RecordTunerState(DeviceContext* device, UCHAR address, const UCHAR* data, ULONG count) {
    // This check is what lets the audio branch read data[0] without testing the count itself.
    if (data == nullptr || count == 0) {
        return;
    }
    if (address == kTunerBusAddress && count == 4) {
        static const wchar_t* const kNames[4] = {L"TCode01", L"TCode02", L"TCode03", L"TCode04"};
        const ULONG codes[4] = {data[0], data[1], data[2], data[3]};
        WriteTunerValues(device, kNames, codes, 4);
        return;
    }
    // The decoder's input control values in source order: composite, S-Video, second composite.
    static const UCHAR kInputs[3] = {0xC0, 0xC5, 0xC2};
    if (address == kSaa7111BusAddress && count >= 2) {
        // The position is stored, not the byte: a second byte of 0xC5 is recorded as 1. A byte
        // outside the list leaves the recorded source as it was.
        const int source = IndexOf(data[1], kInputs);
        if (source >= 0) {
            static const wchar_t* const kName[1] = {L"VideoSource"};
            const ULONG value = static_cast<ULONG>(source);
            WriteTunerValues(device, kName, &value, 1);
        }
        return;
    }
    static const UCHAR kSoundModes[3] = {0x41, 0x42, 0x43};
    if (address == kTvAudioBusAddress) {
        // Here the first byte decides, so 0x43 is recorded as 2, whatever follows it.
        const int mode = IndexOf(data[0], kSoundModes);
        if (mode >= 0) {
            static const wchar_t* const kName[1] = {L"SoundMode"};
            const ULONG value = static_cast<ULONG>(mode);
            WriteTunerValues(device, kName, &value, 1);
        }
    }
}
