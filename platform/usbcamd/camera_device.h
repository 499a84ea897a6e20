// The camera class's own side of a device: the memory it owns for the minidriver, the callback
// tables the minidriver registered, and the assembly of isochronous packets into raw frames.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/usb/usb_camera_device.h"
#include "platform/usbcamd/frame_assembler.h"
#include "platform/usbcamd/usbcamd.h"

namespace usbcamd {

// What the minidriver's load entry point registered.
struct Registration {
    ULONG deviceContextSize;
    ULONG frameContextSize;
    PHW_RECEIVE_DEVICE_SRB receivePacket;
};
const Registration& Registered();

// The size of the stream-information buffer the camera class has the stream class allocate: the
// header and one entry for each stream a camera can have.
constexpr ULONG kMaxStreams = 2;
constexpr ULONG kStreamDescriptorSize =
    sizeof(HW_STREAM_HEADER) + kMaxStreams * sizeof(HW_STREAM_INFORMATION);

// One open stream: the minidriver's routines the camera class calls first, and the format the
// stream runs with (a camera-class copy).
struct StreamRecord {
    HW_STREAM_OBJECT* object;
    PCAM_STREAM_REQUEST_ROUTINE driverControl;
    PCAM_STREAM_REQUEST_ROUTINE driverData;
    KSDATAFORMAT* format;
    KSSTATE state;
    ULONG rawFrameLength;  // what the bandwidth allocation reported (0 before)
};

// Called with each completed application frame: its bytes and the count the driver returned.
using FrameSink = std::function<void(const UCHAR* frame, ULONG bytesReturned, NTSTATUS status)>;

class CameraDevice {
  public:
    // Allocates the device extension with a zero-filled minidriver context of the registered
    // size. Null when the minidriver has not registered or memory is short.
    static CameraDevice* Create(UsbCameraDevice* usb);
    static void Destroy(CameraDevice* device);
    // The camera class finds its device from the minidriver context it handed out.
    static CameraDevice* FromDeviceContext(PVOID deviceContext);

    PVOID DeviceContext() const { return context_; }
    UsbCameraDevice* Usb() const { return usb_; }
    DEVICE_OBJECT* BusDeviceObject() { return &busDeviceObject_; }

    // The camera class sets the tables once, from the first request that hands them over (the
    // initialization, before any stream runs); the pipeline reads them while clients call in.
    void SetCallbacks(const USBCAMD_DEVICE_DATA* table) { table1_ = table; }
    void SetCallbacks2(const USBCAMD_DEVICE_DATA2* table, ULONG flags) {
        controlFlags_ = flags;
        table2_ = table;
    }
    const USBCAMD_DEVICE_DATA* Callbacks() const { return table1_.load(); }
    const USBCAMD_DEVICE_DATA2* Callbacks2() const { return table2_.load(); }
    ULONG ControlFlags() const { return controlFlags_; }

    // Packets handed in directly, without the pipeline: raw frames of up to rawFrameCapacity
    // bytes (the size the driver reported) are assembled from packets and processed into an
    // application buffer of appBufferSize bytes, then handed to `sink`.
    NTSTATUS StartFrameAssembly(ULONG rawFrameCapacity, ULONG appBufferSize, FrameSink sink);
    void StopFrameAssembly();
    // One isochronous packet as it arrived, with its USBD status.
    void SubmitIsoPacket(const UCHAR* data, ULONG length, LONG usbdStatus);

    // The streaming pipeline of a running capture stream: a thread that reads isochronous
    // packets from the USB device, assembles raw frames of the length the allocation reported
    // and hands each to the oldest pending read of the capture pin (and of the still pin, when
    // it runs). With no read pending a frame is dropped and counted. In virtual time the
    // pipeline holds the bus while no read is pending, so a client that reads steadily loses no
    // frame; in real time the camera runs on regardless.
    NTSTATUS StartPipeline(ULONG rawFrameLength);
    // Ends the stream's pipeline (its thread waits for the next stream), then completes every
    // pending read as cancelled.
    void StopPipeline();
    // Stops the pipeline and ends its thread: the device is going.
    void EndPipelineThread();
    // SRB_READ_DATA: queued for the next frame, or completed at once when the stream cannot
    // deliver one (stopped, or the device is gone).
    void QueueRead(StreamRecord& stream, HW_STREAM_REQUEST_BLOCK* srb);
    // Completes the stream's pending reads with `status`.
    void CompleteReads(ULONG streamNumber, NTSTATUS status);

    struct PipelineCounters {
        ULONGLONG busMilliseconds;  // packets read, one per millisecond
        ULONGLONG frames;           // frames completed on the bus (either mode)
        ULONGLONG delivered;        // frames handed to reads
        ULONGLONG dropped;          // frames no read was waiting for
        ULONGLONG empty;            // frames delivered with zero bytes
        ULONGLONG bytesDiscarded;   // bytes past the raw frame length, or outside any frame
                                    // (either mode)
        ULONGLONG errorPackets;     // packets with an error status
        // Processor time of the pipeline thread outside the USB device's reads: what the camera
        // class and the minidriver spent on the stream.
        ULONGLONG cpuNanoseconds;
        // Of that, the minidriver's raw-frame callbacks (a decoded format's decoding and
        // conversion), and how many ran.
        ULONGLONG rawFrameCpuNanoseconds;
        ULONGLONG rawFrameCalls;
    };
    PipelineCounters Counters() const;

    // Stream lifetime, from the SRB_OPEN_STREAM and SRB_CLOSE_STREAM requests handed over.
    NTSTATUS OpenStream(HW_STREAM_REQUEST_BLOCK* srb);
    NTSTATUS CloseStream(HW_STREAM_REQUEST_BLOCK* srb);
    StreamRecord* FindStream(const HW_STREAM_OBJECT* object);
    // The format of an open stream, or null.
    const KSDATAFORMAT* StreamFormat(ULONG streamNumber) const;
    // Switches an open stream to the request's format (the direct-call interface's entry).
    NTSTATUS SetVideoFormat(HW_STREAM_REQUEST_BLOCK* srb);
    // The stream requests the minidriver leaves to the camera class.
    NTSTATUS HandleStreamControl(StreamRecord& stream, HW_STREAM_REQUEST_BLOCK* srb);
    // Moves a stream one step through stop, acquire, pause and run, calling the minidriver as the
    // step needs: leaving stop allocates bandwidth, pause to run starts capture, run to pause
    // stops it, and reaching stop frees the bandwidth. Steps that skip a state in between
    // (stop to run, run to stop) are refused; a failed callback leaves the state as it was.
    NTSTATUS ChangeStreamState(StreamRecord& stream, KSSTATE state);

    // Answers IRP_MN_QUERY_INTERFACE for the direct-call interface; STATUS_NOT_SUPPORTED for
    // any other interface type.
    NTSTATUS AnswerInterfaceQuery(IO_STACK_LOCATION* stack);
    LONG InterfaceReferences() const { return interfaceReferences_; }
    bool IsoPipeStopped() const { return isoPipeStopped_; }
    // The packet size of the alternate setting last selected.
    ULONG PacketSize() const { return packetSize_; }
    void SetPacketSize(ULONG size) { packetSize_ = size; }
    void SetIsoPipeStopped(bool stopped) { isoPipeStopped_ = stopped; }
    void AddInterfaceReference(LONG delta) { interfaceReferences_ += delta; }

    ULONG FramesCompleted() const { return static_cast<ULONG>(assembler_.FramesCompleted()); }
    ULONG BytesDiscarded() const { return static_cast<ULONG>(assembler_.BytesDiscarded()); }

  private:
    CameraDevice() = default;
    AssemblyCallbacks Assembly();
    void DeliverFrame(RawFrame& frame);
    void SetState(StreamRecord& stream, KSSTATE state);
    bool ReadsPending();
    void PipelineLoop();
    NTSTATUS AllocateBandwidth(StreamRecord& stream);
    NTSTATUS FreeBandwidth(StreamRecord& stream);
    NTSTATUS StartCapture(StreamRecord& stream);
    NTSTATUS StopCapture(StreamRecord& stream);

    UsbCameraDevice* usb_ = nullptr;
    PVOID context_ = nullptr;
    DEVICE_OBJECT busDeviceObject_{};
    std::atomic<const USBCAMD_DEVICE_DATA*> table1_{nullptr};
    std::atomic<const USBCAMD_DEVICE_DATA2*> table2_{nullptr};
    std::atomic<ULONG> controlFlags_{0};

    // The frame in the making, owned by whichever mode runs: the pipeline thread while it runs,
    // else the caller of SubmitIsoPacket.
    FrameAssembler assembler_;
    // Packets handed in directly: the application buffer and where its frames go.
    UCHAR* appBuffer_ = nullptr;
    ULONG appBufferSize_ = 0;
    FrameSink sink_;

    StreamRecord streams_[kMaxStreams] = {};
    LONG interfaceReferences_ = 0;
    bool isoPipeStopped_ = false;
    ULONG packetSize_ = 0;

    // Pipeline state. The read queues, the streams' states and the counters are shared with
    // client threads under readsMutex_ (a stream's state is written only under it); the packet
    // buffer belongs to the pipeline thread while it runs.
    //
    // The thread is made at the first stream start and kept, waiting between streams, until the
    // device goes, so that a stream start makes no thread: under the sanitizers a thread's start
    // and end were about a tenth of the time of a fuzzing input that starts a stream. Stream
    // starts and stops hand it each run under readsMutex_.
    void PipelineThread();
    std::thread pipelineThread_;
    std::atomic<bool> pipelineRunning_{false};  // between StartPipeline and StopPipeline
    bool pipelineRun_ = false;                  // a run is asked for and not yet begun
    bool pipelineInLoop_ = false;               // the thread is in PipelineLoop
    bool pipelineExit_ = false;                 // the thread is to end
    std::condition_variable pipelineChanged_;
    std::atomic<bool> pipelineStop_{false};
    NTSTATUS pipelineError_ = STATUS_SUCCESS;
    mutable std::mutex readsMutex_;
    std::condition_variable readQueued_;
    std::deque<HW_STREAM_REQUEST_BLOCK*> reads_[kMaxStreams];
    PipelineCounters counters_{};  // frames and bytesDiscarded come from the assembler
    ULONGLONG framesAtStart_ = 0;  // the assembler's count when the pipeline started
    UCHAR* packetBuffer_ = nullptr;
};

}  // namespace usbcamd
