#include <string>

#include <gtest/gtest.h>

#include "app/driver_session.h"
#include "app/list_formats_command.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The listing comes from the stream information the driver reported through its request callback.
TEST(ListFormats, ShowsBothPinsWithTheirTwentyFourFormatsInOrder) {
    DriverSession session;
    std::string error;
    ASSERT_TRUE(session.Open(*FindSensor("ov7620"), SimdMode::kAuto, &error)) << error;

    const std::string text = FormatListing(*session.Device(), false);
    EXPECT_EQ(Count(text, "\t["), 48u);
    EXPECT_NE(text.find("Pin 0 (capture): 24 formats\n\t[0]: 'TJPG'"), std::string::npos);
    EXPECT_NE(text.find("Pin 1 (still): 24 formats"), std::string::npos);
    EXPECT_NE(
        text.find("[23]: 'RGB24' (BGR 8:8:8, bottom-up)\n\t\tSize: 640x480, 24 bits, 921600 bytes"),
        std::string::npos);
    EXPECT_EQ(text.find("'TJPG' (camera JPEG, tables inserted)\n\t\tSize: 160x120"),
              std::string::npos);

    const std::string json = FormatListing(*session.Device(), true);
    EXPECT_EQ(Count(json, "\"index\":"), 48u);
    EXPECT_EQ(json.front(), '[');
    EXPECT_EQ(json.substr(json.size() - 4), "]}]\n");
}

}  // namespace
