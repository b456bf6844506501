#include "backend/device.h"

#include "backend/net.h"
#include "backend/usb.h"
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

// The record most recently opened, on either channel; zero (no kind) at start.
VELKOR_Device currentDevice{};

// The kind as a plain number: a record from outside may carry any value.
int kind()
{
    int k = 0;
    static_assert(sizeof k == sizeof currentDevice.type_io, "IOTYPE is int-sized");
    memcpy(&k, &currentDevice.type_io, sizeof k);
    return k;
}

} // namespace

extern "C" {

bool Device_Open(VELKOR_Device device)
{
    DBG_INFO("Run into Device_Open\n");
    currentDevice = device;
    switch (kind()) {
    case IOTYPE_USB:
        return USB_Open(currentDevice);
    case IOTYPE_NET:
        return TCP_Connect(currentDevice.ipaddress, currentDevice.port, kConnectTimeout);
    default:
        return false;
    }
}

size_t Device_Read(unsigned char *buffer, size_t size, unsigned int timeoutSeconds)
{
    switch (kind()) {
    case IOTYPE_USB:
        return USB_Read(buffer, size, timeoutSeconds);
    case IOTYPE_NET:
        return TCP_Read(buffer, size, static_cast<int>(timeoutSeconds));
    default:
        return 0;
    }
}

size_t Device_Write(const unsigned char *data, size_t size, unsigned int timeoutSeconds)
{
    switch (kind()) {
    case IOTYPE_USB:
        // The transport takes a mutable pointer but only reads the data.
        return USB_Write(const_cast<unsigned char *>(data), size, timeoutSeconds);
    case IOTYPE_NET:
        return TCP_Write(data, size, static_cast<int>(timeoutSeconds));
    default:
        return 0;
    }
}

void Device_Close(void)
{
    DBG_INFO("Run into Device_Close\n");
    switch (kind()) {
    case IOTYPE_USB:
        USB_Close();
        break;
    case IOTYPE_NET:
        TCP_Close();
        break;
    default:
        break;
    }
}

bool Device_ControlOpen(VELKOR_Device device)
{
    DBG_INFO("Run into Device_ControlOpen\n");
    currentDevice = device;
    switch (kind()) {
    case IOTYPE_USB:
        return USB_DeviceOpen(currentDevice);
    case IOTYPE_NET:
        return TCP_Connect(currentDevice.ipaddress, kControlPort, kConnectTimeout);
    default:
        return false;
    }
}

// The USB control functions answer a signed count; a negative transfer error
// keeps its sign in the widened result.
size_t Device_ControlRead(unsigned char *buffer, size_t size, int timeoutSeconds)
{
    switch (kind()) {
    case IOTYPE_USB:
        return static_cast<size_t>(static_cast<long>(
            USB_ControlRead(reinterpret_cast<char *>(buffer), static_cast<int>(size),
                            static_cast<unsigned int>(timeoutSeconds))));
    case IOTYPE_NET:
        return TCP_Read(buffer, size, timeoutSeconds);
    default:
        return 0;
    }
}

size_t Device_ControlWrite(const unsigned char *data, size_t size, int timeoutSeconds)
{
    switch (kind()) {
    case IOTYPE_USB: {
        // The USB control write clears the first byte of its buffer on an
        // error; the caller's data is const, so it works on a copy.
        std::vector<char> copy;
        try {
            copy.assign(data, data + size);
        } catch (const std::bad_alloc &) {
            return 0;
        }
        return static_cast<size_t>(static_cast<long>(USB_ControlWrite(
            copy.data(), static_cast<int>(size), static_cast<unsigned int>(timeoutSeconds))));
    }
    case IOTYPE_NET:
        return TCP_Write(data, size, timeoutSeconds);
    default:
        return 0;
    }
}

void Device_ControlClose(void)
{
    DBG_INFO("Run into Device_ControlClose\n");
    switch (kind()) {
    case IOTYPE_USB:
        USB_DeviceClose();
        break;
    case IOTYPE_NET:
        TCP_Close();
        break;
    default:
        break;
    }
}

IOTYPE CurrentDeviceType(void)
{
    return currentDevice.type_io;
}

} // extern "C"
