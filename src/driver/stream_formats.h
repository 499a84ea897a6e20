// The two video pins (capture and still) and the 24 data ranges each offers.
#pragma once

#include "platform/ks/stream_class.h"

constexpr ULONG kPinCount = 2;
constexpr ULONG kCaptureStream = 0;
constexpr ULONG kStillStream = 1;
constexpr ULONG kFormatsPerPin = 24;

// Stream-information entries, stream number 0 then 1.
extern const HW_STREAM_INFORMATION StreamInformation[kPinCount];

// The pin's ranges in their published order; null for a stream number other than 0 or 1.
const KS_DATARANGE_VIDEO* PinRanges(ULONG streamNumber);
