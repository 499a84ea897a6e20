/*
 * Decodes a JPEG with libjpeg's raw output, which hands over the component samples before
 * upsampling and colour conversion. DecodeRawPlanes owns the buffers, DecodeRawPlanesInto holds
 * the error trap, and ReadRawPlanes does the decoding. Because the buffers belong to the outermost
 * function, they are still destroyed normally when an error jumps out of the decoding.
 */
#include "support/reference_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <utility>
#include <vector>

#include "sim/libjpeg_support.h"

namespace testing_support {
namespace {

// The pointers nest: arrays point at the row lists, and the rows point into components. Component
// storage must therefore have its final size before the row pointers are taken.
struct RawPlaneBuffers {
    std::vector<std::vector<std::uint8_t>> components;
    std::vector<size_t> strides;
    std::vector<std::vector<JSAMPROW>> rows;
    std::vector<JSAMPARRAY> arrays;
    std::vector<std::uint8_t> planes;
};

// Kept out of the function that calls setjmp so that no C++ object lives across the jump there.
[[gnu::noinline]] void ReadRawPlanes(jpeg_decompress_struct* cinfo, RawPlaneBuffers* out) {
    jpeg_read_header(cinfo, TRUE);
    // These settings must follow jpeg_read_header, which resets them to defaults, and precede
    // jpeg_start_decompress, which acts on them.
    cinfo->raw_data_out = TRUE;
    cinfo->do_fancy_upsampling = FALSE;
    cinfo->dct_method = JDCT_ISLOW;
    jpeg_start_decompress(cinfo);
    const int components = cinfo->num_components;
    out->strides.resize(components);
    out->components.resize(components);
    out->rows.resize(components);
    out->arrays.resize(components);
    for (int c = 0; c < components; ++c) {
        const jpeg_component_info& comp = cinfo->comp_info[c];
        // Raw output comes in whole MCUs, so rows need room past the image edge: 640-pixel luma
        // with a factor of 2 gets (80 + 2) * 8 = 656 bytes.
        out->strides[c] = static_cast<size_t>(comp.width_in_blocks + comp.h_samp_factor) * DCTSIZE;
        out->components[c].resize(out->strides[c] * cinfo->total_iMCU_rows * comp.v_samp_factor *
                                  DCTSIZE);
    }
    for (JDIMENSION imcu = 0; imcu < cinfo->total_iMCU_rows; ++imcu) {
        for (int c = 0; c < components; ++c) {
            const int count = cinfo->comp_info[c].v_samp_factor * DCTSIZE;
            out->rows[c].resize(count);
            for (int r = 0; r < count; ++r) {
                out->rows[c][r] = &out->components[c][(imcu * count + r) * out->strides[c]];
            }
            out->arrays[c] = out->rows[c].data();
        }
        // Each call delivers one iMCU row: in 4:2:0 that is 16 luma lines and 8 lines of each
        // chroma plane.
        jpeg_read_raw_data(cinfo, out->arrays.data(),
                           static_cast<JDIMENSION>(cinfo->max_v_samp_factor * DCTSIZE));
    }
    for (int c = 0; c < components; ++c) {
        const jpeg_component_info& comp = cinfo->comp_info[c];
        for (JDIMENSION r = 0; r < comp.downsampled_height; ++r) {
            const std::uint8_t* row = &out->components[c][r * out->strides[c]];
            out->planes.insert(out->planes.end(), row, row + comp.downsampled_width);
        }
    }
}

bool DecodeRawPlanesInto(const std::uint8_t* data, size_t size, RawPlaneBuffers* out) {
    // Zeroed so that the destroy call is harmless even if creation itself fails.
    jpeg_decompress_struct cinfo{};
    sim::JpegErrorTrap errors{};
    sim::InstallErrorTrap(reinterpret_cast<j_common_ptr>(&cinfo), &errors);
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    ReadRawPlanes(&cinfo, out);
    // libjpeg patches over corrupt data with only a warning, so reaching this point does not prove
    // the stream was intact.
    const bool warned = cinfo.err->num_warnings != 0;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return !warned;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> DecodeRawPlanes(const std::uint8_t* data, size_t size) {
    RawPlaneBuffers buffers;
    if (!DecodeRawPlanesInto(data, size, &buffers)) {
        return std::nullopt;
    }
    // A member of a local is not moved implicitly; without std::move the planes would be copied.
    return std::move(buffers.planes);
}

}  // namespace testing_support
