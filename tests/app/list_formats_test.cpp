/*
 * Opens a driver session for the ov7620 sensor and checks the listing FormatListing builds from
 * its device, once as text and once as JSON. Open must succeed before Device is dereferenced, so
 * both tests assert it first. The text groups sizes under format headings, while the JSON has one
 * object per range; both cover the same 24 ranges on each of two pins.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/camera/driver_session.h"
#include "app/commands/list_formats_command.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    // The search resumes one character after each match.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The listing comes from the stream information the driver reported through its request callback.
TEST(ListFormats, ShowsEachFormatOncePerPinWithItsSizesBeneath) {
    DriverSession session;
    std::string error;
    ASSERT_TRUE(session.Open(*FindSensor("ov7620"), SimdMode::kAuto, &error)) << error;

    const std::string text = FormatListing(*session.Device(), "Camera: the test camera", false);
    // rfind with position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("Camera: the test camera\n\nPin 0 (capture): 24 formats and sizes\n", 0),
              0u);
    EXPECT_NE(text.find("Pin 1 (still): 24 formats and sizes"), std::string::npos);
    // Five formats a pin, 24 sizes in all, each with its intervals.
    EXPECT_EQ(Count(text, "]: '"), 10u);
    EXPECT_EQ(Count(text, "\t\tSize: "), 48u);
    // The shortest interval goes with the highest rate: 1/30 s is 0.033 and 1/6 s is 0.167.
    EXPECT_EQ(Count(text, "\t\t\tInterval: 0.033s to 0.167s (30.000 to 6.000 fps)\n"), 48u);
    EXPECT_NE(text.find("\t[0]: 'TJPG' (camera JPEG, tables inserted, 12 bits)\n"
                        "\t\tSize: 320x240, 115200 bytes a frame (range 0)\n"),
              std::string::npos);
    EXPECT_NE(text.find("\t[4]: 'RGB24' (BGR 8:8:8, bottom-up, 24 bits)\n"), std::string::npos);
    // 640 * 480 * 3 = 921600 bytes; 23 is the last index of 24 ranges counted from 0.
    EXPECT_NE(text.find("\t\tSize: 640x480, 921600 bytes a frame (range 23)\n"), std::string::npos);
    // TJPG's sizes end where I420's begin: no 160x120 among them.
    const size_t tjpg = text.find("'TJPG'");
    // Both searches find the first heading, on pin 0. The slice between them is needed because
    // 160x120 may appear under other formats.
    EXPECT_EQ(text.substr(tjpg, text.find("'I420'") - tjpg).find("160x120"), std::string::npos);
}

// One entry per range, as a JSON library reads it back.
TEST(ListFormats, JsonHasEveryRangeWithItsValues) {
    DriverSession session;
    std::string error;
    ASSERT_TRUE(session.Open(*FindSensor("ov7620"), SimdMode::kAuto, &error)) << error;
    const std::string text = FormatListing(*session.Device(), "Camera: the test camera", true);
    ASSERT_EQ(text.back(), '\n');
    const nlohmann::json pins = nlohmann::json::parse(text);
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[1]["name"], "still");
    for (const auto& pin : pins) {
        ASSERT_EQ(pin["formats"].size(), 24u);
    }
    const nlohmann::json expected = {{"index", 23},   {"format", "RGB24"}, {"width", 640},
                                     {"height", 480}, {"bits", 24},        {"bytes", 921600},
                                     {"minFps", 6.0}, {"maxFps", 30.0}};
    // Parsed objects compare without regard to key order, so the order in the output is checked on
    // the raw text below.
    EXPECT_EQ(pins[0]["formats"][23], expected);
    EXPECT_EQ(
        text.rfind("[{\"pin\":0,\"name\":\"capture\",\"formats\":[{\"index\":0,\"format\":\"TJPG\"",
                   0),
        0u);
}

}  // namespace
