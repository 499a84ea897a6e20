// Whole frames through the decoded-frame dispatch against a pixel-by-pixel reference written from
// the orientation rule, the preparation steps and the per-pixel arithmetic of each path.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/color_tables.h"
#include "convert/converter_rows.h"
#include "convert/simd_color_math.h"
#include "frames/decoded_output.h"
#include "platform/kernel/cpu_features.h"
#include "platform/kernel/float_state.h"
#include "platform/kernel/pool.h"
#include "platform/ks/ks_video.h"
#include "support/convert_device.h"

namespace {

using testing_support::ConvertDevice;
using testing_support::ConvertFormat;

enum class Out { Rgb555, Rgb24, Yuy2, I420 };

const char* Name(Out out) {
    switch (out) {
        case Out::Rgb555:
            return "Rgb555";
        case Out::Rgb24:
            return "Rgb24";
        case Out::Yuy2:
            return "Yuy2";
        case Out::I420:
            return "I420";
    }
    return "?";
}

// Both RGB formats carry compression 0, so the bit count alone tells them apart, while the two YUV
// formats are told apart by their FOURCC.
ConvertFormat FormatOf(Out out, ULONG kind, ULONG width, ULONG height) {
    switch (out) {
        case Out::Rgb555:
            return {0, 16, kind, width, height};
        case Out::Rgb24:
            return {0, 24, kind, width, height};
        case Out::Yuy2:
            return {FOURCC_YUY2, 16, kind, width, height};
        case Out::I420:
            return {FOURCC_I420, 12, kind, width, height};
    }
    return {};
}

struct Size {
    ULONG width;
    ULONG height;
};
// The sizes reach the special cases of the reference: 160 is the one width with a chroma row for
// every luma row, 352 the one whose inserted rows are smoothed, and 640x480 is decoded as a field
// for kind 1.
constexpr Size kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};

// The planes a converter works on once the preparation steps have run, computed independently.
struct Planes {
    ULONG width = 0;
    ULONG height = 0;
    // True when one chroma row serves two luma rows. When false, each luma row has its own chroma
    // row; chroma is half as wide as luma in both cases.
    bool yuv420 = true;
    std::vector<UCHAR> y, u, v;
    using Field = UCHAR (Planes::*)(ULONG, ULONG) const;
    // Row and column count in the plane's own samples. Callers of U and V must halve the column
    // first, and halve the row too when yuv420 is set.
    UCHAR Y(ULONG row, ULONG col) const { return y[row * width + col]; }
    UCHAR U(ULONG row, ULONG col) const { return u[row * (width / 2) + col]; }
    UCHAR V(ULONG row, ULONG col) const { return v[row * (width / 2) + col]; }
};

// Builds the reference planes from the decoded samples without calling the code under test. It
// takes one of two ways: a field is doubled and returned at once, and any other picture is copied
// and then smoothed if it is 352 wide.
Planes Prepare(ConvertDevice& d) {
    Planes p;
    p.width = d.device().width;
    p.height = d.device().height;
    p.yuv420 = p.width > 160;
    const ULONG w = p.width;
    const ULONG rows = d.decodedRows();
    // The planes lie back to back as Y, U, V, and are sized by the decoded rows, not by the frame
    // height. At 320x240, U starts at 76800 and V at 76800 + 160 * 120 = 96000; at 160x120, U
    // starts at 19200 and V at 19200 + 80 * 120 = 28800.
    const ULONG chromaRows = p.yuv420 ? rows / 2 : rows;
    const UCHAR* src = d.decoded().data();
    const UCHAR* srcU = src + w * rows;
    const UCHAR* srcV = srcU + w / 2 * chromaRows;
    if (rows != p.height) {  // the video decoder's field, doubled
        for (ULONG r = 0; r < p.height; ++r) {
            // Frame rows 2k and 2k + 1 both come from field row k. The even one is a copy, the odd
            // one the average with field row k + 1.
            const ULONG k = r / 2;
            for (ULONG x = 0; x < w; ++x) {
                UCHAR value = src[k * w + x];
                // The last field row has no successor, so the last frame row repeats it: with 240
                // field rows, r = 479 gives k = 239, and k + 1 = 240 is out of range.
                if (r % 2 == 1 && k + 1 < rows) {
                    value = static_cast<UCHAR>((value + src[(k + 1) * w + x]) / 2);
                }
                p.y.push_back(value);
            }
        }
        // Chroma is repeated and not averaged: frame chroma rows 0 and 1 both take field row 0,
        // rows 2 and 3 take row 1.
        for (ULONG c = 0; c < p.height / 2; ++c) {
            p.u.insert(p.u.end(), srcU + c / 2 * (w / 2), srcU + (c / 2 + 1) * (w / 2));
            p.v.insert(p.v.end(), srcV + c / 2 * (w / 2), srcV + (c / 2 + 1) * (w / 2));
        }
        return p;
    }
    p.y.assign(src, src + w * rows);
    p.u.assign(srcU, srcU + w / 2 * chromaRows);
    p.v.assign(srcV, srcV + w / 2 * chromaRows);
    if (w == 352) {
        // The first and last rows are left out because they lack a neighbour on one side. The
        // averages read src and not p.y, so a row that was already smoothed never feeds into
        // another one.
        for (ULONG r = 1; r + 1 < rows; ++r) {
            if (d.device().insertedRowFlags[r] != 0) {
                for (ULONG x = 0; x < w; ++x) {
                    p.y[r * w + x] =
                        static_cast<UCHAR>((src[(r - 1) * w + x] + src[(r + 1) * w + x]) / 2);
                }
            }
        }
    }
    return p;
}

// Source row of output row m and mirroring, as the orientation table states them.
void SourceOf(ULONG kind, bool rgb, ULONG height, ULONG m, ULONG* row, bool* mirrored) {
    // Kind 3 reverses the row order of whichever family is written. With 240 rows, output row 0 of
    // an RGB frame is source row 239 for kinds 1, 2 and 4 but row 0 for kind 3; for YUV it is the
    // other way round. Kind 4 alone also mirrors the columns.
    const bool upright = kind == 3;
    *row = (rgb != upright) ? height - 1 - m : m;
    *mirrored = kind == 4;
}

// The shift rounds towards minus infinity, which a division would not do: -7152 gives -7 here,
// while -7152 / 1024 gives -6. The table path's expected bytes for dark or low-chroma samples
// depend on this.
LONG Floor1024(LONG value) {
    return value >> 10;
}
UCHAR Clamp(LONG value) {
    return static_cast<UCHAR>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Each term is rounded down on its own before the sum, and only the sum is clamped. For Y = 255, U
// = 255, V = 128 the luma is 278 and the green term of U is 49, so green is 278 - 49 = 229, while
// blue reaches 278 + 256 = 534 and is clamped to 255.
Rgb8 TableRgb24(UCHAR y, UCHAR u, UCHAR v) {
    const LONG luma = Floor1024((y - 16) * 1192);
    return Rgb8{Clamp(luma + Floor1024((v - 128) * 1634)),
                Clamp(luma - Floor1024((v - 128) * 833) - Floor1024((u - 128) * 401)),
                Clamp(luma + Floor1024((u - 128) * 2065))};
}

// Walks the output frame in memory order and looks up, for each pixel, the source sample that
// belongs there. It must be called while the device still holds the samples as they were filled
// in, so the tests call it before Convert. The simd argument changes the result for the two RGB
// formats only.
std::vector<UCHAR> Expected(ConvertDevice& d, Out out, bool simd) {
    const Planes p = Prepare(d);
    const ULONG w = p.width, h = p.height, kind = d.sensor().kind;
    const bool rgb = out == Out::Rgb555 || out == Out::Rgb24;
    std::vector<UCHAR> frame;
    for (ULONG m = 0; m < h; ++m) {
        ULONG s;
        bool mirrored;
        SourceOf(kind, rgb, h, m, &s, &mirrored);
        // The chroma row follows the source row s, not the output row m, so flipped frames keep
        // each colour with its own luma.
        const ULONG c = p.yuv420 ? s / 2 : s;
        for (ULONG x = 0; x < w; ++x) {
            const ULONG sx = mirrored ? w - 1 - x : x;
            // Both pixels of an output pair find the same chroma sample even when mirrored: at
            // width 320, x = 0 and x = 1 read columns 319 and 318, which both halve to 159.
            const UCHAR Y = p.Y(s, sx), U = p.U(c, sx / 2), V = p.V(c, sx / 2);
            if (out == Out::Rgb555) {
                // The table reference keeps only the top five bits of each sample before the
                // conversion; the SIMD reference converts the full samples and packs afterwards.
                // The two can therefore differ for the same input.
                const USHORT word = simd ? PackRgb555(SimdColorMath(Y, U, V))
                                         : Rgb555FromYuv(Y & 0xF8, U & 0xF8, V & 0xF8);
                // The 16-bit word is stored low byte first.
                frame.push_back(static_cast<UCHAR>(word));
                frame.push_back(static_cast<UCHAR>(word >> 8));
            } else if (out == Out::Rgb24) {
                const Rgb8 px = simd ? SimdColorMath(Y, U, V) : TableRgb24(Y, U, V);
                frame.insert(frame.end(), {px.blue, px.green, px.red});
            } else if (out == Out::Yuy2) {
                frame.push_back(Y);
                frame.push_back(x % 2 == 0 ? U : V);  // the pair's chroma is its first pixel's
            } else {
                frame.push_back(Y);
            }
        }
    }
    if (out == Out::I420) {
        // The loop above has written only the luma plane for I420. The chroma planes follow it,
        // all of U and then all of V, each with half the rows and half the columns.
        for (const Planes::Field plane : {&Planes::U, &Planes::V}) {
            for (ULONG j = 0; j < h / 2; ++j) {
                ULONG c;
                if (p.yuv420) {
                    c = kind == 3 ? h / 2 - 1 - j : j;
                } else {
                    // With a chroma row per luma row, I420 keeps one of every two. At height 120,
                    // kind 3 takes rows 118, 116, down to 0, kind 4 takes 0, 2, up to 118, and
                    // kinds 1 and 2 take 1, 3, up to 119.
                    c = kind == 3 ? h - 2 - 2 * j : (kind == 4 ? 2 * j : 2 * j + 1);
                }
                for (ULONG x = 0; x < w / 2; ++x) {
                    // Kind 4 mirrors the chroma columns as well, or the colours would lie on the
                    // wrong side of the mirrored luma.
                    frame.push_back((p.*plane)(c, kind == 4 ? w / 2 - 1 - x : x));
                }
            }
        }
    }
    return frame;
}

// Returns the index of the first differing byte, or SIZE_MAX when the frames are equal. If one is
// a prefix of the other, the result is the shorter length. Comparing an index keeps a failure
// message short where whole frames would be printed.
size_t FirstDifference(const std::vector<UCHAR>& a, const std::vector<UCHAR>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return i;
        }
    }
    return a.size() == b.size() ? SIZE_MAX : n;
}

// Sets the processor flag for one scope. The flag is a global shared by all tests of the process,
// so the destructor puts the earlier value back, even when a failed ASSERT leaves the test early.
class MmxForced {
  public:
    explicit MmxForced(bool on) : saved_(processorHasMmx) { processorHasMmx = on ? 1 : 0; }
    ~MmxForced() { processorHasMmx = saved_; }

  private:
    ULONG saved_;
};

// Devices set up while this lives take at most the given kernels' level.
class LevelCapped {
  public:
    explicit LevelCapped(SimdLevel cap) { CapSimdLevel(cap); }
    ~LevelCapped() { CapSimdLevel(SimdLevel::Avx2); }
};

// One conversion path: the output format, whether SIMD is offered, and the highest level it may
// use.
struct PathCase {
    Out out;
    bool mmx;
    // The SIMD rows run at the processor's level, or at most at this one.
    SimdLevel cap = SimdLevel::Avx2;
};

// The fixture holds no state; the parameter picks the path, and the test itself goes through all
// kinds and sizes.
class EveryFrame : public ::testing::TestWithParam<PathCase> {};

TEST_P(EveryFrame, MatchesTheReferenceForEverySensorKindAndSize) {
    // The flag and the level cap are set before the device is set up, and, being declared first,
    // are undone only after the device is gone.
    const MmxForced mmx(GetParam().mmx);
    const LevelCapped capped(GetParam().cap);
    const Out out = GetParam().out;
    ConvertDevice d;
    for (ULONG kind = 1; kind <= 4; ++kind) {
        for (const Size size : kSizes) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " kind " +
                         std::to_string(kind));
            // The same device is set up again for each combination, so a change of kind or size on
            // a device already in use is covered too.
            d.Setup(FormatOf(out, kind, size.width, size.height));
            d.FillRandom(kind * 1000 + size.width);
            // YUY2 has no arithmetic: its SIMD rows must give the reference bytes as well.
            const bool simd =
                GetParam().mmx && size.width > 160 && (out == Out::Rgb555 || out == Out::Rgb24);
            // At width 160 the RGB formats are held to the table arithmetic even with the flag on,
            // hence the width test in simd. The reference is taken before Convert runs, so it does
            // not depend on what the conversion does to the decoded samples.
            const std::vector<UCHAR> expected = Expected(d, out, simd);
            ASSERT_EQ(d.Convert(), d.frameBytes());
            ASSERT_EQ(expected.size(), d.frameBytes());
            EXPECT_EQ(FirstDifference(d.frame(), expected), SIZE_MAX);
            // A floating-point state saved for the SIMD rows must have been restored by the time
            // the conversion returns.
            EXPECT_EQ(fpstate::OutstandingSaves(), 0);
        }
    }
}

const char* LevelName(SimdLevel level) {
    switch (level) {
        case SimdLevel::None:
            return "Scalar";
        case SimdLevel::Sse2:
            return "Sse2";
        case SimdLevel::Ssse3:
            return "Ssse3";
        case SimdLevel::Avx2:
            // Avx2 is the default cap and adds no suffix, so an uncapped case is named Rgb24Simd
            // and a capped one Rgb24SimdSse2.
            return "";
    }
    return "?";
}

// The processor's own SIMD rows, and the narrower ones it would also run.
INSTANTIATE_TEST_SUITE_P(
    Paths, EveryFrame,
    ::testing::Values(PathCase{Out::Rgb555, false}, PathCase{Out::Rgb555, true},
                      PathCase{Out::Rgb555, true, SimdLevel::Sse2},
                      PathCase{Out::Rgb555, true, SimdLevel::None}, PathCase{Out::Rgb24, false},
                      PathCase{Out::Rgb24, true}, PathCase{Out::Rgb24, true, SimdLevel::Sse2},
                      PathCase{Out::Rgb24, true, SimdLevel::Ssse3}, PathCase{Out::Yuy2, false},
                      PathCase{Out::Yuy2, true}, PathCase{Out::Yuy2, true, SimdLevel::Ssse3},
                      PathCase{Out::I420, false}),
    [](const auto& info) {
        // The parts give each case a distinct name of letters and digits, as the test framework
        // requires.
        return std::string(Name(info.param.out)) + (info.param.mmx ? "Simd" : "Table") +
               LevelName(info.param.cap);
    });

// A bright top-left source pixel on black: where each sensor kind puts it, per format family.
TEST(Orientation, MarkedCornerLandsWhereTheRuleSays) {
    const MmxForced mmx(true);
    ConvertDevice d;
    for (Out out : {Out::Rgb555, Out::Rgb24, Out::Yuy2, Out::I420}) {
        for (ULONG kind = 1; kind <= 4; ++kind) {
            for (const Size size : {Size{160, 120}, Size{640, 480}}) {
                SCOPED_TRACE(std::string(Name(out)) + " kind " + std::to_string(kind) + " " +
                             std::to_string(size.width));
                d.Setup(FormatOf(out, kind, size.width, size.height));
                // Luma 16 with neutral chroma is black, and only the first luma sample is raised.
                // Where the picture is a doubled field, the row next to the marked one becomes
                // (235 + 16) / 2 = 125, still darker than the mark.
                d.FillUniform(16, 128, 128);
                d.decoded()[0] = 235;
                ASSERT_EQ(d.Convert(), d.frameBytes());
                const bool rgb = out == Out::Rgb555 || out == Out::Rgb24;
                const ULONG w = size.width, h = size.height;
                // RGB rows run bottom-up: kinds 1, 2, 4 show source row 0 in the last memory row.
                const ULONG row = rgb ? (kind == 3 ? 0 : h - 1) : (kind == 3 ? h - 1 : 0);
                const ULONG col = kind == 4 ? w - 1 : 0;
                const ULONG bytesPerPixel = out == Out::Rgb24 ? 3 : (out == Out::I420 ? 1 : 2);
                // The brightest luma (YUV) or the brightest first byte of a pixel (RGB).
                size_t brightest = 0;
                // Only the first byte of each pixel is compared, and only w * h pixels. This skips
                // the chroma bytes of YUY2 and the chroma planes of I420, whose value 128 would
                // otherwise outshine the black luma.
                for (size_t i = 0; i < size_t(w) * h; ++i) {
                    if (d.frame()[i * bytesPerPixel] > d.frame()[brightest * bytesPerPixel]) {
                        brightest = i;
                    }
                }
                EXPECT_EQ(brightest, size_t(row) * w + col);
            }
        }
    }
}

struct PixelCase {
    const char* name;
    ULONG bitCount;
    bool simd;
    UCHAR y, u, v;
    // The bytes are in memory order: the low byte first for 16 bits, and blue, green, red for 24
    // bits.
    std::vector<UCHAR> pixel;  // every pixel of the frame
};

class UniformFrames : public ::testing::TestWithParam<PixelCase> {};

TEST_P(UniformFrames, GiveTheStatedPixel) {
    const PixelCase& c = GetParam();
    const MmxForced mmx(c.simd);
    ConvertDevice d;
    // A width of 320 is above 160, so the simd flag of the case really decides the path.
    d.Setup({0, c.bitCount, SensorKindOv7620, 320, 240});
    d.FillUniform(c.y, c.u, c.v);
    ASSERT_EQ(d.Convert(), d.frameBytes());
    for (size_t i = 0; i < d.frame().size(); ++i) {
        ASSERT_EQ(d.frame()[i], c.pixel[i % c.pixel.size()]) << "byte " << i;
    }
}

// The 24-bit cases pin down where the two paths differ. In LowLuma24, Y = 10 gives a luma of -7
// and V = 240 a red term of 178; the table path keeps the negative luma and gives 171, while the
// SIMD path gives 178. Grey is 130 against 129, a difference that vanishes in five bits, where
// both are 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, UniformFrames,
    ::testing::Values(PixelCase{"Grey555Table", 16, false, 128, 128, 128, {0x10, 0x42}},
                      PixelCase{"Grey555Simd", 16, true, 128, 128, 128, {0x10, 0x42}},
                      PixelCase{"White555Table", 16, false, 235, 128, 128, {0xFF, 0x7F}},
                      PixelCase{"White555Simd", 16, true, 235, 128, 128, {0xFF, 0x7F}},
                      PixelCase{"Black555Table", 16, false, 16, 128, 128, {0x00, 0x00}},
                      PixelCase{"Black555Simd", 16, true, 16, 128, 128, {0x00, 0x00}},
                      PixelCase{"Red555Table", 16, false, 81, 90, 240, {0x00, 0x7C}},
                      PixelCase{"Red555Simd", 16, true, 81, 90, 240, {0x00, 0x7C}},
                      PixelCase{"Blue555Table", 16, false, 41, 240, 110, {0x1F, 0x00}},
                      PixelCase{"Blue555Simd", 16, true, 41, 240, 110, {0x1F, 0x00}},
                      PixelCase{"Grey24Table", 24, false, 128, 128, 128, {130, 130, 130}},
                      PixelCase{"Grey24Simd", 24, true, 128, 128, 128, {129, 129, 129}},
                      PixelCase{"BlueSaturates24Table", 24, false, 255, 255, 128, {255, 229, 255}},
                      PixelCase{"BlueSaturates24Simd", 24, true, 255, 255, 128, {255, 226, 255}},
                      PixelCase{"LowLuma24Table", 24, false, 10, 128, 240, {0, 0, 171}},
                      PixelCase{"LowLuma24Simd", 24, true, 10, 128, 240, {0, 0, 178}}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames that cannot be produced write nothing: the guard bytes after the offered length and the
// pattern inside it stay as they were.
struct RefusalCase {
    const char* name;
    Out out;
    ULONG width, height, kind;
    bool mmx;
    // Runs after the device is set up and filled, and breaks one precondition, either in the
    // device or in the offered frame length.
    void (*spoil)(ConvertDevice&, ULONG& frameLength);
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, WriteNothingAndReportNoBytes) {
    const RefusalCase& c = GetParam();
    const MmxForced mmx(c.mmx);
    ConvertDevice d;
    d.Setup(FormatOf(c.out, c.kind, c.width, c.height));
    d.FillRandom(7);
    // The length is read before the spoiler runs, so a spoiled height or width does not change the
    // size of the buffer. Only a spoiler that alters the length itself does.
    ULONG length = d.frameBytes();
    c.spoil(d, length);
    std::vector<UCHAR> buffer(size_t(length) + 64, 0xEE);
    EXPECT_EQ(ConvertDecodedFrame(&d.device(), d.raw().data(), static_cast<ULONG>(d.raw().size()),
                                  buffer.data(), length),
              0u);
    for (size_t i = 0; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
    }
}

void OneByteShort(ConvertDevice&, ULONG& length) {
    --length;
}
void NoRgb555Table(ConvertDevice& d, ULONG&) {
    FreeRgb555Table(&d.device());
}
void OneRgb24TableMissing(ConvertDevice& d, ULONG&) {
    // The pointer is cleared after the free, so the table is seen as missing and not as a stale
    // address. The other four tables stay in place: one missing term must be enough for a refusal.
    ExFreePool(d.device().uToGreenTable);
    d.device().uToGreenTable = nullptr;
}
void DecodeBufferShort(ConvertDevice& d, ULONG&) {
    // Only the recorded size shrinks by one byte; the buffer itself is unchanged.
    --d.device().decodeBufferSize;
}
void NoDecodeBuffer(ConvertDevice& d, ULONG&) {
    d.device().decodeBuffer = nullptr;
}
void OddWidth(ConvertDevice& d, ULONG&) {
    d.device().width -= 1;
}
void HugeHeight(ConvertDevice& d, ULONG&) {
    // With 32-bit arithmetic, 320 * 0x80000000 wraps to 0, so a size computed that way would seem
    // to fit in any buffer.
    d.device().height = 0x80000000u;
}
void OtherBitCount(ConvertDevice& d, ULONG&) {
    d.device().bitCount = 32;
}
void UnknownFourCc(ConvertDevice& d, ULONG&) {
    d.device().compression = FOURCC_TJPG;
}

// MissingRgb555TableNarrow has SIMD switched on and must still be refused, because frames 160 wide
// use the table regardless. The same loss at width 320 is harmless with SIMD, as the SimdPath
// tests show.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        RefusalCase{"ShortFrameBufferRgb24", Out::Rgb24, 320, 240, 2, true, OneByteShort},
        RefusalCase{"ShortFrameBufferI420", Out::I420, 160, 120, 3, false, OneByteShort},
        RefusalCase{"ShortFrameBufferYuy2Field", Out::Yuy2, 640, 480, 1, false, OneByteShort},
        RefusalCase{"MissingRgb555TableTablePath", Out::Rgb555, 320, 240, 2, false, NoRgb555Table},
        RefusalCase{"MissingRgb555TableNarrow", Out::Rgb555, 160, 120, 2, true, NoRgb555Table},
        RefusalCase{"MissingRgb24Term", Out::Rgb24, 176, 144, 4, false, OneRgb24TableMissing},
        RefusalCase{"ShortDecodeBuffer", Out::Yuy2, 352, 288, 2, false, DecodeBufferShort},
        RefusalCase{"ShortFieldBuffer", Out::Rgb24, 640, 480, 1, true, DecodeBufferShort},
        RefusalCase{"NoDecodeBuffer", Out::I420, 320, 240, 2, false, NoDecodeBuffer},
        RefusalCase{"OddWidth", Out::Rgb555, 320, 240, 2, true, OddWidth},
        RefusalCase{"HugeHeight", Out::I420, 320, 240, 2, false, HugeHeight},
        RefusalCase{"RgbBitCount32", Out::Rgb24, 320, 240, 2, false, OtherBitCount},
        RefusalCase{"UnknownFormat", Out::Yuy2, 320, 240, 2, false, UnknownFourCc}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Refusals, FieldNeedsTheWholeRawFrameAsScratch) {
    ConvertDevice d;
    d.Setup(FormatOf(Out::I420, 1, 640, 480));
    // One byte less than a whole 640x480 frame of 460800 bytes. The frame buffer is large enough,
    // so the scratch size alone causes the refusal.
    std::vector<UCHAR> scratch(640 * 480 * 3 / 2 - 1);
    EXPECT_EQ(ConvertDecodedFrame(&d.device(), scratch.data(), static_cast<ULONG>(scratch.size()),
                                  d.frame().data(), static_cast<ULONG>(d.frame().size())),
              0u);
    scratch.push_back(0);
    // The pointer is fetched again because push_back may have moved the storage.
    EXPECT_EQ(ConvertDecodedFrame(&d.device(), scratch.data(), static_cast<ULONG>(scratch.size()),
                                  d.frame().data(), static_cast<ULONG>(d.frame().size())),
              d.frameBytes());
}

TEST(SimdPath, MissingTableDoesNotStopTheSimdPath) {
    const MmxForced mmx(true);
    ConvertDevice d;
    d.Setup(FormatOf(Out::Rgb555, 2, 320, 240));
    d.FillRandom(3);
    // The reference for the SIMD arithmetic does not use the table either, so it can be computed
    // after the table is gone.
    FreeRgb555Table(&d.device());
    const std::vector<UCHAR> expected = Expected(d, Out::Rgb555, true);
    ASSERT_EQ(d.Convert(), d.frameBytes());
    EXPECT_EQ(d.frame(), expected);
}

TEST(SimdPath, UnsavableFloatingPointStateTakesTheTablePathForThatFrame) {
    const MmxForced mmx(true);
    ConvertDevice d;
    // YUY2 takes its scalar rows then, whose bytes are the same as its SIMD rows'.
    for (Out out : {Out::Rgb555, Out::Rgb24, Out::Yuy2}) {
        SCOPED_TRACE(Name(out));
        // Kind 4 at 352x288 brings both mirroring and row smoothing into the fallback.
        d.Setup(FormatOf(out, 4, 352, 288));
        d.FillRandom(11);
        const std::vector<UCHAR> table = Expected(d, out, false);
        fpstate::SetSaveFails(true);
        const ULONG count = d.Convert();
        // Switched off before the first ASSERT, which would leave the test and let the failure
        // setting reach later tests.
        fpstate::SetSaveFails(false);
        ASSERT_EQ(count, d.frameBytes());
        EXPECT_EQ(d.frame(), table);
        // The same seed restores the same samples, whatever the first conversion did to them, so
        // the two runs differ only in the path taken.
        d.FillRandom(11);
        const std::vector<UCHAR> simd = Expected(d, out, true);
        ASSERT_EQ(d.Convert(), d.frameBytes());
        EXPECT_EQ(d.frame(), simd);
        EXPECT_EQ(fpstate::OutstandingSaves(), 0);
    }
}

}  // namespace
