// What the stream class answers itself from a minidriver's published property items: the
// basic-support description (access, value type, ranges and steppings) and the default value.
#pragma once

#include "platform/ks/ks_property.h"

// Basic support: a ULONG-sized buffer gets the access flags, a description-sized one the
// description header, a buffer of the whole description everything. STATUS_BUFFER_TOO_SMALL for
// any other size.
NTSTATUS AnswerBasicSupport(const KSPROPERTY_ITEM& item, void* data, ULONG dataBytes,
                            ULONG* bytesReturned);
// The members of the item's list flagged as default (one LONG for a control).
// STATUS_NOT_SUPPORTED when the item publishes no default, STATUS_BUFFER_TOO_SMALL when the
// buffer cannot hold it.
NTSTATUS AnswerDefaultValues(const KSPROPERTY_ITEM& item, void* data, ULONG dataBytes,
                             ULONG* bytesReturned);
