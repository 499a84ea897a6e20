// Processor feature query (CPUID leaf 1).
#pragma once

namespace cpu {

// EDX bit 23 of CPUID leaf 1, or the forced answer while one is set.
bool HasMmx();
// Whether the SSE2 kernels that stand in for the MMX paths can run on this processor.
bool HasSse2();

// Forces HasMmx() to answer `value` (tests); ClearForcedMmx() returns to the real query.
void ForceMmx(bool value);
void ClearForcedMmx();

}  // namespace cpu
