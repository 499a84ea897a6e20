/*
 * Answers two queries from a property's item table entry: what it supports, and its default value.
 * AnswerBasicSupport first adds up the size of the full answer, then lets the buffer size choose
 * between the flags, the header alone, or the header with all members lists. AnswerDefaultValues
 * copies one member from the first non-empty list flagged as default. Both set bytesReturned to 0
 * first, so a failure reports no data.
 */
#include "platform/ks/property_support.h"

#include <cstring>

#include "platform/ks/ks_guids.h"

namespace {

// Bytes of one members list as serialized: its header, then its members.
ULONGLONG ListBytes(const KSPROPERTY_MEMBERSLIST& list) {
    // The size is widened before multiplying so that the product cannot wrap at 32 bits.
    return sizeof(KSPROPERTY_MEMBERSHEADER) +
           static_cast<ULONGLONG>(list.MembersHeader.MembersSize) * list.MembersHeader.MembersCount;
}

ULONG AccessFlags(const KSPROPERTY_ITEM& item) {
    return KSPROPERTY_TYPE_BASICSUPPORT | (item.GetSupported ? KSPROPERTY_TYPE_GET : 0) |
           (item.SetSupported ? KSPROPERTY_TYPE_SET : 0);
}

}  // namespace

NTSTATUS AnswerBasicSupport(const KSPROPERTY_ITEM& item, void* data, ULONG dataBytes,
                            ULONG* bytesReturned) {
    *bytesReturned = 0;
    const KSPROPERTY_VALUES* values = item.Values;
    ULONGLONG total = sizeof(KSPROPERTY_DESCRIPTION);
    if (values != nullptr) {
        for (ULONG i = 0; i < values->MembersListCount; ++i) {
            total += ListBytes(values->MembersList[i]);
        }
    }
    if (data == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Only exactly four bytes selects this form; a buffer of 5 to 39 bytes is refused below.
    if (dataBytes == sizeof(ULONG)) {
        const ULONG flags = AccessFlags(item);
        std::memcpy(data, &flags, sizeof(flags));
        *bytesReturned = sizeof(flags);
        return STATUS_SUCCESS;
    }
    if (dataBytes < sizeof(KSPROPERTY_DESCRIPTION)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = AccessFlags(item);
    description.DescriptionSize = static_cast<ULONG>(total);
    if (values != nullptr) {
        description.PropTypeSet = values->PropTypeSet;
        description.MembersListCount = values->MembersListCount;
    } else {
        // Without described values the type is marked illegal and MembersListCount stays 0.
        description.PropTypeSet = {KSPROPTYPESETID_General, VT_ILLEGAL, 0};
    }
    auto* out = static_cast<UCHAR*>(data);
    // With one list of one 16-byte stepped range the total is 40 + 16 + 16 = 72, so a buffer of 40
    // to 71 bytes gets just the header and still succeeds.
    if (dataBytes < total) {
        // The header alone tells the client how much to ask for.
        std::memcpy(out, &description, sizeof(description));
        *bytesReturned = sizeof(description);
        return STATUS_SUCCESS;
    }
    std::memcpy(out, &description, sizeof(description));
    ULONG offset = sizeof(description);
    for (ULONG i = 0; values != nullptr && i < values->MembersListCount; ++i) {
        const KSPROPERTY_MEMBERSLIST& list = values->MembersList[i];
        std::memcpy(out + offset, &list.MembersHeader, sizeof(list.MembersHeader));
        offset += sizeof(list.MembersHeader);
        const ULONG members = static_cast<ULONG>(ListBytes(list) - sizeof(list.MembersHeader));
        // An empty list may have no Members pointer, and memcpy must not be given null even for
        // zero bytes.
        if (members != 0) {
            std::memcpy(out + offset, list.Members, members);
        }
        offset += members;
    }
    *bytesReturned = offset;
    return STATUS_SUCCESS;
}

NTSTATUS AnswerDefaultValues(const KSPROPERTY_ITEM& item, void* data, ULONG dataBytes,
                             ULONG* bytesReturned) {
    *bytesReturned = 0;
    const KSPROPERTY_VALUES* values = item.Values;
    for (ULONG i = 0; values != nullptr && i < values->MembersListCount; ++i) {
        const KSPROPERTY_MEMBERSLIST& list = values->MembersList[i];
        if ((list.MembersHeader.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) == 0 ||
            list.MembersHeader.MembersCount == 0) {
            continue;
        }
        const ULONG size = list.MembersHeader.MembersSize;
        if (data == nullptr || dataBytes < size) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // Only the list's first member is copied, so bytesReturned is the size of one value even
        // when the buffer is larger.
        std::memcpy(data, list.Members, size);
        *bytesReturned = size;
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}
