#include "transport/channel.h"

#include "transport/net_channels.h"
#include "transport/usb_channel.h"
#include "common/debugtool.h"

#include <string.h>

#include <new>
#include <vector>

namespace
{

// Port of a network device's control channel.
constexpr int kControlPort = 9100;
// Connect time-out of both network channels, in seconds.
constexpr int kConnectTimeout = 8;

// The operations of one kind of channel: the byte channel to the scanner and
// the control channel.
struct ChannelOps {
    bool (*open)(const VELKOR_Device &device);
    size_t (*read)(unsigned char *buffer, size_t size, unsigned int timeoutSeconds);
    size_t (*write)(const unsigned char *data, size_t size, unsigned int timeoutSeconds);
    void (*close)();
    bool (*control_open)(const VELKOR_Device &device);
    size_t (*control_read)(unsigned char *buffer, size_t size, int timeoutSeconds);
    size_t (*control_write)(const unsigned char *data, size_t size, int timeoutSeconds);
    void (*control_close)();
};

// --- USB ---------------------------------------------------------------------

bool usb_open(const VELKOR_Device &device)
{
    return USB_Open(device);
}

size_t usb_read(unsigned char *buffer, size_t size, unsigned int timeoutSeconds)
{
    return USB_Read(buffer, size, timeoutSeconds);
}

size_t usb_write(const unsigned char *data, size_t size, unsigned int timeoutSeconds)
{
    // The transport takes a mutable pointer but only reads the data.
    return USB_Write(const_cast<unsigned char *>(data), size, timeoutSeconds);
}

bool usb_control_open(const VELKOR_Device &device)
{
    return USB_DeviceOpen(device);
}

// The USB control functions answer a signed count; a negative transfer error
// keeps its sign in the widened result.
size_t usb_control_read(unsigned char *buffer, size_t size, int timeoutSeconds)
{
    return static_cast<size_t>(
        static_cast<long>(USB_ControlRead(reinterpret_cast<char *>(buffer), static_cast<int>(size),
                                          static_cast<unsigned int>(timeoutSeconds))));
}

size_t usb_control_write(const unsigned char *data, size_t size, int timeoutSeconds)
{
    // The USB control write clears the first byte of its buffer on an error;
    // the caller's data is const, so it works on a copy.
    std::vector<char> copy;
    try {
        copy.assign(data, data + size);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return static_cast<size_t>(static_cast<long>(USB_ControlWrite(
        copy.data(), static_cast<int>(size), static_cast<unsigned int>(timeoutSeconds))));
}

constexpr ChannelOps kUsbOps = {
    usb_open,         usb_read,         usb_write,         USB_Close,
    usb_control_open, usb_control_read, usb_control_write, USB_DeviceClose,
};

// --- network -----------------------------------------------------------------

bool net_open(const VELKOR_Device &device)
{
    return TCP_Connect(device.ipaddress, device.port, kConnectTimeout);
}

size_t net_read(unsigned char *buffer, size_t size, unsigned int timeoutSeconds)
{
    return TCP_Read(buffer, size, static_cast<int>(timeoutSeconds));
}

size_t net_write(const unsigned char *data, size_t size, unsigned int timeoutSeconds)
{
    return TCP_Write(data, size, static_cast<int>(timeoutSeconds));
}

bool net_control_open(const VELKOR_Device &device)
{
    return TCP_Connect(device.ipaddress, kControlPort, kConnectTimeout);
}

// clang-format off
constexpr ChannelOps kNetOps = {
    net_open,         net_read, net_write, TCP_Close,
    net_control_open, TCP_Read, TCP_Write, TCP_Close,
};
// clang-format on

// --- a record of no known kind -------------------------------------------------

bool none_open(const VELKOR_Device &)
{
    return false;
}

size_t none_read(unsigned char *, size_t, unsigned int)
{
    return 0;
}

size_t none_write(const unsigned char *, size_t, unsigned int)
{
    return 0;
}

void none_close() {}

size_t none_control_read(unsigned char *, size_t, int)
{
    return 0;
}

size_t none_control_write(const unsigned char *, size_t, int)
{
    return 0;
}

constexpr ChannelOps kNoOps = {
    none_open, none_read,         none_write,         none_close,
    none_open, none_control_read, none_control_write, none_close,
};

// The record most recently opened, on either channel; zero (no kind) at start.
VELKOR_Device currentDevice{};
// The operations of its kind, chosen when it was opened.
const ChannelOps *gOps = &kNoOps;

// The operations of a record's kind, taken as a plain number: a record from
// outside may carry any value.
const ChannelOps *OpsFor(const VELKOR_Device &device)
{
    int k = 0;
    static_assert(sizeof k == sizeof device.type_io, "IOTYPE is int-sized");
    memcpy(&k, &device.type_io, sizeof k);
    switch (k) {
    case IOTYPE_USB:
        return &kUsbOps;
    case IOTYPE_NET:
        return &kNetOps;
    default:
        return &kNoOps;
    }
}

} // namespace

extern "C" {

bool Device_Open(VELKOR_Device device)
{
    DBG_INFO("Run into Device_Open\n");
    currentDevice = device;
    gOps = OpsFor(currentDevice);
    return gOps->open(currentDevice);
}

size_t Device_Read(unsigned char *buffer, size_t size, unsigned int timeoutSeconds)
{
    return gOps->read(buffer, size, timeoutSeconds);
}

size_t Device_Write(const unsigned char *data, size_t size, unsigned int timeoutSeconds)
{
    return gOps->write(data, size, timeoutSeconds);
}

void Device_Close(void)
{
    DBG_INFO("Run into Device_Close\n");
    gOps->close();
}

bool Device_ControlOpen(VELKOR_Device device)
{
    DBG_INFO("Run into Device_ControlOpen\n");
    currentDevice = device;
    gOps = OpsFor(currentDevice);
    return gOps->control_open(currentDevice);
}

size_t Device_ControlRead(unsigned char *buffer, size_t size, int timeoutSeconds)
{
    return gOps->control_read(buffer, size, timeoutSeconds);
}

size_t Device_ControlWrite(const unsigned char *data, size_t size, int timeoutSeconds)
{
    return gOps->control_write(data, size, timeoutSeconds);
}

void Device_ControlClose(void)
{
    DBG_INFO("Run into Device_ControlClose\n");
    gOps->control_close();
}

IOTYPE CurrentDeviceType(void)
{
    return currentDevice.type_io;
}

} // extern "C"
