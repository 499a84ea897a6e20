/*
 * Turns JPEG frames upright by libjpeg-turbo's lossless transform. TurnFor derives the flip and
 * mirror from the converters' row order, TransformOperation maps them to one operation, and Apply
 * runs it or copies the frame when no turn is needed.
 */
#include "app/files/jpeg_orientation.h"

#include <turbojpeg.h>

#include "convert/decoded_frame.h"

namespace jpeg_orientation {

Turn TurnFor(ULONG sensorKind) {
    // A top-down picture from the decoded frame is what the JPEG frame shows when decoded.
    const RowOrder order = OrientationOf(sensorKind, OutputFamily::TopDownYuv, 2);
    // A negative row step means the converters read the rows from the bottom up, so the JPEG needs
    // a vertical flip.
    return Turn{order.rowStep < 0, order.mirrored};
}

// Flip and mirror together are a half turn, so one pass is enough for both.
int TransformOperation(Turn turn) {
    return turn.None()                ? TJXOP_NONE
           : turn.flip && turn.mirror ? TJXOP_ROT180
           : turn.flip                ? TJXOP_VFLIP
                                      : TJXOP_HFLIP;
}

bool Apply(Turn turn, const std::uint8_t* jpeg, std::size_t size, std::vector<std::uint8_t>* out,
           std::string* error) {
    if (jpeg == nullptr || size == 0) {
        *error = "no JPEG frame to turn";
        return false;
    }
    if (turn.None()) {
        out->assign(jpeg, jpeg + size);
        return true;
    }
    tjhandle handle = tjInitTransform();
    if (handle == nullptr) {
        *error = "cannot start the JPEG transform";
        return false;
    }
    tjtransform transform{};
    transform.op = TransformOperation(turn);
    // Refuse rather than drop a partial MCU at the edge.
    transform.options = TJXOPT_PERFECT;
    // Allocated by the library and released below; *out is replaced only when the transform
    // succeeds.
    unsigned char* turned = nullptr;
    unsigned long turnedSize = 0;
    const int status = tjTransform(handle, jpeg, static_cast<unsigned long>(size), 1, &turned,
                                   &turnedSize, &transform, 0);
    if (status != 0) {
        *error = std::string("the JPEG frame cannot be turned upright: ") + tjGetErrorStr2(handle);
    } else {
        out->assign(turned, turned + turnedSize);
    }
    tjFree(turned);
    tjDestroy(handle);
    return status == 0;
}

}  // namespace jpeg_orientation
