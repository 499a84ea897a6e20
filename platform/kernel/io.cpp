/*
 * Carries a request from its builder to a device object's dispatch routine and back. A request is
 * built with its stack index one past the end, IofCallDriver lowers the index by one per device,
 * and IoCompleteRequest copies the status out, frees the request and sets the event. The caller
 * can wait on that event; the event functions share one mutex and one condition variable. An IRP
 * must not be touched once it has been completed.
 */
#include "platform/kernel/io.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kIoManagerTag = 0x20206F49;  // "Io  "

// One lock and condition for all events: waits are rare and short-lived.
std::mutex gEventLock;
std::condition_variable gEventSignalled;

}  // namespace

// Null once the index is 0, when the stack is used up. A new request has index 4, so this returns
// Stack[3], which IofCallDriver then makes current.
IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) {
    return irp->CurrentLocation > 0 ? &irp->Stack[irp->CurrentLocation - 1] : nullptr;
}

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) {
    return irp->CurrentLocation < kIrpStackSize ? &irp->Stack[irp->CurrentLocation] : nullptr;
}

IRP* IoBuildSynchronousFsdRequest(ULONG majorFunction, DEVICE_OBJECT* target, PVOID buffer,
                                  ULONG length, LARGE_INTEGER* startingOffset, KEVENT* event,
                                  IO_STATUS_BLOCK* ioStatusBlock) {
    if (target == nullptr) {
        return nullptr;
    }
    auto* irp = static_cast<IRP*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IRP), kIoManagerTag));
    if (irp == nullptr) {
        return nullptr;
    }
    std::memset(irp, 0, sizeof(IRP));
    irp->CurrentLocation = kIrpStackSize;
    irp->UserIosb = ioStatusBlock;
    irp->UserEvent = event;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(majorFunction);
    next->Parameters.ReadWrite.Length = length;
    next->Parameters.ReadWrite.Buffer = buffer;
    next->Parameters.ReadWrite.ByteOffset =
        startingOffset != nullptr ? startingOffset->QuadPart : 0;
    return irp;
}

NTSTATUS IofCallDriver(DEVICE_OBJECT* target, IRP* irp) {
    if (irp->CurrentLocation <= 0) {
        // No stack location left: the request cannot go further down.
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, 0);
        return status;
    }
    --irp->CurrentLocation;
    IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
    current->DeviceObject = target;
    if (target == nullptr || target->Dispatch == nullptr) {
        // Copied first, because IoCompleteRequest frees the IRP.
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, 0);
        return status;
    }
    return target->Dispatch(target, irp);
}

void IoMarkIrpPending(IRP* irp) {
    irp->PendingReturned = TRUE;
}

void IoCompleteRequest(IRP* irp, char) {
    if (irp->UserIosb != nullptr) {
        *irp->UserIosb = irp->IoStatus;
    }
    // Read before the free takes the IRP away, and set only after the status copy, since a woken
    // waiter may read its status block at once.
    KEVENT* event = irp->UserEvent;
    ExFreePool(irp);
    if (event != nullptr) {
        KeSetEvent(event, 0, FALSE);
    }
}

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
    std::lock_guard<std::mutex> lock(gEventLock);
    event->Type = type;
    event->SignalState = state ? 1 : 0;
}

LONG KeSetEvent(KEVENT* event, LONG, BOOLEAN) {
    std::lock_guard<std::mutex> lock(gEventLock);
    const LONG previous = event->SignalState;
    event->SignalState = 1;
    // Waiters for different events share the condition, so all are woken and each checks its own
    // event; waking just one could pick the wrong waiter.
    gEventSignalled.notify_all();
    return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               LARGE_INTEGER* timeout) {
    auto* event = static_cast<KEVENT*>(object);
    std::unique_lock<std::mutex> lock(gEventLock);
    const auto signalled = [event] { return event->SignalState != 0; };
    if (timeout == nullptr) {
        gEventSignalled.wait(lock, signalled);
    } else {
        const LONGLONG ticks = timeout->QuadPart < 0 ? -timeout->QuadPart : timeout->QuadPart;
        if (!gEventSignalled.wait_for(lock, std::chrono::microseconds(ticks / 10), signalled)) {
            return STATUS_TIMEOUT;
        }
    }
    // A synchronization event is reset by the wait it satisfies, so one set lets one waiter
    // through; a notification event stays set.
    if (event->Type == SynchronizationEvent) {
        event->SignalState = 0;
    }
    return STATUS_SUCCESS;
}
