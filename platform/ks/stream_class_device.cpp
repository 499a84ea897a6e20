#include "platform/ks/stream_class_device.h"

std::unique_ptr<StreamClassDevice> StreamClassDevice::Create(UsbCameraDevice* usb) {
    if (usbcamd::Registered().receivePacket == nullptr) {
        return nullptr;
    }
    usbcamd::CameraDevice* camera = usbcamd::CameraDevice::Create(usb);
    if (camera == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<StreamClassDevice>(new StreamClassDevice(camera));
}

StreamClassDevice::~StreamClassDevice() {
    Uninitialize();
    usbcamd::CameraDevice::Destroy(camera_);
}

HW_STREAM_REQUEST_BLOCK StreamClassDevice::MakeRequest(SRB_COMMAND command) {
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.SizeOfThisPacket = sizeof(srb);
    srb.Command = command;
    srb.Status = STATUS_SUCCESS;
    srb.HwDeviceExtension = camera_->DeviceContext();
    return srb;
}

NTSTATUS StreamClassDevice::SendDeviceRequest(HW_STREAM_REQUEST_BLOCK& srb) {
    srb.CompletionCount = 0;
    usbcamd::Registered().receivePacket(&srb);
    return srb.Status;
}

NTSTATUS StreamClassDevice::Initialize() {
    PORT_CONFIGURATION_INFORMATION config{};
    config.SizeOfThisPacket = sizeof(config);
    config.HwDeviceExtension = camera_->DeviceContext();
    config.ClassDeviceObject = &classDeviceObject_;
    config.PhysicalDeviceObject = &physicalDeviceObject_;
    HW_STREAM_REQUEST_BLOCK init = MakeRequest(SRB_INITIALIZE_DEVICE);
    init.CommandData.ConfigInfo = &config;
    NTSTATUS status = SendDeviceRequest(init);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    initialized_ = true;
    HW_STREAM_REQUEST_BLOCK complete = MakeRequest(SRB_INITIALIZATION_COMPLETE);
    return SendDeviceRequest(complete);
}

void StreamClassDevice::Uninitialize() {
    if (!initialized_) {
        return;
    }
    initialized_ = false;
    // The camera class calls the uninitialize callback itself when the device is removed.
    const USBCAMD_DEVICE_DATA2* table2 = camera_->Callbacks2();
    const USBCAMD_DEVICE_DATA* table1 = camera_->Callbacks();
    if (table2 != nullptr && table2->CamUnInitialize != nullptr) {
        table2->CamUnInitialize(camera_->BusDeviceObject(), camera_->DeviceContext());
    } else if (table1 != nullptr && table1->CamUnInitialize != nullptr) {
        table1->CamUnInitialize(camera_->BusDeviceObject(), camera_->DeviceContext());
    }
}
