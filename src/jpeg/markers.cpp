#include "jpeg/markers.h"

#include "jpeg/bit_reader.h"
#include "jpeg/coefficient_decoding.h"

namespace {

bool InputExhausted(const JpegDecoder* d) {
    return d->inputPos >= d->inputLength;
}

void SkipSegment(JpegDecoder* d) {
    const USHORT length = ReadInputWord(d);
    if (length < 2) {
        // A length that would step back would loop on the same marker forever.
        d->errorCode = kJpegStreamError;
        return;
    }
    d->inputPos += length - 2u;
}

}  // namespace

LONG ReadMarker(JpegDecoder* d) {
    UCHAR candidate;
    if (d->bitIndex == 7) {
        candidate = static_cast<UCHAR>(d->bitBuffer & 0xFF);
        d->bitBuffer = 0;
        d->bitIndex = -1;
    } else {
        d->bitBuffer = 0;
        d->bitIndex = -1;
        if (InputExhausted(d)) {
            d->endOfInput = 2;
            return -1;
        }
        candidate = ReadInputByte(d);
    }
    if (candidate != 0xFF) {
        d->bitBuffer = candidate;  // entropy-coded data starts here
        d->bitIndex = 7;
        return -1;
    }
    UCHAR b = 0xFF;
    if (!InputExhausted(d)) {
        b = ReadInputByte(d);
        if (b == 0xFF) {
            if (InputExhausted(d)) {
                d->endOfInput = 2;
                return -1;
            }
            const UCHAR third = ReadInputByte(d);
            if (third != 0xFF) {
                d->errorCode = kJpegMarkerError;
                return -1;
            }
            // Three or more 0xFF: fill bytes, which ProcessMarker passes over.
        } else if (b == 0x00) {
            d->bitBuffer = 0xFF;  // a stuffed data byte
            d->bitIndex = 7;
            return -1;
        }
    }
    d->currentMarker = b;
    return ProcessMarker(d);
}

LONG ProcessMarker(JpegDecoder* d) {
    d->bitBuffer = 0;
    d->bitIndex = -1;
    while (d->currentMarker == 0xFF) {
        d->currentMarker = ReadInputByte(d);
    }
    const LONG code = d->currentMarker;
    if (code < 0xC0) {
        ResynchronizeAtRestart(d);
        d->errorCode = kJpegMarkerError;
        return -1;
    }
    if (code == 0xC0) {
        ParseFrameHeader(d);
    } else if (code <= 0xCF || code == 0xDB || code == 0xDE || code == 0xDF) {
        // Other frame types and table segments: the decoder takes no tables from the stream.
        d->errorCode = kJpegStreamError;
    } else if (code == 0xD8) {
        d->endOfImage = 0;
        d->frame.restartInterval = 0;  // a new image: an earlier frame's DRI does not carry over
    } else if (code == 0xD9) {
        d->endOfImage = 1;
    } else if (code == 0xDA) {
        d->expectedRestart = 0;
        ParseScanHeader(d);
    } else if (code == 0xDC) {
        ParseLineCount(d);
    } else if (code == 0xDD) {
        ParseRestartInterval(d);
    } else if (code >= 0xE0) {
        SkipSegment(d);  // APPn, JPGn, COM
    }
    return code;  // RST0..RST7 need no action here
}

LONG ParseMarkers(JpegDecoder* d) {
    if (ReadMarker(d) < 0) {
        return -1;
    }
    while (ReadMarker(d) >= 0 && !d->aborted) {
    }
    return 0;
}

LONG PeekMarker(JpegDecoder* d) {
    const USHORT word = ReadInputWord(d);
    d->inputPos -= 2;
    return word >= 0xFFC0 ? (word & 0xFF) : 0;
}
