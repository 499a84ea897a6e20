// An application's serial transfers and register accesses through the stream class: what reaches
// the bus and the bridge, the TV state recorded and replayed at the next stream start, and the
// requests refused before any traffic.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/registry.h"
#include "platform/kernel/requestor_memory.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_pass_through.h"
#include "support/sim_camera.h"

namespace {

using sim::ImageSource;
using testing_support::SimCamera;
using ChipWrites = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

const std::string kTunerKey = registry::DriverKeyPathForCamera("0000") + "\\TunerSettings";

// The application's memory: a read-write heap, read-only constants, a write-only mailbox and a
// page at the very top of the 32-bit space.
constexpr ULONG kHeap = 0x00010000;
constexpr ULONG kConstants = 0x00020000;
constexpr ULONG kMailbox = 0x00030000;
// The 16 bytes mapped here end exactly at 0xFFFFFFFF, so start plus length is 0 in 32 bits. Range
// checks have to accept this region and still refuse ranges that wrap past it.
constexpr ULONG kTop = 0xFFFFFFF0;

// Each test gets a simulated camera and a simulated 32-bit application address space whose four
// regions are backed by the arrays below. Requests carry addresses in that space, not host
// pointers, so the driver can reach the arrays only through the mapping and its access rights.
class PassThrough : public ::testing::Test {
  protected:
    PassThrough() : camera_(std::make_unique<SimCamera>(ImageSource::kSaa7111, true)) {
        EXPECT_TRUE(space_.Map(kHeap, heap_, sizeof(heap_),
                               REQUESTOR_ACCESS_READ | REQUESTOR_ACCESS_WRITE));
        EXPECT_TRUE(space_.Map(kConstants, constants_, sizeof(constants_), REQUESTOR_ACCESS_READ));
        EXPECT_TRUE(space_.Map(kMailbox, mailbox_, sizeof(mailbox_), REQUESTOR_ACCESS_WRITE));
        EXPECT_TRUE(
            space_.Map(kTop, top_, sizeof(top_), REQUESTOR_ACCESS_READ | REQUESTOR_ACCESS_WRITE));
        // Drops the transfers made while the camera was set up, so that a test expecting an empty
        // list sees only its own traffic.
        camera_->Usb().ClearTransfers();
    }

    // Places bytes in the heap at `offset` and returns their address.
    ULONG Put(ULONG offset, std::vector<UCHAR> bytes) {
        // The copy is unchecked: offset plus size has to stay within the 256 bytes of heap_. A
        // later Put at the same offset overwrites the earlier bytes.
        std::memcpy(heap_ + offset, bytes.data(), bytes.size());
        return kHeap + offset;
    }

    // Sends one property request through the stream class, as a set or a get, and returns its
    // status. The request data is copied into a local buffer, so `bytes` may be at most 32; the
    // largest request used here has five 32-bit members, 20 bytes. A smaller `bytes` presents a
    // truncated request.
    NTSTATUS Send(const GUID& set, ULONG id, const void* data, ULONG bytes, bool isSet = true,
                  const RequestorAddressSpace* space = nullptr) {
        KSPROPERTY property{set, id, isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
        alignas(8) UCHAR buffer[32] = {};
        std::memcpy(buffer, data, bytes);
        ULONG returned = 0;
        // Null stands for the fixture's own space, so a request without any address space cannot
        // be sent from here and has to call the device directly.
        space = space != nullptr ? space : &space_;
        return isSet ? camera_->Device().SetDeviceProperty(&property, sizeof(property), buffer,
                                                           bytes, &returned, space)
                     : camera_->Device().GetDeviceProperty(&property, sizeof(property), buffer,
                                                           bytes, &returned, space);
    }

    NTSTATUS SerialWrite(UCHAR address, std::vector<UCHAR> bytes) {
        // The members are the address of the chip address, the read buffer and its count, then the
        // write buffer and its count. A plain write leaves the read pair at zero. The chip address
        // sits at heap offset 0 and the bytes start at 16, so the two do not overlap.
        SERIAL_TRANSFER_DATA transfer{Put(0, {address}), 0, 0, Put(16, bytes),
                                      static_cast<ULONG>(bytes.size())};
        return Send(PROPSETID_SERIAL_TRANSFER, KSPROPERTY_SERIAL_TRANSFER_WRITE, &transfer,
                    sizeof(transfer));
    }

    // The "TunerSettings" values present, by name.
    std::map<std::string, ULONG> Recorded() {
        // A value that is missing, not REG_DWORD or not four bytes long is left out of the map.
        // Comparing whole maps therefore catches both values that should not be there and values
        // stored in the wrong form.
        std::map<std::string, ULONG> values;
        for (const char* name :
             {"TCode01", "TCode02", "TCode03", "TCode04", "VideoSource", "SoundMode"}) {
            ULONG type = 0;
            std::vector<UCHAR> data;
            if (registry::ReadValue(kTunerKey, name, &type, &data) && data.size() == 4 &&
                type == REG_DWORD) {
                // The bytes are little-endian. The top one is widened to ULONG first, because
                // shifting a promoted int by 24 could reach its sign bit.
                values[name] = data[0] | data[1] << 8 | data[2] << 16 | ULONG(data[3]) << 24;
            }
        }
        return values;
    }

    std::unique_ptr<SimCamera> camera_;
    RequestorAddressSpace space_;
    UCHAR heap_[256] = {};
    UCHAR constants_[16] = {0x48, 0x02};
    UCHAR mailbox_[16] = {};
    UCHAR top_[16] = {};
};

// An empty `recorded` map means that the write must succeed without leaving any value in the
// registry.
struct RecordingCase {
    const char* name;
    UCHAR address;
    std::vector<UCHAR> bytes;
    std::map<std::string, ULONG> recorded;
};

TEST_F(PassThrough, SerialWritesReachTheChipAndRecordTheTvState) {
    // Only certain writes leave a record. The tuner needs exactly four bytes, which are stored one
    // per value: 0x5C becomes TCode02 = 92. For decoder register 2, 0xC5 records source 1, 0xC0
    // source 0 and 0xC2 source 2, while 0xC4 records nothing. For the audio chip the first byte
    // decides, 0x41 giving mode 0 and 0x43 mode 2. Writes that are not recorded still have to
    // reach the chip.
    const RecordingCase cases[] = {
        {"tuner_four_bytes",
         0xC2,
         {0x0B, 0x5C, 0x8E, 0x01},
         {{"TCode01", 11}, {"TCode02", 92}, {"TCode03", 142}, {"TCode04", 1}}},
        {"tuner_five_bytes", 0xC2, {0x0B, 0x5C, 0x8E, 0x01, 0x00}, {}},
        {"decoder_s_video", 0x48, {0x02, 0xC5}, {{"VideoSource", 1}}},
        {"decoder_composite", 0x48, {0x02, 0xC0}, {{"VideoSource", 0}}},
        {"decoder_second_composite", 0x48, {0x02, 0xC2, 0x33}, {{"VideoSource", 2}}},
        {"decoder_other_input", 0x48, {0x02, 0xC4}, {}},
        {"decoder_single_byte", 0x48, {0xC5}, {}},
        {"audio_mode_2", 0x88, {0x43}, {{"SoundMode", 2}}},
        {"audio_mode_0_with_more", 0x88, {0x41, 0x10}, {{"SoundMode", 0}}},
        {"audio_other_byte", 0x88, {0x44}, {}},
        {"unrelated_device", 0x42, {0x02, 0xC5}, {}},
    };
    for (const RecordingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry and camera for each case.
        camera_.reset();
        // The reset above destroys the old camera before this one is built; assignment alone would
        // construct the new one while the old one still exists.
        camera_ = std::make_unique<SimCamera>(ImageSource::kSaa7111, true);
        // An address without a simulated chip gives null; the transfer still has to succeed, but
        // there are no chip writes to compare.
        sim::BusChip* chip = camera_->Usb().Chip(c.address);
        // The chip may have been written during setup, so the comparison below starts after the
        // writes already present.
        const size_t before = chip != nullptr ? chip->Writes().size() : 0;
        ASSERT_EQ(SerialWrite(c.address, c.bytes), STATUS_SUCCESS);
        EXPECT_EQ(Recorded(), c.recorded);
        if (chip != nullptr) {
            // Sub-addressed chips take the first byte as the register; the tuner and audio chip
            // start at 0.
            const bool direct = c.address == 0xC2 || c.address == 0x88;
            ChipWrites expected;
            for (size_t i = direct ? 0 : 1; i < c.bytes.size(); ++i) {
                // The register number goes up by one per byte. {0x02, 0xC2, 0x33} to the decoder
                // gives (2, 0xC2) and (3, 0x33), while {0x41, 0x10} to the audio chip gives (0,
                // 0x41) and (1, 0x10).
                expected.emplace_back(direct ? i : c.bytes[0] + i - 1, c.bytes[i]);
            }
            EXPECT_EQ(ChipWrites(chip->Writes().begin() + before, chip->Writes().end()), expected);
        }
        // Neither the recording nor the reads made by Recorded may leave a registry key open.
        EXPECT_EQ(registry::OpenHandleCount(), 0u);
    }
}

TEST_F(PassThrough, RecordedStateReachesTheChipsAtTheNextStreamStart) {
    ASSERT_EQ(SerialWrite(0xC2, {0x0B, 0x5C, 0x8E, 0x01}), STATUS_SUCCESS);
    ASSERT_EQ(SerialWrite(0x48, {0x02, 0xC5}), STATUS_SUCCESS);
    ASSERT_EQ(SerialWrite(0x88, {0x42}), STATUS_SUCCESS);
    // Forget what the transfers themselves left in the chips: only the replay may put it back.
    for (std::uint8_t address : {sim::kTunerAddress, sim::kTvAudioAddress, sim::kSaa7111Address}) {
        for (int reg = 0; reg < 16; ++reg) {
            camera_->Chip(address).SetRegister(reg, 0);
        }
    }
    // No serial transfer is sent after the registers were zeroed, so the tuner and decoder values
    // found below were put there by the stream start.
    HW_STREAM_OBJECT* stream = camera_->Open(0, MEDIASUBTYPE_I420, 320, 240);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(camera_->SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    const std::uint8_t* tuner = camera_->Chip(sim::kTunerAddress).Registers();
    // The four recorded tuner bytes have to return in their original order, TCode01 to register 0
    // and TCode04 to register 3.
    EXPECT_EQ(std::vector<int>(tuner, tuner + 4), (std::vector<int>{0x0B, 0x5C, 0x8E, 0x01}));
    EXPECT_EQ(camera_->Chip(sim::kSaa7111Address).Register(0x02), 0xC5);
    // None of the serial transfers wrote register 0x09, so this value comes from the stream start
    // selecting the recorded source.
    EXPECT_EQ(camera_->Chip(sim::kSaa7111Address).Register(0x09), 0x81);
    ASSERT_FALSE(camera_->Chip(sim::kTvAudioAddress).Writes().empty());
    EXPECT_EQ(camera_->Chip(sim::kTvAudioAddress).Writes().back(),
              (std::pair<std::uint8_t, std::uint8_t>{0x00, 0x42}));
}

TEST_F(PassThrough, SerialReadsFillTheApplicationsBuffer) {
    sim::BusChip& decoder = camera_->Chip(sim::kSaa7111Address);
    decoder.SetRegister(0x02, 0xC5);
    decoder.SetRegister(0x0A, 0x11);
    decoder.SetRegister(0x0B, 0x22);
    decoder.SetRegister(0x0C, 0x33);
    struct Case {
        std::vector<UCHAR> subAddress;
        std::vector<UCHAR> expected;
    } cases[] = {{{0x02}, {0xC5}}, {{0x0A}, {0x11, 0x22, 0x33}}};
    for (const Case& c : cases) {
        const ULONG into = kMailbox + 4;  // the device's bytes need only write access
        // In a read, the write pair carries the one-byte sub-address and the read pair names the
        // destination; its count decides how many registers are fetched.
        SERIAL_TRANSFER_DATA transfer{Put(0, {0x48}), into, static_cast<ULONG>(c.expected.size()),
                                      Put(16, c.subAddress), 1};
        ASSERT_EQ(Send(PROPSETID_SERIAL_TRANSFER, KSPROPERTY_SERIAL_TRANSFER_READ, &transfer,
                       sizeof(transfer)),
                  STATUS_SUCCESS);
        EXPECT_EQ(std::vector<UCHAR>(mailbox_ + 4, mailbox_ + 4 + c.expected.size()), c.expected);
    }
    EXPECT_TRUE(Recorded().empty());  // reads record nothing
}

TEST_F(PassThrough, RegisterAccessReadsAndWritesThroughTheApplicationsVariable) {
    camera_->Usb().SetRegister(0x39, 0x1234);
    // Only the low half of the register number counts: 0xABCD0039 reads register 0x39.
    REGISTER_ACCESS_DATA read{0xABCD0039, kMailbox};
    ASSERT_EQ(Send(PROPSETID_REGISTER_ACCESS, KSPROPERTY_REGISTER_ACCESS_READ, &read, sizeof(read)),
              STATUS_SUCCESS);
    USHORT value = 0;
    std::memcpy(&value, mailbox_, 2);
    EXPECT_EQ(value, 0x1234);

    REGISTER_ACCESS_DATA write{0x20, kConstants};  // 0x48, 0x02: little-endian 0x0248
    ASSERT_EQ(
        Send(PROPSETID_REGISTER_ACCESS, KSPROPERTY_REGISTER_ACCESS_WRITE, &write, sizeof(write)),
        STATUS_SUCCESS);
    EXPECT_EQ(camera_->Usb().Register(0x20), 0x0248);

    // A failed transfer is reported and leaves the application's variable alone.
    std::memset(mailbox_, 0x5A, 2);
    // Makes the next transfer fail, and only that one, which is why it is armed again before the
    // write below.
    camera_->Usb().FailNthTransfer(1);
    EXPECT_EQ(Send(PROPSETID_REGISTER_ACCESS, KSPROPERTY_REGISTER_ACCESS_READ, &read, sizeof(read)),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mailbox_[0], 0x5A);
    EXPECT_EQ(mailbox_[1], 0x5A);
    camera_->Usb().FailNthTransfer(1);
    EXPECT_EQ(
        Send(PROPSETID_REGISTER_ACCESS, KSPROPERTY_REGISTER_ACCESS_WRITE, &write, sizeof(write)),
        STATUS_UNSUCCESSFUL);
}

// One request that must be refused. The members in `data` are sent as they stand, four bytes each,
// so a list that is one entry short is a truncated request.
struct HostileCase {
    const char* name;
    const GUID* set;
    ULONG id;
    bool isSet;
    std::vector<ULONG> data;  // the request's 32-bit members
    NTSTATUS status;
};

TEST_F(PassThrough, HostileRequestsAreRefusedWithoutTraffic) {
    // These two addresses are valid. Most cases keep them and break a single member, so a refusal
    // can be traced to that member.
    const ULONG address = Put(0, {0xC2});
    const ULONG bytes = Put(16, {1, 2, 3, 4});
    const GUID* serial = &PROPSETID_SERIAL_TRANSFER;
    const GUID* regs = &PROPSETID_REGISTER_ACCESS;
    constexpr NTSTATUS kInvalid = STATUS_INVALID_PARAMETER;
    // Some ranges fail only because of 32-bit arithmetic or by a few bytes. kTop + 8 plus
    // 0xFFFFFFF8 wraps to 0xFFFFFFF0, below its own start, and kTop plus 0x20 wraps to 0x10. At
    // kHeap + 254, two of the four bytes lie outside the heap. A two-byte register value at
    // 0xFFFFFFFF or kHeap + 255 has just its first byte mapped.
    const HostileCase cases[] = {
        {"address_unmapped", serial, 0, true, {0x500, 0, 0, bytes, 4}, kInvalid},
        {"address_write_only", serial, 0, true, {kMailbox, 0, 0, bytes, 4}, kInvalid},
        {"write_buffer_unmapped", serial, 0, true, {address, 0, 0, 0x40000, 4}, kInvalid},
        {"write_buffer_runs_off_its_region",
         serial,
         0,
         true,
         {address, 0, 0, kHeap + 254, 4},
         kInvalid},
        {"write_buffer_write_only", serial, 0, true, {address, 0, 0, kMailbox, 4}, kInvalid},
        {"write_count_zero", serial, 0, true, {address, 0, 0, bytes, 0}, kInvalid},
        {"write_length_wraps", serial, 0, true, {address, 0, 0, kTop + 8, 0xFFFFFFF8}, kInvalid},
        {"write_count_huge", serial, 0, true, {address, 0, 0, bytes, 0xFFFFFFFF}, kInvalid},
        {"read_count_zero", serial, 1, true, {address, kHeap + 64, 0, bytes, 1}, kInvalid},
        {"read_buffer_read_only", serial, 1, true, {address, kConstants, 1, bytes, 1}, kInvalid},
        {"read_buffer_wraps", serial, 1, true, {address, kTop, 0x20, bytes, 1}, kInvalid},
        {"read_sub_address_unmapped",
         serial,
         1,
         true,
         {address, kHeap + 64, 1, 0x900, 1},
         kInvalid},
        {"register_write_source_unmapped", regs, 0, true, {0x20, 0x900}, kInvalid},
        {"register_write_source_write_only", regs, 0, true, {0x20, kMailbox}, kInvalid},
        {"register_read_into_read_only", regs, 1, true, {0x39, kConstants}, kInvalid},
        {"register_value_straddles_the_top", regs, 1, true, {0x39, 0xFFFFFFFF}, kInvalid},
        {"register_value_past_its_region", regs, 1, true, {0x39, kHeap + 255}, kInvalid},
        // The stream class's own refusals: sizes and ids from the published table.
        {"serial_data_short", serial, 0, true, {address, 0, 0, bytes}, STATUS_BUFFER_TOO_SMALL},
        {"register_data_short", regs, 0, true, {0x20}, STATUS_BUFFER_TOO_SMALL},
        {"serial_unknown_id", serial, 2, true, {address, 0, 0, bytes, 4}, STATUS_NOT_FOUND},
        // Published as gettable, refused by the driver.
        {"serial_get", serial, 0, false, {address, 0, 0, bytes, 4}, STATUS_NOT_SUPPORTED},
        {"register_get", regs, 1, false, {0x39, kHeap}, STATUS_NOT_SUPPORTED},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that unexpected traffic is reported under the case that caused
        // it.
        camera_->Usb().ClearTransfers();
        // Heap offset 64 is the destination in read cases that fail for another reason. The fill
        // does not touch the chip address at 0 or the bytes at 16.
        std::memset(heap_ + 64, 0xEE, 16);
        EXPECT_EQ(Send(*c.set, c.id, c.data.data(), static_cast<ULONG>(c.data.size() * 4), c.isSet),
                  c.status);
        EXPECT_TRUE(camera_->Usb().Transfers().empty());
        EXPECT_EQ(heap_[64], 0xEE);
    }
    // The write cases aim at the tuner address, so a refused request that was recorded anyway
    // would show up here.
    EXPECT_TRUE(Recorded().empty());
}

// The transfer is well formed and its addresses are valid in the fixture's space. That it succeeds
// from there at the end shows that the earlier refusals came from the address space and not from
// the request.
TEST_F(PassThrough, ARequestorWithNothingMappedReachesNothing) {
    RequestorAddressSpace empty;
    SERIAL_TRANSFER_DATA transfer{Put(0, {0xC2}), 0, 0, Put(16, {1, 2, 3, 4}), 4};
    EXPECT_EQ(Send(PROPSETID_SERIAL_TRANSFER, 0, &transfer, sizeof(transfer), true, &empty),
              STATUS_INVALID_PARAMETER);
    // A client that names no address space at all is treated the same.
    KSPROPERTY property{PROPSETID_SERIAL_TRANSFER, 0, KSPROPERTY_TYPE_SET};
    ULONG returned = 0;
    // Leaves out the last argument, the address space, which Send would have replaced with the
    // fixture's own.
    EXPECT_EQ(camera_->Device().SetDeviceProperty(&property, sizeof(property), &transfer,
                                                  sizeof(transfer), &returned),
              STATUS_INVALID_PARAMETER);
    // Checked after both refusals and before the request that succeeds, because that one does
    // produce traffic.
    EXPECT_TRUE(camera_->Usb().Transfers().empty());
    // The same request from the mapped space goes through.
    EXPECT_EQ(Send(PROPSETID_SERIAL_TRANSFER, 0, &transfer, sizeof(transfer)), STATUS_SUCCESS);
    EXPECT_FALSE(camera_->Usb().Transfers().empty());
}

}  // namespace
