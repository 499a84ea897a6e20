// I/O manager stand-ins: device objects, the IRP and its stack, events, and the synchronous
// request the driver uses to query an interface from another device object.
#pragma once

#include "platform/kernel/clock.h"
#include "platform/ks/guid.h"

struct IRP;

struct DEVICE_OBJECT {
    ULONG Type;
    PVOID DeviceExtension;
    // Answers IRPs sent to this object (IofCallDriver); null: the object supports no requests,
    // and every request completes with the status it was sent with.
    NTSTATUS (*Dispatch)(DEVICE_OBJECT* self, IRP* irp);
    PVOID Context;
};
struct DRIVER_OBJECT {
    ULONG Type;
};
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    wchar_t* Buffer;
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0 };

// Waited on through KeWaitForSingleObject; set from any thread.
struct KEVENT {
    EVENT_TYPE Type;
    LONG SignalState;
};

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONGLONG Information;
};

// The header every interface a device object hands out begins with.
struct INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    void (*InterfaceReference)(PVOID context);
    void (*InterfaceDereference)(PVOID context);
};

constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            INTERFACE* Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            ULONG Length;
            PVOID Buffer;
            LONGLONG ByteOffset;
        } ReadWrite;
    } Parameters;
    DEVICE_OBJECT* DeviceObject;
};

constexpr int kIrpStackSize = 4;

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    IO_STATUS_BLOCK* UserIosb;
    KEVENT* UserEvent;
    // Index of the current stack location; the next one is CurrentLocation - 1. Starts at
    // kIrpStackSize, so the first IofCallDriver makes location kIrpStackSize - 1 current.
    int CurrentLocation;
    IO_STACK_LOCATION Stack[kIrpStackSize];
};

IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp);
// Null before the IRP has been sent to any device object.
IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp);

// Builds a request for `target` (from the pool; null when memory is short). The IRP is freed by
// IoCompleteRequest, which also copies its status to `ioStatusBlock` and sets `event`.
IRP* IoBuildSynchronousFsdRequest(ULONG majorFunction, DEVICE_OBJECT* target, PVOID buffer,
                                  ULONG length, LARGE_INTEGER* startingOffset, KEVENT* event,
                                  IO_STATUS_BLOCK* ioStatusBlock);
// Makes the next stack location current and hands the IRP to the target's dispatch routine.
NTSTATUS IofCallDriver(DEVICE_OBJECT* target, IRP* irp);
void IoCompleteRequest(IRP* irp, char priorityBoost);
// What a dispatch routine that completes later calls before returning STATUS_PENDING.
void IoMarkIrpPending(IRP* irp);

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* event, LONG increment, BOOLEAN wait);
// Events only; timeout null waits for ever, otherwise relative 100-ns units (negative).
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, LARGE_INTEGER* timeout);
