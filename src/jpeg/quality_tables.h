// Decoder tables for a compression quality, built from the driver's table data (the same bytes the
// pass-through inserts and the bridge's encoder is programmed with).
#pragma once

#include "jpeg/decoder_records.h"

// Fill a fresh set; false when a table could not be allocated or the data is malformed.
bool BuildQuantTables(JpegTables* tables, ULONG qualityIndex);
bool BuildHuffmanTables(JpegTables* tables);
