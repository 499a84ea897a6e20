// Lifetime of the immutable table sets. A rebuild publishes a new set; a decode pins the set that
// is published when its frame starts and keeps it to the end of the frame; a set is freed when it
// is neither published nor pinned.
#pragma once

#include "jpeg/decoder_records.h"

JpegTables* AllocateTableSet();  // empty, holding the caller's reference; null when out of pool
void FreeTableSet(JpegTables* tables);

// The published set with a reference taken, or null when none is published.
JpegTables* AcquireTables(JpegDecoder* d);
void ReleaseTables(JpegTables* tables);
// Publishes `tables` (which may be null) and hands over the caller's reference; drops the
// publication reference of the set it replaces.
void PublishTables(JpegDecoder* d, JpegTables* tables);
