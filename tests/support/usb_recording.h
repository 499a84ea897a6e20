// A stream of the simulated camera recorded as a usbmon capture in process: the camera, then an
// optional device of the test's between it and the recorder, then the driver.
#pragma once

#include <functional>
#include <string>

#include "app/files/frame_files.h"
#include "platform/usb/usb_camera_device.h"
#include "platform/usb/usb_capture_file.h"
#include "sim/simulated_camera.h"

namespace testing_support {

// Streams `frames` frames of the format and size into `path` (a plain pcap file, as older
// recorders and tcpdump write them, unless `fileFormat` says pcapng: then described as the
// program describes its recordings, with no stored settings); `wrap`, when given, returns the
// device the recorder records, made around the camera. False with a message.
bool RecordStream(const std::string& path, sim::ImageSource source, frame_files::Format format,
                  int width, int height, int frames, std::string* error,
                  const std::function<UsbCameraDevice*(UsbCameraDevice*)>& wrap = {},
                  usb_capture::FileFormat fileFormat = usb_capture::FileFormat::kPcap);

}  // namespace testing_support
