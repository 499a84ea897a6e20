/*
 * Routes libjpeg's fatal errors back to the calling function and decodes JPEG to RGB on top of
 * that. The trap and its jump point must be in place before the libjpeg object is created, since
 * creation can already fail.
 */
#include "sim/libjpeg_support.h"

namespace sim {
namespace {

[[noreturn]] void JumpToCaller(j_common_ptr cinfo) {
    // The cast holds because base is the trap's first member, so err points at the trap too.
    std::longjmp(reinterpret_cast<JpegErrorTrap*>(cinfo->err)->jump, 1);
}

void CountOnly(j_common_ptr cinfo, int level) {
    // Negative levels are corrupt-data warnings; the others are trace messages and are dropped.
    if (level < 0) {
        ++cinfo->err->num_warnings;
    }
}

}  // namespace

void InstallErrorTrap(j_common_ptr cinfo, JpegErrorTrap* trap) {
    cinfo->err = jpeg_std_error(&trap->base);
    trap->base.error_exit = JumpToCaller;
    trap->base.emit_message = CountOnly;
}

std::optional<Picture> DecodeJpegToRgb(const std::uint8_t* data, std::size_t size) {
    jpeg_decompress_struct cinfo{};
    JpegErrorTrap trap{};
    InstallErrorTrap(reinterpret_cast<j_common_ptr>(&cinfo), &trap);
    Picture picture;
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    // Set after jpeg_read_header, which fills in the default output parameters.
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    picture.width = static_cast<int>(cinfo.output_width);
    picture.height = static_cast<int>(cinfo.output_height);
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = picture.Pixel(0, static_cast<int>(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    // Any warning rejects the picture, not just an early end.
    const bool truncated = cinfo.err->num_warnings != 0;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (truncated) {
        return std::nullopt;
    }
    return picture;
}

}  // namespace sim
