/*
 * Carries an application's serial-bus transfers and register accesses to the device. Both entry
 * points check the property id, copy the property data out of the request, and then probe the
 * addresses inside it before any bus or register access. Reads arrive as set requests too, because
 * their result goes back through an address in the property data. The outcome is both stored in
 * the request's Status and returned.
 */
#include "hw/pass_through_access.h"

#include <cstring>

#include "hw/register_access.h"
#include "hw/software_port.h"
#include "hw/waveform_port.h"
#include "platform/kernel/requestor_probe.h"
#include "platform/ks/ks_pass_through.h"
#include "settings/property_data.h"
#include "settings/tuner_state.h"

namespace {

// The system address of `length` bytes of the requestor's at `address`, or null.
UCHAR* Probe(ULONG address, ULONG length, ULONG access) {
    PVOID system = nullptr;
    // The access is named from the driver's side: read for bytes it takes from the requestor,
    // write for bytes it fills in.
    if (!NT_SUCCESS(ProbeRequestorBuffer(address, length, access, &system))) {
        return nullptr;
    }
    return static_cast<UCHAR*>(system);
}

NTSTATUS SerialWrite(DeviceContext* device, const SERIAL_TRANSFER_DATA& transfer) {
    const UCHAR* address = Probe(transfer.Address, 1, REQUESTOR_ACCESS_READ);
    const UCHAR* data = Probe(transfer.WriteBuffer, transfer.WriteCount, REQUESTOR_ACCESS_READ);
    if (address == nullptr || data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Copied once, so the bus write and the tuner record use the same address even if the
    // requestor changes the byte in between.
    const UCHAR target = *address;
    WaveformWrite(device, target, data, transfer.WriteCount);
    RecordTunerState(device, target, data, transfer.WriteCount);
    return STATUS_SUCCESS;
}

// The write buffer serves as the sub-address here, and the read buffer receives the data.
NTSTATUS SerialRead(DeviceContext* device, const SERIAL_TRANSFER_DATA& transfer) {
    const UCHAR* address = Probe(transfer.Address, 1, REQUESTOR_ACCESS_READ);
    UCHAR* readBuffer = Probe(transfer.ReadBuffer, transfer.ReadCount, REQUESTOR_ACCESS_WRITE);
    // No sub-address bytes is a read from where the device's pointer stands.
    const UCHAR* subAddress =
        transfer.WriteCount == 0
            ? nullptr
            : Probe(transfer.WriteBuffer, transfer.WriteCount, REQUESTOR_ACCESS_READ);
    // A null sub-address is an error only when bytes were announced; with a count of 0 it is the
    // valid form of a plain read.
    if (address == nullptr || readBuffer == nullptr ||
        (transfer.WriteCount != 0 && subAddress == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    SerialBusRead(device, *address, readBuffer, transfer.ReadCount, subAddress,
                  transfer.WriteCount);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SetSerialTransfer(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb) {
    const ULONG id = PropertyId(srb);
    if (id != KSPROPERTY_SERIAL_TRANSFER_WRITE && id != KSPROPERTY_SERIAL_TRANSFER_READ) {
        return srb->Status = STATUS_NOT_SUPPORTED;
    }
    // A local copy, so the addresses and counts that are probed are the ones used afterwards.
    SERIAL_TRANSFER_DATA transfer;
    if (!ReadPropertyData(srb, &transfer)) {
        return srb->Status = STATUS_INVALID_PARAMETER;
    }
    return srb->Status = id == KSPROPERTY_SERIAL_TRANSFER_WRITE ? SerialWrite(device, transfer)
                                                                : SerialRead(device, transfer);
}

NTSTATUS SetRegisterAccess(DeviceContext* device, HW_STREAM_REQUEST_BLOCK* srb) {
    const ULONG id = PropertyId(srb);
    if (id != KSPROPERTY_REGISTER_ACCESS_WRITE && id != KSPROPERTY_REGISTER_ACCESS_READ) {
        return srb->Status = STATUS_NOT_SUPPORTED;
    }
    REGISTER_ACCESS_DATA access;
    if (!ReadPropertyData(srb, &access)) {
        return srb->Status = STATUS_INVALID_PARAMETER;
    }
    // Only the low 16 bits select the register: 0x1002A reaches register 0x002A.
    const auto index = static_cast<USHORT>(access.Register & 0xFFFF);
    USHORT value = 0;
    if (id == KSPROPERTY_REGISTER_ACCESS_WRITE) {
        const UCHAR* source = Probe(access.Value, sizeof(value), REQUESTOR_ACCESS_READ);
        if (source == nullptr) {
            return srb->Status = STATUS_INVALID_PARAMETER;
        }
        // Copying bytewise makes no demand on the alignment of the requestor's address.
        std::memcpy(&value, source, sizeof(value));
        return srb->Status =
                   WriteRegister(device, index, value) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    // Probed before the register is read, so a bad address fails without touching the device.
    UCHAR* destination = Probe(access.Value, sizeof(value), REQUESTOR_ACCESS_WRITE);
    if (destination == nullptr) {
        return srb->Status = STATUS_INVALID_PARAMETER;
    }
    if (!ReadRegister(device, index, &value)) {
        return srb->Status = STATUS_UNSUCCESSFUL;  // the application's value is left alone
    }
    std::memcpy(destination, &value, sizeof(value));
    return srb->Status = STATUS_SUCCESS;
}
