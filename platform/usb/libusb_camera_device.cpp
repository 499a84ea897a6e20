/*
 * Drives a USB camera through libusb: finds and claims it, sends vendor requests and streams
 * isochronous packets. Open starts a thread that runs libusb's event loop; each finished transfer
 * arrives in OnTransferDone, which copies its packets into a bounded ring and submits the transfer
 * again. ReadIsochronousPackets empties the ring without blocking and starts the stream on its
 * first call, so an alternate setting with an isochronous endpoint must be selected beforehand.
 * Readers wait in WaitForPackets. mutex_ guards the ring, the transfer slots and the counters,
 * while gone_ and failed_ are atomics that end further use of the device.
 */
#include "platform/usb/libusb_camera_device.h"

#include <libusb.h>
#include <pthread.h>

#include <ctime>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/usb/usb_status_codes.h"

namespace {

constexpr int kStreamingInterface = 0;

// Also used with per-thread processor clocks, where the difference of two readings is the
// processor time spent between them.
std::uint64_t ClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t SteadyNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The descriptor starts zeroed, so if it cannot be read the text shows 0000:0000 instead of stray
// memory.
std::string DeviceName(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    char text[64];
    std::snprintf(text, sizeof(text), "USB device %u-%u (%04x:%04x)", libusb_get_bus_number(device),
                  libusb_get_device_address(device), descriptor.idVendor, descriptor.idProduct);
    return text;
}

// "VID_vvvv&PID_pppp\\BUS-PORT.PORT...": the same camera on the same port keeps its name however
// often it is plugged in (the address changes); without port numbers, the bus and address.
std::string InstanceIdOf(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    char text[96];
    std::snprintf(text, sizeof(text), "VID_%04X&PID_%04X\\%u-", descriptor.idVendor,
                  descriptor.idProduct, libusb_get_bus_number(device));
    std::string id = text;
    // USB allows at most seven tiers, so eight entries hold any port path. A depth of zero or less
    // means a root hub or an error, and the address is used instead.
    std::uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof(ports));
    if (depth <= 0) {
        return id + "addr" + std::to_string(libusb_get_device_address(device));
    }
    for (int i = 0; i < depth; ++i) {
        // Ports {4, 2} on bus 1 give "1-4.2": the dash is already in the prefix, and dots go only
        // between ports.
        id += (i == 0 ? "" : ".") + std::to_string(ports[i]);
    }
    return id;
}

// The kernel driver bound to interface 0, from sysfs ("" when none or unknown).
std::string KernelDriverOf(libusb_device* device) {
    std::uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof(ports));
    if (depth <= 0) {
        return "";
    }
    // Builds the sysfs name of the interface: bus 1 with ports {4, 2} gives
    // /sys/bus/usb/devices/1-4.2:1.0/uevent, where ":1.0" means configuration 1, interface 0. If
    // that file does not exist, the stream fails to open, the loop reads nothing and the result is
    // "".
    std::string path = "/sys/bus/usb/devices/" + std::to_string(libusb_get_bus_number(device)) +
                       "-" + std::to_string(ports[0]);
    for (int i = 1; i < depth; ++i) {
        path += "." + std::to_string(ports[i]);
    }
    path += ":1.0/uevent";
    std::ifstream uevent(path);
    std::string line;
    while (std::getline(uevent, line)) {
        if (line.rfind("DRIVER=", 0) == 0) {
            // 7 is the length of "DRIVER=".
            return line.substr(7);
        }
    }
    return "";
}

// Composes the message Open gives for LIBUSB_ERROR_ACCESS. The ids are printed as four lowercase
// hex digits because udev compares them as text with the sysfs attributes, which are written that
// way.
std::string AccessFix(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    char rule[200];
    std::snprintf(rule, sizeof(rule),
                  "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", "
                  "MODE=\"0660\", TAG+=\"uaccess\"",
                  descriptor.idVendor, descriptor.idProduct);
    return DeviceName(device) +
           ": permission denied; let your user open it with a udev rule, e.g. put\n  " + rule +
           "\ninto /etc/udev/rules.d/70-pccam.rules, then run `sudo udevadm control --reload && "
           "sudo udevadm trigger` and plug the camera in again";
}

}  // namespace

std::unique_ptr<LibusbCameraDevice> LibusbCameraDevice::Open(const UsbDeviceSelector& selector,
                                                             std::string* error) {
    return Open(selector, Options{}, error);
}

// Any early return destroys the half-built device, and the destructor undoes only what context_,
// handle_, claimed_ and eventThread_ show was done. Each of them must therefore be set only once
// its step has succeeded, and put back to null after a failed call. The event thread starts last,
// so no error path here has to stop it.
std::unique_ptr<LibusbCameraDevice> LibusbCameraDevice::Open(const UsbDeviceSelector& selector,
                                                             const Options& options,
                                                             std::string* error) {
    std::unique_ptr<LibusbCameraDevice> device(new LibusbCameraDevice());
    device->options_ = options;
    // Stopping waits this long for the cancelled transfers' callbacks; the host answers a cancel
    // within a frame or two, so only a wedged host or event thread gets near it.
    device->cancelWait_ = std::chrono::milliseconds(options.cancelWaitMs);
    // With no queue slots the ring's modulo would divide by zero, and with no transfers or no
    // packets in them nothing would ever arrive.
    if (device->options_.transfers == 0 || device->options_.packetsPerTransfer == 0 ||
        device->options_.queuePackets == 0) {
        *error = "invalid USB streaming options";
        return nullptr;
    }
    if (const int status = libusb_init(&device->context_); status != 0) {
        device->context_ = nullptr;
        *error = std::string("libusb did not start: ") + libusb_strerror(status);
        return nullptr;
    }
    // The user's selector settles on one bus and address (vendor:product#N counts in bus and
    // address order), then that device is taken from this context's own list.
    std::string listError;
    UsbDeviceInfo place;
    const bool known = FindUsbDevice(ListUsbDevices(&listError), selector, &place);
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(device->context_, &list);
    libusb_device* chosen = nullptr;
    // Runs zero times when the selector matched nothing or the list call returned a negative
    // error, which leaves chosen null.
    for (ssize_t i = 0; known && i < count; ++i) {
        if (libusb_get_bus_number(list[i]) == place.bus &&
            libusb_get_device_address(list[i]) == place.address) {
            // Borrowed from the list, not referenced: chosen stays usable only until the list is
            // freed, so every use of it, error texts included, comes before
            // libusb_free_device_list.
            chosen = list[i];
        }
    }
    if (chosen == nullptr) {
        *error = "no USB device " + UsbDeviceSelectorText(selector) +
                 " is plugged in (`pccam list` shows the USB devices there are)";
        if (count >= 0) {
            libusb_free_device_list(list, 1);
        }
        return nullptr;
    }
    int status = libusb_open(chosen, &device->handle_);
    if (status != 0) {
        device->handle_ = nullptr;
        *error = status == LIBUSB_ERROR_ACCESS
                     ? AccessFix(chosen)
                     : DeviceName(chosen) + " did not open: " + libusb_strerror(status);
        libusb_free_device_list(list, 1);
        return nullptr;
    }
    device->instanceId_ = InstanceIdOf(chosen);
    // The packet size of each alternate setting comes from that setting's own endpoint.
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(chosen, &config) == 0) {
        if (config->bNumInterfaces > kStreamingInterface) {
            const libusb_interface& interface = config->interface[kStreamingInterface];
            // Both tables are indexed by bAlternateSetting. An entry of 0 means the setting has no
            // isochronous IN endpoint, and reads are refused while such a setting is selected. If
            // the configuration cannot be read, the tables stay empty and Open fails below.
            device->packetSizes_.assign(static_cast<std::size_t>(interface.num_altsetting), 0);
            device->endpoints_.assign(device->packetSizes_.size(), 0);
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& setting = interface.altsetting[a];
                for (int e = 0; e < setting.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                    // The low two bits of bmAttributes hold the transfer type; the bits above them
                    // describe synchronisation and usage and must be masked off before comparing.
                    if ((endpoint.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS &&
                        (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0 &&
                        setting.bAlternateSetting < device->packetSizes_.size()) {
                        // Bits 0 to 10 of wMaxPacketSize are the packet size in bytes, so 0x03FF
                        // gives 1023.
                        device->packetSizes_[setting.bAlternateSetting] =
                            endpoint.wMaxPacketSize & 0x7FF;
                        device->endpoints_[setting.bAlternateSetting] = endpoint.bEndpointAddress;
                    }
                }
            }
        }
        libusb_free_config_descriptor(config);
    }
    const std::string name = DeviceName(chosen);
    // Looked up before the claim, because auto-detach unbinds the driver during a successful
    // claim, and because chosen is still valid here.
    const std::string driver = KernelDriverOf(chosen);
    libusb_free_device_list(list, 1);
    if (device->packetSizes_.empty()) {
        *error = name + " has no interface 0: it is not this camera";
        return nullptr;
    }
    // With this on, claiming interface 0 detaches its kernel driver and releasing the interface
    // attaches it again.
    libusb_set_auto_detach_kernel_driver(device->handle_, 1);
    status = libusb_claim_interface(device->handle_, kStreamingInterface);
    if (status != 0) {
        *error = name + ": interface 0 could not be claimed (" + libusb_strerror(status) + ")";
        if (status == LIBUSB_ERROR_BUSY) {
            *error += driver.empty() ? "; another program holds it"
                                     : "; the kernel driver '" + driver +
                                           "' holds it: unbind it, or blacklist it for this camera";
        } else if (status == LIBUSB_ERROR_ACCESS) {
            *error += driver.empty() ? "" : "; the kernel driver '" + driver + "' holds it";
        }
        return nullptr;
    }
    device->claimed_ = true;
    // The thread holds a plain pointer to the device; that works because the destructor joins the
    // thread before any member goes away.
    device->eventThread_ = std::thread([raw = device.get()] { raw->EventLoop(); });
    return device;
}

// The order matters. Streaming stops while the event thread still runs, since the cancelled
// transfers' callbacks need it to be delivered. The thread is joined before the handle is closed,
// and the context goes last because everything else belongs to it. This also runs for a device
// that Open gave up on halfway, hence the check before each step.
LibusbCameraDevice::~LibusbCameraDevice() {
    {
        std::unique_lock lock(mutex_);
        StopStreaming(lock);
    }
    if (claimed_) {
        // Setting 0 is the idle one; going back to it ends the camera's use of isochronous
        // bandwidth. It is pointless once the device is unplugged.
        if (alternateSetting_ != 0 && !gone_) {
            libusb_set_interface_alt_setting(handle_, kStreamingInterface, 0);
        }
        libusb_release_interface(handle_, kStreamingInterface);  // gives a kernel driver back
    }
    if (eventThread_.joinable()) {
        quit_ = true;
        // Wakes the thread out of libusb, so the join need not sit through the rest of its 100 ms
        // wait. quit_ is set first, so the loop sees it on waking.
        libusb_interrupt_event_handler(context_);
        eventThread_.join();
    }
    if (handle_ != nullptr) {
        libusb_close(handle_);
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& slot : transfers_) {
            if (!slot->inFlight) {
                libusb_free_transfer(slot->transfer);
            } else {
                slot.release();  // never answered: its memory may still be written; leave it
            }
        }
        transfers_.clear();
    }
    if (context_ != nullptr) {
        libusb_exit(context_);
    }
}

void LibusbCameraDevice::EventLoop() {
    while (!quit_) {
        // 100,000 microseconds, so quit_ is looked at about ten times a second even on a silent
        // bus.
        timeval wait{0, 100000};
        libusb_handle_events_timeout_completed(context_, &wait, nullptr);
    }
}

USHORT LibusbCameraDevice::PacketSizeOf(unsigned alternateSetting) const {
    // 0 stands both for a setting that does not exist and for one without an isochronous IN
    // endpoint.
    return alternateSetting < packetSizes_.size() ? packetSizes_[alternateSetting] : 0;
}

// Gives 0 when the thread is not running or its clock cannot be had. The cast is needed because
// native_handle() is not a const method.
std::uint64_t LibusbCameraDevice::EventThreadCpuNs() const {
    clockid_t clock{};
    if (!eventThread_.joinable() ||
        pthread_getcpuclockid(const_cast<std::thread&>(eventThread_).native_handle(), &clock) !=
            0) {
        return 0;
    }
    return ClockNs(clock);
}

LibusbCameraDevice::Counters LibusbCameraDevice::Stats() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// Takes no lock itself: callers such as OnTransferDone already hold mutex_, which is not
// recursive. gone_ is never cleared, so a camera plugged in again needs a new Open.
void LibusbCameraDevice::MarkGone() {
    gone_ = true;
    changed_.notify_all();
}

// length carries the buffer size in and, for device-to-host requests, the bytes received out; a
// failed read sets it to 0. A short answer counts as success, so callers must look at length. A
// null length means a request without a data stage.
NTSTATUS LibusbCameraDevice::ControlTransfer(bool deviceToHost, UCHAR request, USHORT value,
                                             USHORT index, void* data, ULONG* length) {
    if (gone_ || failed_) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    const ULONG wanted = length != nullptr ? *length : 0;
    // The setup packet's length field has 16 bits: 0x10000 would be cut to 0 by the cast below.
    if (wanted > 0xFFFF || (wanted > 0 && data == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::uint8_t type =
        static_cast<std::uint8_t>(static_cast<unsigned>(LIBUSB_REQUEST_TYPE_VENDOR) |
                                  static_cast<unsigned>(LIBUSB_RECIPIENT_DEVICE) |
                                  (deviceToHost ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT));
    // Called without mutex_ on purpose. libusb may handle events inside a synchronous request, so
    // OnTransferDone can run on this very thread, and it would deadlock if the mutex were already
    // held.
    const int result = libusb_control_transfer(
        handle_, type, request, value, index, static_cast<unsigned char*>(data),
        static_cast<std::uint16_t>(wanted), options_.controlTimeoutMs);
    if (result < 0) {
        if (result == LIBUSB_ERROR_NO_DEVICE) {
            MarkGone();
        }
        if (length != nullptr && deviceToHost) {
            *length = 0;
        }
        return usb_status::RequestOfLibusb(result);
    }
    if (length != nullptr && deviceToHost) {
        *length = static_cast<ULONG>(result);
    }
    return STATUS_SUCCESS;
}

// Stops any stream first, because its transfers and ring are sized for the old setting's packets
// and aimed at its endpoint. Streaming does not resume here; the next read starts it. If the
// switch fails, alternateSetting_ and packetSize_ keep their old values.
NTSTATUS LibusbCameraDevice::SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting,
                                                    USHORT* maxPacketSize) {
    if (gone_ || failed_) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (interfaceNumber != kStreamingInterface || alternateSetting >= packetSizes_.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    std::unique_lock lock(mutex_);
    StopStreaming(lock);
    if (failed_) {
        return STATUS_DEVICE_NOT_CONNECTED;  // transfers the host never gave back hold the device
    }
    const int status =
        libusb_set_interface_alt_setting(handle_, kStreamingInterface, alternateSetting);
    if (status != 0) {
        if (status == LIBUSB_ERROR_NO_DEVICE) {
            MarkGone();
        }
        return usb_status::SettingOfLibusb(status);
    }
    alternateSetting_ = alternateSetting;
    packetSize_ = packetSizes_[alternateSetting];
    if (maxPacketSize != nullptr) {
        *maxPacketSize = static_cast<USHORT>(packetSize_);
    }
    return STATUS_SUCCESS;
}

// Needs mutex_ held, which the lock parameter stands for, and no transfer in flight. Sizes follow
// the packet size: at 800 bytes the default options give a ring of 2048 * 800 = 1,638,400 bytes
// and four transfer buffers of 32 * 800 = 25,600 bytes.
bool LibusbCameraDevice::StartStreaming(std::unique_lock<std::mutex>&) {
    const unsigned perTransfer = options_.packetsPerTransfer;
    queueData_.assign(static_cast<std::size_t>(options_.queuePackets) * packetSize_, 0);
    queuePackets_.assign(options_.queuePackets, Packet{});
    queueHead_ = 0;
    queueCount_ = 0;
    for (auto& slot : transfers_) {
        // These are left from an earlier stream; StopStreaming clears streaming_ only once
        // inFlight_ is 0, so libusb no longer uses them.
        libusb_free_transfer(slot->transfer);
    }
    transfers_.clear();
    for (unsigned t = 0; t < options_.transfers; ++t) {
        auto slot = std::make_unique<Transfer>();
        slot->owner = this;
        slot->inFlight = false;
        slot->buffer.assign(static_cast<std::size_t>(perTransfer) * packetSize_, 0);
        slot->transfer = libusb_alloc_transfer(static_cast<int>(perTransfer));
        if (slot->transfer == nullptr) {
            // streaming_ is still false, so the next read starts over and frees the slots made so
            // far.
            return false;
        }
        // The callback gets the slot's address, which stays put when transfers_ grows because each
        // slot has its own heap allocation. The final 0 means no timeout.
        libusb_fill_iso_transfer(slot->transfer, handle_, endpoints_[alternateSetting_],
                                 slot->buffer.data(), static_cast<int>(slot->buffer.size()),
                                 static_cast<int>(perTransfer), &TransferDone, slot.get(), 0);
        libusb_set_iso_packet_lengths(slot->transfer, packetSize_);
        transfers_.push_back(std::move(slot));
    }
    streaming_ = true;
    stopping_ = false;
    SubmitIdleTransfers();
    return true;
}

// Runs with mutex_ held, so a transfer that completes at once cannot be uncounted in
// OnTransferDone before it is counted here. Every read calls it, which is how refused transfers
// get another chance.
void LibusbCameraDevice::SubmitIdleTransfers() {
    for (auto& slot : transfers_) {
        if (slot->inFlight || gone_ || stopping_) {
            continue;
        }
        const int status = libusb_submit_transfer(slot->transfer);
        if (status == 0) {
            slot->inFlight = true;
            ++inFlight_;
        } else if (status == LIBUSB_ERROR_NO_DEVICE) {
            MarkGone();
        } else {
            ++counters_.refusedSubmits;  // tried again at the next read
        }
    }
}

// Needs mutex_ held and events still being handled. The wait lets go of the mutex, so
// OnTransferDone can take it and bring inFlight_ down to 0. Packets not yet read are discarded.
void LibusbCameraDevice::StopStreaming(std::unique_lock<std::mutex>& lock) {
    if (!streaming_ || failed_) {
        return;
    }
    // Set before the cancels, so that callbacks arriving from now on drop their packets and do not
    // submit again.
    stopping_ = true;
    for (auto& slot : transfers_) {
        if (slot->inFlight) {
            libusb_cancel_transfer(slot->transfer);
        }
    }
    if (!changed_.wait_for(lock, cancelWait_, [this] { return inFlight_ == 0; })) {
        // The host kept some: their buffers and transfers are still its to write, so none may be
        // freed or submitted again. The device is done for; every later call fails as if it
        // were unplugged, and closing leaves those transfers to the host.
        failed_ = true;
        changed_.notify_all();
        return;
    }
    streaming_ = false;
    stopping_ = false;
    queueCount_ = 0;
    gap_ = false;
}

// Returns on packets, unplugging, failure, a wake or the timeout without saying which; the caller
// finds out from its next read. Changing *stop notifies nobody, so whoever sets it should also
// call WakeWaiters to be noticed before the timeout.
void LibusbCameraDevice::WaitForPackets(ULONG timeoutMilliseconds, const std::atomic<bool>* stop) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMilliseconds), [&] {
        return queueCount_ > 0 || gone_ || failed_ || wake_ || (stop != nullptr && stop->load());
    });
    // Used up by this wait. A wake that came before the wait began still ends it at once, because
    // the flag was kept.
    wake_ = false;
}

void LibusbCameraDevice::WakeWaiters() {
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex, so it cannot slip in between a waiter's check of the condition
        // and its going to sleep.
        wake_ = true;
    }
    changed_.notify_all();
}

// libusb takes a plain C function pointer, so this static function recovers the slot, and through
// it the device, from user_data.
void LibusbCameraDevice::TransferDone(libusb_transfer* transfer) {
    auto* slot = static_cast<Transfer*>(transfer->user_data);
    slot->owner->OnTransferDone(slot);
}

// Works in three steps: queue the packets under the lock, wake the readers, then submit again
// without the lock, so that readers are not held up by the host controller. Once inFlight_ is
// lowered a waiting StopStreaming may go on, so the transfer is not touched after that.
void LibusbCameraDevice::OnTransferDone(Transfer* slot) {
    const std::uint64_t cpuStart = ClockNs(CLOCK_THREAD_CPUTIME_ID);
    libusb_transfer* transfer = slot->transfer;
    const std::uint64_t now = SteadyNs();
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        ++counters_.transfersCompleted;
        if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) {
            MarkGone();
        }
        if (transfer->status == LIBUSB_TRANSFER_COMPLETED && !stopping_) {
            for (int i = 0; i < transfer->num_iso_packets; ++i) {
                const libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
                // Packets the full queue could not take leave a gap; an error packet marks it, so
                // that the frame around it is dropped rather than joined across it.
                if (gap_ && queueCount_ < queuePackets_.size()) {
                    const std::size_t at = (queueHead_ + queueCount_) % queuePackets_.size();
                    // The marker takes up a queue slot of its own, with no data. If it fills the
                    // last free one, the current packet is dropped below and gap_ is set again, to
                    // be marked later.
                    queuePackets_[at] = {0, usb_status::kPacketBufferOverrun, now};
                    ++queueCount_;
                    gap_ = false;
                }
                if (queueCount_ == queuePackets_.size()) {
                    ++counters_.droppedPackets;
                    gap_ = true;
                    continue;
                }
                // The slot after the newest packet, wrapping at the end: head 2000 with 100 queued
                // in a ring of 2048 gives 2100 % 2048 = 52.
                const std::size_t at = (queueHead_ + queueCount_) % queuePackets_.size();
                const LONG status = usb_status::PacketOfLibusb(packet.status);
                // A damaged packet is still queued, with its status and length 0, so the reader
                // learns of it. The cap at packetSize_ keeps the copy inside its slot.
                const std::uint32_t length =
                    status == 0 ? std::min<std::uint32_t>(packet.actual_length, packetSize_) : 0;
                if (length > 0) {
                    // The simple lookup multiplies the index by the first packet's length, which
                    // is right because StartStreaming gives all packets the same length: at 800
                    // bytes, packet 3 starts at 2400.
                    std::memcpy(
                        &queueData_[at * packetSize_],
                        libusb_get_iso_packet_buffer_simple(transfer, static_cast<unsigned>(i)),
                        length);
                }
                queuePackets_[at] = {length, status, now};
                ++queueCount_;
                ++counters_.packets;
            }
        }
        // Other failures, such as a general transfer error, do not end the stream: their packets
        // are skipped and the transfer goes round again.
        again = transfer->status != LIBUSB_TRANSFER_CANCELLED &&
                transfer->status != LIBUSB_TRANSFER_NO_DEVICE && !stopping_ && !gone_;
        if (!again) {
            slot->inFlight = false;
            --inFlight_;
        }
        // Else the slot stays counted in flight while it is submitted again below, so that a stop
        // that begins meanwhile waits for it.
    }
    // Readers wake now, not after the resubmission's round trip to the host controller.
    changed_.notify_all();
    const std::uint64_t ownCpuNs = ClockNs(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    if (again) {
        const int status = libusb_submit_transfer(transfer);
        std::lock_guard lock(mutex_);
        if (status != 0) {
            slot->inFlight = false;
            --inFlight_;
            if (status == LIBUSB_ERROR_NO_DEVICE) {
                MarkGone();
            } else {
                ++counters_.refusedSubmits;  // tried again at the next read
            }
            // A stop may be waiting for inFlight_ to reach 0, and this refusal may have been the
            // last one it waited for.
            changed_.notify_all();
        } else if (stopping_) {
            libusb_cancel_transfer(transfer);  // the stop's cancel may have come before the submit
        }
    }
    std::lock_guard lock(mutex_);
    counters_.callbackCpuNs += ownCpuNs;
}

// Each packet goes to a fixed place, i * packetSize_, and is not packed against the one before: at
// 800 bytes, packet 2 starts at 1600 even if packet 1 held only 300. A successful read may return
// no packets, and a count of 0 still starts the stream.
NTSTATUS LibusbCameraDevice::ReadIsochronousPackets(UCHAR* buffer, ULONG bufferLength,
                                                    USBD_ISO_PACKET_DESCRIPTOR* packets,
                                                    ULONG count, ULONG* packetsRead) {
    if (packetsRead == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *packetsRead = 0;
    const std::uint64_t cpuStart = ClockNs(CLOCK_THREAD_CPUTIME_ID);
    std::unique_lock lock(mutex_);
    // Its destructor adds the time on every return path. Being declared after lock, it is
    // destroyed before the mutex is released.
    struct CpuTally {
        Counters& counters;
        std::uint64_t start;
        ~CpuTally() { counters.readCpuNs += ClockNs(CLOCK_THREAD_CPUTIME_ID) - start; }
    } tally{counters_, cpuStart};  // counted under the lock, which is held until return
    if (gone_ || failed_) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (alternateSetting_ == 0 || packetSize_ == 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (count > 0 &&
        (buffer == nullptr || packets == nullptr || bufferLength / packetSize_ < count)) {
        // Dividing instead of multiplying count by packetSize_ avoids overflow: 8000 bytes at 800
        // a packet allow a count of up to 10.
        return STATUS_INVALID_PARAMETER;
    }
    // The bus starts at the first read, as the simulated camera's does: no packet is lost between
    // the setting's selection and the pipeline's start.
    if (!streaming_ && !StartStreaming(lock)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SubmitIdleTransfers();  // any the host refused before
    // No waiting here: a read with nothing queued gives no packets, and the reader waits in
    // WaitForPackets, where a stop reaches it.
    if (gone_) {
        // Checked again because submitting may just have found the device unplugged. Packets still
        // queued are then not delivered.
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    const ULONG taken = static_cast<ULONG>(std::min<std::size_t>(count, queueCount_));
    for (ULONG i = 0; i < taken; ++i) {
        const Packet& packet = queuePackets_[queueHead_];
        packets[i] = {i * packetSize_, packet.length, packet.status};
        std::memcpy(buffer + static_cast<std::size_t>(i) * packetSize_,
                    &queueData_[queueHead_ * packetSize_], packet.length);
        // After the loop this holds the time of the newest packet handed over; a read that takes
        // nothing leaves the earlier value.
        lastReadReapedNs_ = packet.reapedNs;
        queueHead_ = (queueHead_ + 1) % queuePackets_.size();
        --queueCount_;
    }
    *packetsRead = taken;
    return STATUS_SUCCESS;
}
