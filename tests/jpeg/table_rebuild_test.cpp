// Decoding while another thread rebuilds the tables: every frame decodes against one whole table
// set. Run under ThreadSanitizer as well (-DPCCAM_TSAN=ON).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/jpeg_decoding.h"

namespace {

TEST(TableRebuild, DecodesStayWholeWhileTablesAreRebuilt) {
    // Rows 0 and 11 hold the same values, so every frame must give the same planes whichever set
    // it pins, while every rebuild replaces (and frees) the set.
    testing_support::DecoderDevice device(0);
    const auto frame = testing_support::CameraFrame(sim::MakeTestPicture(160, 120), 0, 4);
    std::vector<std::uint8_t> expected;
    ASSERT_EQ(device.Decode(frame, &expected), 1u);

    std::atomic<bool> done{false};
    std::thread rebuilder([&] {
        for (ULONG i = 0; !done.load(); ++i) {
            ProgramCompressionQuality(device.Context(), i % 2 == 0 ? 11 : 0);
        }
    });
    int mismatches = 0;
    for (int i = 0; i < 200; ++i) {
        std::vector<std::uint8_t> planes;
        if (device.Decode(frame, &planes) != 1 || planes != expected) {
            ++mismatches;
        }
    }
    done = true;
    rebuilder.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
