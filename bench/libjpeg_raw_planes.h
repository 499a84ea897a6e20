// The peer's raw-plane decoding, as a capture loop takes it: libjpeg-turbo's decompressor, header
// read and started with raw_data_out, reads each iMCU row's samples into planes of `stride` bytes
// a row (each plane at least stride x (height + 16) bytes).
#pragma once

#include <cstddef>
#include <vector>

#include <jpeglib.h>

inline void ReadRawPlanes(jpeg_decompress_struct* cinfo, std::vector<unsigned char> (&planes)[3],
                          std::vector<JSAMPROW> (&rows)[3], std::size_t stride) {
    JSAMPARRAY arrays[3];
    for (JDIMENSION imcu = 0; imcu < cinfo->total_iMCU_rows; ++imcu) {
        for (int p = 0; p < 3; ++p) {
            const int count = cinfo->comp_info[p].v_samp_factor * DCTSIZE;
            rows[p].resize(count);
            for (int r = 0; r < count; ++r) {
                rows[p][r] = &planes[p][(imcu * count + r) * stride];
            }
            arrays[p] = rows[p].data();
        }
        jpeg_read_raw_data(cinfo, arrays,
                           static_cast<JDIMENSION>(cinfo->max_v_samp_factor * DCTSIZE));
    }
}
