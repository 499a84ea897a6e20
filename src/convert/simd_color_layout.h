// Lane layouts the multiply-add colour kernels (SSSE3 and AVX2) share.
//
// Those kernels work on even and odd pixels apart: an 8-bit multiply-add scales a pixel's luma, or
// a chroma pair's U and V together, straight into 16-bit lanes, and the chroma terms of pair k
// serve lane k of both the even and the odd pixels without being duplicated. Per sixteen pixels,
// each channel's bytes come out as the eight even pixels, then the eight odd ones; byte shuffles
// then put them in order.
#pragma once

namespace simd_color {

// Byte pairs (low, high) as one 16-bit lane each, for the multiply-adds' unsigned operand.
constexpr short BytePair(int low, int high) {
    return static_cast<short>(low | high << 8);
}

// Where pixel 0..15 of a step sits in its channel's sixteen bytes.
constexpr char RegisterPosition(int pixel) {
    return static_cast<char>(pixel % 2 == 0 ? pixel / 2 : 8 + pixel / 2);
}

// Sixteen pixels of RGB24 are three 16-byte stores. Mask byte p of store j picks pixel
// (16j + p) / 3 from the channel (16j + p) % 3 names (0 blue, 1 green, 2 red), or zero.
constexpr char ShuffleIndex(int store, int position, int channel) {
    const int k = 16 * store + position;
    return k % 3 == channel ? RegisterPosition(k / 3) : static_cast<char>(0x80);
}

}  // namespace simd_color
