// The software port (bridge register 1): the driver moves the bus lines one change at a time and
// samples the data line. Slow (two transfers per line change) but it can read.
#pragma once

#include "driver/device_context.h"

// Line operations: a read-modify-write of register 1 that changes one bit and keeps the others.
// Each returns TRUE when both transfers succeeded; a failed read skips the write.
BOOLEAN SoftSetClock(DeviceContext* device, BOOLEAN level);
BOOLEAN SoftSetData(DeviceContext* device, BOOLEAN level);
BOOLEAN SoftReadData(DeviceContext* device, BOOLEAN* level);

// Bus primitives. Byte operations stop at the first failed transfer and report it.
void SoftStart(DeviceContext* device);
void SoftStop(DeviceContext* device);
BOOLEAN SoftWriteByte(DeviceContext* device, UCHAR byte);
BOOLEAN SoftReadByte(DeviceContext* device, UCHAR* byte);
// TRUE when the device held the data line low on the acknowledge clock.
BOOLEAN SoftReadAck(DeviceContext* device);
void SoftSendAck(DeviceContext* device, BOOLEAN acknowledge);

// Complete transactions. Missing acknowledges and failed transfers do not stop them; they report
// TRUE whatever the bus did. Only arguments that cannot describe a transaction (missing buffers,
// a read count of 0) are refused with FALSE before any traffic.
BOOLEAN SerialBusWrite(DeviceContext* device, UCHAR address, const UCHAR* data, ULONG count);
BOOLEAN SerialBusRead(DeviceContext* device, UCHAR address, UCHAR* readBuffer, ULONG readCount,
                      const UCHAR* subAddress, ULONG subAddressCount);
