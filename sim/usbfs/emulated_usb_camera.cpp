/*
 * Answers the usbfs ioctls made on an emulated device node, so that a program using USB through
 * the kernel interface talks to a SimulatedCamera. Control URBs run on the camera while they are
 * submitted and wait in a ready queue; isochronous URBs wait for their time on a bus clock of one
 * packet per millisecond and are filled when they are reaped. The queues, the clock and the
 * counters form one state under one mutex, shared by the ioctl handler and the calls that unplug
 * the camera or provoke failures. Each queued URB holds a reference that is dropped when it is
 * reaped or when the camera is destroyed.
 */
#include "sim/usbfs/emulated_usb_camera.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/usb/usb_status_codes.h"
#include "sim/iso_packetizer.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kAlternateSettings = 17;  // 0 to 16
// Bit 7 marks the IN direction, so this is endpoint 1 towards the host.
constexpr std::uint8_t kStreamingEndpoint = 0x81;
// usbfs allows 128 packets in one isochronous URB; anything more is refused as the kernel does.
constexpr int kMaxIsoPackets = 128;
// A reap with nothing due waits at most this long before answering "nothing yet", so the event
// loop above (whose poll on the emulated node is always ready) does not spin. The handler answers
// one request at a time, so while vendor requests come in a row (a stream start's bus traffic)
// reaps answer at once instead, or each request would wait out a reap.
constexpr auto kReapWaitCap = std::chrono::milliseconds(8);
// With an isochronous URB in flight a reap waits for it to come due, up to one transfer's
// time: a vendor request made meanwhile waits at most that long.
constexpr auto kDueWaitCap = std::chrono::milliseconds(40);
// Counted from the last control submission: a reap 5 ms after it answers at once, one 25 ms after
// it may wait.
constexpr auto kControlBurst = std::chrono::milliseconds(20);

// Settings 0 and 1 carry no stream and get size 0; SubmitUrb draws the same line when it refuses
// isochronous URBs below setting 2.
unsigned EndpointPacketSize(unsigned alternateSetting) {
    return alternateSetting >= 2 ? PacketSizeOfAlternateSetting(alternateSetting) : 0;
}

// USB descriptors are little-endian: 0x0110 is stored as 0x10, 0x01.
void Put16(std::vector<std::uint8_t>* out, unsigned value) {
    out->push_back(static_cast<std::uint8_t>(value & 0xFF));
    out->push_back(static_cast<std::uint8_t>(value >> 8));
}

// Device, configuration, interface 0 with alternate settings 0 to 16 (vendor-specific, one
// isochronous IN endpoint each), as the kernel exposes them in sysfs "descriptors".
std::vector<std::uint8_t> Descriptors() {
    // The first byte promises 18 bytes, which the pieces up to the configuration must add up to: 2
    // + 2 + 4 + 6 + 4.
    std::vector<std::uint8_t> d = {18, 1};
    Put16(&d, 0x0110);
    d.insert(d.end(), {0xFF, 0xFF, 0xFF, 8});
    Put16(&d, kEmulatedVendor);
    Put16(&d, kEmulatedProduct);
    Put16(&d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    // The configuration's own 9 bytes plus an interface (9) and an endpoint (7) descriptor per
    // setting: 9 + 17 * 16 = 281. Readers use this total to find the end, so it must change with
    // whatever is added below.
    const unsigned total = 9 + kAlternateSettings * (9 + 7);
    d.insert(d.end(), {9, 2});
    Put16(&d, total);
    d.insert(d.end(), {1, 1, 0, 0x80, 250});
    for (unsigned a = 0; a < kAlternateSettings; ++a) {
        d.insert(d.end(), {9, 4, 0, static_cast<std::uint8_t>(a), 1, 0xFF, 0xFF, 0xFF, 0});
        d.insert(d.end(), {7, 5, kStreamingEndpoint, 0x01});
        Put16(&d, EndpointPacketSize(a));
        d.push_back(1);
    }
    return d;
}

struct PendingIso {
    UMockdevIoctlData* urb;  // resolved with its packet descriptors; its buffer is a child
    std::uint64_t slotEnd;   // bus milliseconds at its last packet
};

}  // namespace

struct EmulatedUsbCamera::State {
    explicit State(ImageSource source, bool tvChips) : camera(source, tvChips) {}

    SimulatedCamera camera;
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string devnode;

    // Guards the members below it. FillIso and EndAllIso do not lock, so their callers must
    // already hold it.
    std::mutex mutex;
    bool gone = false;
    unsigned alternateSetting = 0;
    // Isochronous submissions still to be refused, counted down by SubmitUrb.
    unsigned refuseSubmits = 0;
    // False until the first isochronous URB after a change of setting, which sets busZero.
    bool busStarted = false;
    Clock::time_point busZero;
    Clock::time_point lastControl;
    // Packets queued since the setting was selected, hence also the millisecond at which the last
    // of them ends.
    std::uint64_t nextSlot = 0;
    // An URB is in one of iso, ready or held at a time, and the reference from its resolve moves
    // along with it.
    std::deque<PendingIso> iso;            // in submission order
    std::deque<UMockdevIoctlData*> ready;  // completed, waiting to be reaped
    bool holdDiscards = false;             // a wedged host: discarded URBs never complete
    std::deque<UMockdevIoctlData*> held;   // discarded while holding
    std::vector<std::uint8_t> packetBuffer;
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packetDescriptors;
    Counters counters;

    bool Handle(UMockdevIoctlClient* client);
    void SubmitUrb(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void FillIso(const PendingIso& pending);
    void EndAllIso(int status);
};

namespace {

// TRUE tells umockdev that the request was dealt with. Handle returns true on each path, even for
// unknown requests, which it completes with ENOTTY.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<EmulatedUsbCamera::State*>(self)->Handle(client) ? TRUE : FALSE;
}

usbdevfs_urb* UrbOf(UMockdevIoctlData* data) {
    return reinterpret_cast<usbdevfs_urb*>(data->data);
}

// A standard GET_STATUS of the device, an interface or an endpoint, with room for its two bytes.
bool IsGetStatus(std::uint8_t type, std::uint8_t request, unsigned value, ULONG length) {
    // The low five bits name the recipient and the top three the direction and type, so 0x80, 0x81
    // and 0x82 match while a class request such as 0xA1 does not.
    const std::uint8_t recipient = type & 0x1F;
    return (type & 0xE0) == 0x80 && recipient <= 2 && request == 0 && value == 0 && length >= 2;
}

}  // namespace

// Each path must complete the client exactly once, here or in SubmitUrb, Reap or Discard; a
// request left without an answer would leave the calling program stuck in its ioctl.
bool EmulatedUsbCamera::State::Handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            if (caps == nullptr) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return true;
            }
            *reinterpret_cast<guint32*>(caps->data) = USBDEVFS_CAP_BULK_CONTINUATION |
                                                      USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                      USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            g_object_unref(caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: {
            // These requests change nothing in the camera: they succeed until it is unplugged and
            // then fail with ENODEV.
            std::lock_guard lock(mutex);
            umockdev_ioctl_client_complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
            return true;
        }
        case USBDEVFS_IOCTL:
        case USBDEVFS_GETDRIVER:
            // No kernel driver is bound to the emulated interface.
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return true;
        case USBDEVFS_SETINTERFACE: {
            UMockdevIoctlData* data =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
            if (data == nullptr) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return true;
            }
            const auto* setting = reinterpret_cast<usbdevfs_setinterface*>(data->data);
            const unsigned interface = setting->interface;
            const unsigned alternate = setting->altsetting;
            g_object_unref(data);
            std::lock_guard lock(mutex);
            int error = 0;
            if (gone) {
                error = ENODEV;
            } else if (interface != 0 || alternate >= kAlternateSettings) {
                error = EINVAL;
            } else {
                USHORT size = 0;
                const NTSTATUS status =
                    camera.SelectAlternateSetting(0, static_cast<UCHAR>(alternate), &size);
                if (status == STATUS_DEVICE_NOT_CONNECTED) {
                    error = ENODEV;
                } else if (!NT_SUCCESS(status)) {
                    error = ENOSPC;  // what the kernel says when the bus lacks the bandwidth
                }
            }
            // Only an accepted setting touches the stream. After ENOSPC, for example, the old
            // setting, its URBs and its clock go on as before.
            if (error == 0) {
                EndAllIso(-ENOENT);  // a new setting ends the old endpoint's URBs
                alternateSetting = alternate;
                // The clock and the slot count are reset together: an old count against a new zero
                // would make the first URBs of the new stream due far too late.
                busStarted = false;
                nextSlot = 0;
            }
            umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
            return true;
        }
        case USBDEVFS_SUBMITURB:
            SubmitUrb(client, arg);
            return true;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            Reap(client, arg);
            return true;
        case USBDEVFS_DISCARDURB:
            Discard(client, arg);
            return true;
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return true;
    }
}

// Fetches the URB, then either runs it (control) or queues it with the time its last packet passes
// (isochronous). A refused URB is not queued: its reference is dropped and the client gets the
// errno at once.
void EmulatedUsbCamera::State::SubmitUrb(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The URB's packet count decides how much of it to fetch, and umockdev keeps a fetched region
    // at its first size: its head is fetched alone, then forgotten (a reload of the argument
    // drops what was resolved of it; the argument's own word has no client memory to read) and
    // fetched again whole. Both go through umockdev's socket, so the program that submits may be
    // another process (pccam-emulated run and v4l2).
    UMockdevIoctlData* head = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (head == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const gulong address = head->client_addr;
    const bool isIso = UrbOf(head)->type == USBDEVFS_URB_TYPE_ISO;
    const int packets = isIso ? UrbOf(head)->number_of_packets : 0;
    g_object_unref(head);
    if (!umockdev_ioctl_data_reload(arg, nullptr)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    // The argument's word is the URB's address in the client. It is put back because the second
    // resolve follows it.
    std::memcpy(arg->data, &address, sizeof(address));
    // Checked before the size is computed: a negative count would turn into a huge size_t in the
    // multiplication below. Control URBs have a count of 0 and need no packet descriptors.
    if (isIso && (packets <= 0 || packets > kMaxIsoPackets)) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(
        arg, 0,
        sizeof(usbdevfs_urb) + static_cast<std::size_t>(packets) * sizeof(usbdevfs_iso_packet_desc),
        nullptr);
    if (urbData == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb* urb = UrbOf(urbData);
    UMockdevIoctlData* buffer =
        urb->buffer_length > 0
            ? umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                          static_cast<gsize>(urb->buffer_length), nullptr)
            : nullptr;
    if (buffer != nullptr) {
        g_object_unref(buffer);  // the URB holds it as a child
    }
    // Taken only after the fetches, so that the traffic with the client does not keep other
    // threads waiting for the state.
    std::lock_guard lock(mutex);
    if (gone) {
        g_object_unref(urbData);
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // The pointer is used only when the buffer was really fetched, and the setup packet alone
        // needs 8 bytes.
        auto* bytes = buffer != nullptr ? reinterpret_cast<std::uint8_t*>(urb->buffer) : nullptr;
        if (bytes == nullptr || urb->buffer_length < 8) {
            g_object_unref(urbData);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        // Setup packet, then the data stage.
        const std::uint8_t type = bytes[0];
        const std::uint8_t request = bytes[1];
        const unsigned value = bytes[2] | (bytes[3] << 8);
        const unsigned index = bytes[4] | (bytes[5] << 8);
        // The wanted length is cut to the room behind the setup packet: 64 bytes asked for with a
        // 40-byte buffer leave 32. The camera then replaces it with the count it moved.
        ULONG length =
            std::min<ULONG>(bytes[6] | (bytes[7] << 8), static_cast<ULONG>(urb->buffer_length - 8));
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if ((type & 0x60) == 0x40) {  // vendor requests; the camera stalls any other
            status = camera.ControlTransfer((type & 0x80) != 0, request, static_cast<USHORT>(value),
                                            static_cast<USHORT>(index),
                                            length > 0 ? bytes + 8 : nullptr, &length);
        } else if (IsGetStatus(type, request, value, length)) {
            // Every USB device answers GET_STATUS: bus-powered, no remote wake-up, no halted
            // endpoint (a stall of the stream's endpoint is never emulated).
            bytes[8] = 0;
            bytes[9] = 0;
            length = 2;
            status = STATUS_SUCCESS;
        }
        // A failed request is no failed ioctl: the submission succeeds, and the client finds the
        // error in the URB's status when it reaps it.
        urb->status = usb_status::UrbErrnoOfRequest(status);
        urb->actual_length = NT_SUCCESS(status) ? static_cast<int>(length) : 0;
        ready.push_back(urbData);
        // Lets Reap see that control requests are coming in a row and skip its wait.
        lastControl = Clock::now();
        ++counters.inFlight;
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    // Below setting 2 there is no stream and the answer is ENOENT, whatever the URB; from setting
    // 2 on, a wrong type or endpoint gives EINVAL.
    if (!isIso || urb->endpoint != kStreamingEndpoint || alternateSetting < 2) {
        g_object_unref(urbData);
        umockdev_ioctl_client_complete(client, -1, alternateSetting < 2 ? ENOENT : EINVAL);
        return;
    }
    // Placed after the checks, so that control transfers and malformed URBs do not use up the
    // count.
    if (refuseSubmits > 0) {
        --refuseSubmits;
        g_object_unref(urbData);
        umockdev_ioctl_client_complete(client, -1, ENOMEM);
        return;
    }
    if (!busStarted) {
        busStarted = true;
        busZero = Clock::now();
    }
    // Slots follow one another without gaps: two URBs of 32 packets end at 32 and 64 ms after
    // busZero. An URB submitted late gets no later slot, so it may be due already and complete at
    // the next reap.
    nextSlot += static_cast<std::uint64_t>(packets);
    iso.push_back({urbData, nextSlot});
    ++counters.inFlight;
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Reads one URB's worth of packets from the camera and lays them out as usbfs does. It runs when
// the URB is reaped, in submission order, so the camera's data reaches the client in sequence.
void EmulatedUsbCamera::State::FillIso(const PendingIso& pending) {
    usbdevfs_urb* urb = UrbOf(pending.urb);
    const int n = urb->number_of_packets;
    const unsigned size = EndpointPacketSize(alternateSetting);
    // The maximum keeps the buffer from being empty if the packet size is 0.
    packetBuffer.resize(static_cast<std::size_t>(n) * std::max(size, 1u));
    packetDescriptors.assign(static_cast<std::size_t>(n), {});
    ULONG read = 0;
    const NTSTATUS status = size > 0
                                ? camera.ReadIsochronousPackets(
                                      packetBuffer.data(), static_cast<ULONG>(packetBuffer.size()),
                                      packetDescriptors.data(), static_cast<ULONG>(n), &read)
                                : STATUS_INVALID_DEVICE_STATE;
    // An unplugged camera ends the whole URB, with no data and the packet descriptors left as they
    // were.
    if (status == STATUS_DEVICE_NOT_CONNECTED) {
        urb->status = -ESHUTDOWN;
        urb->actual_length = 0;
        return;
    }
    auto* out = static_cast<std::uint8_t*>(urb->buffer);
    std::size_t offset = 0;
    int total = 0;
    int errors = 0;
    for (int i = 0; i < n; ++i) {
        usbdevfs_iso_packet_desc& desc = urb->iso_frame_desc[i];
        unsigned length = 0;
        desc.status = 0;
        // Packets beyond those the camera delivered, or all of them after a failed read, complete
        // as empty with status 0, not as errors.
        if (NT_SUCCESS(status) && static_cast<ULONG>(i) < read) {
            const USBD_ISO_PACKET_DESCRIPTOR& packet =
                packetDescriptors[static_cast<std::size_t>(i)];
            if (packet.Status < 0) {
                desc.status = static_cast<unsigned>(usb_status::UrbErrnoOfPacket(packet.Status));
                ++errors;
            } else {
                // A packet is cut to the length the client asked for. If it would still overrun
                // the client's buffer or the scratch buffer, it is reported as empty instead of
                // being copied.
                length = std::min<unsigned>(packet.Length, desc.length);
                if (out != nullptr &&
                    offset + length <= static_cast<std::size_t>(urb->buffer_length) &&
                    packet.Offset + length <= packetBuffer.size()) {
                    std::memcpy(out + offset, packetBuffer.data() + packet.Offset, length);
                } else {
                    length = 0;
                }
            }
        }
        desc.actual_length = length;
        total += static_cast<int>(length);
        // The offset moves by the requested length, not the received one, because the client looks
        // for each packet at a fixed place. With requests of 100 bytes and 60 received, the next
        // packet still starts at 100, while total grows by 60.
        offset += desc.length;
    }
    // Failed packets do not fail the URB; they show in their own status and in error_count.
    urb->status = 0;
    urb->actual_length = total;
    urb->error_count = errors;
}

// Ends each waiting URB without data and hands it to ready in submission order. The URBs bypass
// held even while discards are being held, and they stay in counters.inFlight until they are
// reaped.
void EmulatedUsbCamera::State::EndAllIso(int status) {
    for (const PendingIso& pending : iso) {
        UrbOf(pending.urb)->status = status;
        UrbOf(pending.urb)->actual_length = 0;
        ready.push_back(pending.urb);
    }
    iso.clear();
}

// Hands one finished URB back to the client. The first of two attempts may sleep, the second only
// looks again; during a control burst the loop starts at the second, so it does not sleep at all.
void EmulatedUsbCamera::State::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::unique_lock lock(mutex);
    UMockdevIoctlData* done = nullptr;
    const bool burst = Clock::now() - lastControl < kControlBurst;
    for (int attempt = burst ? 1 : 0; attempt < 2 && done == nullptr; ++attempt) {
        // Ready URBs go first, so a control result does not wait behind a stream whose time has
        // not come.
        if (!ready.empty()) {
            done = ready.front();
            ready.pop_front();
            ++(UrbOf(done)->type == USBDEVFS_URB_TYPE_CONTROL ? counters.controlUrbs
                                                              : counters.isoUrbs);
        } else if (!iso.empty()) {
            // Looking at the front is enough, since slotEnd only grows in submission order.
            const auto due = busZero + std::chrono::milliseconds(iso.front().slotEnd);
            const auto now = Clock::now();
            if (now >= due) {
                FillIso(iso.front());
                done = iso.front().urb;
                iso.pop_front();
                ++counters.isoUrbs;
            } else if (attempt == 0) {
                // The lock is released for the sleep so that other threads can unplug the camera
                // or read the counters. The queues may have changed afterwards, hence the fresh
                // look in the next round.
                lock.unlock();
                // With 100 ms to go this sleeps for about 40, and the client then gets EAGAIN and
                // asks again.
                std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kDueWaitCap));
                lock.lock();
            }
        } else if (attempt == 0) {
            lock.unlock();
            std::this_thread::sleep_for(kReapWaitCap);
            lock.lock();
        }
    }
    // ENODEV comes only when nothing is left to hand out, so the URBs ended by an unplug are
    // reaped first.
    if (done == nullptr) {
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
        return;
    }
    --counters.inFlight;
    lock.unlock();
    UMockdevIoctlData* where = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
    if (where == nullptr) {
        g_object_unref(done);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    // The client gets back the address of the URB it submitted. The link also keeps the URB alive
    // until the completion, so the queue's reference can be dropped before it.
    umockdev_ioctl_data_set_ptr(where, 0, done);
    g_object_unref(where);
    g_object_unref(done);
    umockdev_ioctl_client_complete(client, 0, 0);
}

// The argument is the URB's address in the client, compared as a number and not followed. Only
// isochronous URBs can match, because control URBs are finished by the time their submission
// returns.
void EmulatedUsbCamera::State::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const gulong address = *reinterpret_cast<const gulong*>(arg->data);
    std::lock_guard lock(mutex);
    for (auto it = iso.begin(); it != iso.end(); ++it) {
        if (it->urb->client_addr == address) {
            UrbOf(it->urb)->status = -ENOENT;
            UrbOf(it->urb)->actual_length = 0;
            (holdDiscards ? held : ready).push_back(it->urb);
            // The other URBs keep their slots: with ends at 32, 64 and 96, discarding the second
            // leaves the third due at 96. The erase invalidates the iterator, so the loop must not
            // go on.
            iso.erase(it);
            ++counters.discarded;
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    // Already completed (waiting to be reaped) or unknown.
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

EmulatedUsbCamera::EmulatedUsbCamera(ImageSource source, bool tvChips)
    : state_(std::make_unique<State>(source, tvChips)) {}

// Detaching comes first because the handler works on a plain pointer to this state. The checks for
// null cover a camera that was never started.
EmulatedUsbCamera::~EmulatedUsbCamera() {
    if (state_->testbed != nullptr) {
        umockdev_testbed_detach_ioctl(state_->testbed, state_->devnode.c_str(), nullptr);
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->EndAllIso(-ESHUTDOWN);
        // Waiting and held URBs are gathered in ready, so that one loop drops each remaining
        // reference once.
        state_->ready.insert(state_->ready.end(), state_->held.begin(), state_->held.end());
        state_->held.clear();
        for (UMockdevIoctlData* urb : state_->ready) {
            g_object_unref(urb);
        }
        state_->ready.clear();
    }
    if (state_->handler != nullptr) {
        g_object_unref(state_->handler);
    }
    if (state_->testbed != nullptr) {
        g_object_unref(state_->testbed);
    }
}

// Looks only at the environment variable; a name with a path or a version suffix counts too.
bool EmulatedUsbCamera::UnderPreload() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// Attaches the handler to the node before adding the device, so that a program that discovers the
// device finds its node answering. On failure, the objects made so far are left to the destructor.
bool EmulatedUsbCamera::Start(std::string* error) {
    if (!UnderPreload()) {
        *error =
            "the emulated camera needs umockdev's preload: run the program under umockdev-wrapper";
        return false;
    }
    State& s = *state_;
    s.testbed = umockdev_testbed_new();
    s.handler = umockdev_ioctl_base_new();
    g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(OnIoctl), &s);
    char node[64];
    std::snprintf(node, sizeof(node), "/dev/bus/usb/%03u/%03u", kEmulatedBus, kEmulatedAddress);
    s.devnode = node;
    GError* failure = nullptr;
    if (!umockdev_testbed_attach_ioctl(s.testbed, node, s.handler, &failure)) {
        *error = std::string("umockdev would not take the device node: ") +
                 (failure != nullptr ? failure->message : "?");
        g_clear_error(&failure);
        return false;
    }
    // Two digits a byte: the leading 18 becomes 12.
    std::string hex;
    char byte[3];
    for (std::uint8_t b : Descriptors()) {
        std::snprintf(byte, sizeof(byte), "%02x", b);
        hex += byte;
    }
    // Must hold the descriptors in hex: 18 + 281 bytes make 598 characters. Each further alternate
    // setting adds 32, and snprintf would cut a longer record without an error.
    char record[2048];
    // In umockdev's format P is the sysfs path, N the node, E a udev property, A a text attribute
    // and H a binary one in hex. The doubled backslash leaves an escape in the record for umockdev
    // to turn into the attribute's newline. Speed 12 means full speed, whose 1 ms frames match the
    // bus clock used for the slots.
    std::snprintf(record, sizeof(record),
                  "P: /devices/usb%u\n"
                  "N: bus/usb/%03u/%03u\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DRIVER=usb\n"
                  "E: BUSNUM=%03u\n"
                  "E: DEVNUM=%03u\n"
                  "E: DEVNAME=%s\n"
                  "A: busnum=%u\\n\n"
                  "A: devnum=%u\\n\n"
                  "A: bConfigurationValue=1\\n\n"
                  "A: speed=12\\n\n"
                  "H: descriptors=%s\n",
                  kEmulatedBus, kEmulatedBus, kEmulatedAddress, kEmulatedBus, kEmulatedAddress,
                  node, kEmulatedBus, kEmulatedAddress, hex.c_str());
    if (!umockdev_testbed_add_from_string(s.testbed, record, &failure)) {
        *error = std::string("umockdev would not add the device: ") +
                 (failure != nullptr ? failure->message : "?");
        g_clear_error(&failure);
        return false;
    }
    return true;
}

// Handed out without the lock, and valid only as long as this object.
SimulatedCamera& EmulatedUsbCamera::Camera() {
    return state_->camera;
}

// Replaces what is left of an earlier count; 0 ends the refusals.
void EmulatedUsbCamera::RefuseSubmits(unsigned count) {
    std::lock_guard lock(state_->mutex);
    state_->refuseSubmits = count;
}

void EmulatedUsbCamera::HoldDiscards(bool hold) {
    std::lock_guard lock(state_->mutex);
    state_->holdDiscards = hold;
    if (!hold) {
        // Held URBs line up behind those already ready, in the order they were discarded.
        state_->ready.insert(state_->ready.end(), state_->held.begin(), state_->held.end());
        state_->held.clear();
    }
}

// Later submissions fail with ENODEV, while the URBs ended here can still be reaped. Held ones
// stay held until HoldDiscards(false) or destruction.
void EmulatedUsbCamera::Unplug() {
    std::lock_guard lock(state_->mutex);
    state_->gone = true;
    state_->camera.Unplug();
    state_->EndAllIso(-ESHUTDOWN);
}

// Returns a copy made under the lock, so the counts belong to the same moment.
EmulatedUsbCamera::Counters EmulatedUsbCamera::Stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->counters;
}

}  // namespace sim
