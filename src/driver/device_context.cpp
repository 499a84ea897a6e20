/*
 * Defines the driver-wide MMX flag and gives a device's register copies their starting values,
 * zero unless set explicitly.
 */
#include "driver/device_context.h"

ULONG processorHasMmx = 0;

void InitializeDeviceState(DeviceContext* device) {
    for (USHORT& value : device->bridgeRegisterShadow) {
        value = 0;
    }
    device->bridgeRegisterShadow[3] = 0x4A5D;
    device->bridgeRegisterShadow[55] = 0x0401;
    device->compressionControlInitial = 0x0011;
    device->probeLineShadow = 0x0013;
}
