/*
 * Reads saved settings from the registry and sends them over the waveform port to the video
 * decoder, the tuner and the TV audio chip, in that order. A missing value suppresses only the
 * writes that depend on it; the waits and the fixed audio setup happen regardless. The five waits
 * make a call last about half a second, and because they block the thread, the caller must run at
 * an IRQL that allows waiting.
 */
#include "capture/tuner_restore.h"

#include "hw/waveform_port.h"
#include "platform/kernel/clock.h"
#include "settings/registry_settings.h"

namespace {

// -1,000,000 units of 100 ns. The sign matters: a positive value would be taken as an absolute
// system time.
constexpr LONGLONG kStepWait100ns = -100 * 10000;  // 100 ms, relative

void Wait() {
    LARGE_INTEGER interval;
    interval.QuadPart = kStepWait100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// A 32-bit value, or false when it is missing or unreadable.
bool ReadDword(HANDLE key, const wchar_t* name, ULONG* value) {
    // A key that could not be opened arrives here as null, so each of its values simply counts as
    // missing.
    if (key == nullptr) {
        return false;
    }
    // Must start at zero, because a one-byte value 0x05 overwrites only the lowest byte and has to
    // read as 5.
    ULONG data = 0;
    ULONG length = sizeof(data);
    if (!NT_SUCCESS(ReadRegistryValue(key, name, &data, &length)) || length == 0) {
        return false;
    }
    *value = data;  // shorter data fills only the low bytes
    return true;
}

}  // namespace

void RestoreTunerAndAudio(DeviceContext* device) {
    HANDLE driverKey = nullptr;
    HANDLE tunerKey = nullptr;
    if (NT_SUCCESS(OpenDriverKey(device, &driverKey))) {
        if (!NT_SUCCESS(
                CreateRegistryKeyPath(driverKey, KEY_ALL_ACCESS, L"TunerSettings", &tunerKey))) {
            tunerKey = nullptr;
        }
    } else {
        // Null is the mark for "not open" that both the reads and the closing code below test.
        driverKey = nullptr;
    }

    ULONG videoSource = 0;
    const bool haveSource = ReadDword(tunerKey, L"VideoSource", &videoSource);
    Wait();
    if (haveSource) {
        // Source 0 sends 02 C0 and 09 01, source 1 sends 02 C5 and 09 81, and other sources send
        // 02 C2 and 09 01.
        const UCHAR input = videoSource == 0 ? 0xC0 : (videoSource == 1 ? 0xC5 : 0xC2);
        const UCHAR luma = videoSource == 1 ? 0x81 : 0x01;
        const UCHAR inputBytes[2] = {0x02, input};
        const UCHAR lumaBytes[2] = {0x09, luma};
        WaveformWrite(device, kSaa7111BusAddress, inputBytes, 2);
        WaveformWrite(device, kSaa7111BusAddress, lumaBytes, 2);
    }

    Wait();
    static const wchar_t* const kTunerCodes[4] = {L"TCode01", L"TCode02", L"TCode03", L"TCode04"};
    UCHAR codes[4] = {};
    bool haveCodes = true;
    for (int i = 0; i < 4; ++i) {
        ULONG code = 0;
        // The read stands left of && so that it runs even after an earlier miss. One missing code
        // clears haveCodes for good, and the tuner then gets none of the four bytes.
        haveCodes = ReadDword(tunerKey, kTunerCodes[i], &code) && haveCodes;
        codes[i] = static_cast<UCHAR>(code & 0xFF);
    }
    Wait();
    if (haveCodes) {
        WaveformWrite(device, kTunerBusAddress, codes, 4);
    }

    ULONG soundMode = 0;
    const bool haveSound = ReadDword(tunerKey, L"SoundMode", &soundMode);
    // Both keys can be closed before the last waits, as the remaining steps use only values
    // already copied to locals.
    if (tunerKey != nullptr) {
        ZwClose(tunerKey);
    }
    if (driverKey != nullptr) {
        ZwClose(driverKey);
    }

    Wait();
    static const UCHAR kAudioSetup[8] = {0x08, 0xDF, 0xFF, 0x82, 0xA2, 0x43, 0x67, 0x77};
    WaveformWrite(device, kTvAudioBusAddress, kAudioSetup, 8);

    Wait();
    // Mode 2 picks the byte by the video source.
    UCHAR sound = 0;
    // A missing SoundMode leaves soundMode at 0, which selects 0x41 below; this flag is what keeps
    // that byte from being sent.
    bool haveSoundByte = haveSound;
    if (soundMode == 0) {
        sound = 0x41;
    } else if (soundMode == 1) {
        sound = 0x42;
    } else if (soundMode == 2) {
        // Sources 0 and 1 give 0x41; source 2, or a source that could not be read, gives 0x42.
        sound = (haveSource && videoSource <= 1) ? 0x41 : 0x42;
    } else {
        haveSoundByte = false;  // no sound byte is defined for other modes
    }
    if (haveSoundByte) {
        WaveformWrite(device, kTvAudioBusAddress, &sound, 1);
    }
}
