#include "frames/decoded_output.h"

// The decoder and the converters are not part of the driver yet: these formats deliver empty
// frames until they are.
ULONG ProduceDecodedFrame(DeviceContext*, UCHAR*, ULONG, UCHAR*, ULONG) { return 0; }
