// What `pccam-emulated` does before it runs a pccam command: it puts itself under umockdev's
// preload (executing itself again when needed) and plugs in the emulated camera, so that any
// command can drive the camera through libusb with --device usb:1209:0001.
#pragma once

#include <memory>

#include "sim/usbfs/emulated_usb_camera.h"

namespace sim {

// -1 when the program may go on with the camera plugged in (kept in *camera), else the exit code.
// The image source comes from $PCCAM_EMULATED_SENSOR (saa7111, ov7620, sanyo or hei; ov7620 when
// unset).
int StartEmulatedCameraProgram(char** argv, std::unique_ptr<EmulatedUsbCamera>* camera);

// Executes this program again, with the same arguments, under umockdev's preload when it is not
// under it (and tells a sanitizer runtime to accept the preload ahead of it); returns only when
// already under the preload, or with a message when it could not.
void EnsureUnderPreload();

}  // namespace sim
