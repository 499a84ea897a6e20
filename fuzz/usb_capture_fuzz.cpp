// A capture file through the capture reader, the device listing and the replay device: the
// recorded requests asked back in file order, isochronous reads at every isochronous event,
// whatever its type (submission, completion, error or none usbmon writes).
//
// Input: a pcap or pcapng file, as the replay takes it from disk.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb/usb_capture_replay.h"

namespace {

constexpr ULONG kPacketsPerRead = 32;
constexpr ULONG kPacketSize = 1023;
// Counts events, including those of other devices, because the loop increments its step before the
// address filter.
constexpr size_t kMaxSteps = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    usb_capture::Capture capture;
    std::string error;
    if (!usb_capture::ReadBytes(data, size, &capture, &error)) {
        return 0;
    }
    const std::vector<usb_capture::CaptureDevice> devices = usb_capture::ListDevices(capture);
    usb_capture::ReplaySelector selector;
    selector.path = "fuzz.pcap";
    // A first device that does not look like a camera is named by bus and address, so an arbitrary
    // capture can still reach the replay.
    if (!devices.empty() && !devices.front().LooksLikeCamera()) {
        selector.byAddress = true;
        selector.bus = devices.front().bus;
        selector.address = devices.front().address;
    }
    std::unique_ptr<UsbCaptureReplay> replay =
        UsbCaptureReplay::Play(capture, selector, false, &error);
    if (replay == nullptr) {
        return 0;
    }
    std::vector<UCHAR> buffer(kPacketsPerRead * kPacketSize);
    USBD_ISO_PACKET_DESCRIPTOR packets[kPacketsPerRead];
    // A setup packet's length field has 16 bits, so the largest request, 65535 bytes, fits.
    std::vector<UCHAR> stage(65536);
    size_t steps = 0;
    for (const usbmon::Event& event : capture.events) {
        if (++steps > kMaxSteps || !replay->Failure().empty()) {
            break;
        }
        if (event.bus != replay->Device().bus || event.device != replay->Device().address) {
            continue;
        }
        // Only submissions are asked back; taking completions too would ask a request twice.
        if (event.type == 'S' && event.transferType == usbmon::kControl && event.setupPresent) {
            // The standard SET_INTERFACE request: its index carries the interface and its value
            // the alternate setting.
            if (event.RequestType() == 0x01 && event.Request() == 11) {
                USHORT packetSize = 0;
                replay->SelectAlternateSetting(static_cast<UCHAR>(event.Index()),
                                               static_cast<UCHAR>(event.Value()), &packetSize);
            } else if ((event.RequestType() & 0x60) == 0x40) {
                // Vendor requests in either direction arrive here: 0x41 and 0xC1 both give 0x40
                // under the mask.
                ULONG length = event.Length();
                if (!event.In()) {
                    // The event may hold fewer bytes than the request's length. Only those present
                    // are copied, and the rest of the stage keeps what earlier transfers left
                    // there.
                    std::copy(event.data.begin(),
                              event.data.begin() + std::min<size_t>(event.data.size(), length),
                              stage.begin());
                }
                replay->ControlTransfer(event.In(), event.Request(), event.Value(), event.Index(),
                                        stage.data(), &length);
                // The length goes in as the size asked for and is checked again after the call, as
                // the replay can change it.
                if (length > stage.size()) {
                    __builtin_trap();
                }
            }
        } else if (event.transferType == usbmon::kIsochronous) {
            ULONG read = 0;
            replay->ReadIsochronousPackets(buffer.data(), static_cast<ULONG>(buffer.size()),
                                           packets, kPacketsPerRead, &read);
            // Every packet given lies in the buffer.
            for (ULONG i = 0; i < read; ++i) {
                // The count is tested first, so too large a count traps at i = 0, before an index
                // can pass the descriptor array. Testing the offset before subtracting keeps the
                // unsigned difference from wrapping: with 32736 bytes, offset 32000 allows a
                // length up to 736.
                if (read > kPacketsPerRead || packets[i].Offset > buffer.size() ||
                    packets[i].Length > buffer.size() - packets[i].Offset) {
                    __builtin_trap();
                }
            }
        }
    }
    return 0;
}
