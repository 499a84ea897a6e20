#include "support/reference_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace testing_support {
namespace {
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};
void OnError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}
void Silent(j_common_ptr, int) {}
}  // namespace

std::optional<sim::Picture> DecodeToRgb(const std::uint8_t* data, size_t size) {
    jpeg_decompress_struct cinfo{};
    ErrorManager errors{};
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnError;
    errors.base.emit_message = Silent;
    sim::Picture picture;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    picture.width = static_cast<int>(cinfo.output_width);
    picture.height = static_cast<int>(cinfo.output_height);
    picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = picture.Pixel(0, static_cast<int>(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    // A stream that ended early is padded by libjpeg with a warning; count it as a failure.
    const bool truncated = cinfo.err->num_warnings != 0;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (truncated) {
        return std::nullopt;
    }
    return picture;
}

namespace {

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
    jpeg_decompress_struct cinfo{};
    ErrorManager errors{};
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnError;
    errors.base.emit_message = Silent;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    ReadRawPlanes(&cinfo, out);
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
    return std::move(buffers.planes);
}

}  // namespace testing_support
