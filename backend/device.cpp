#include "backend/device.h"

#include "backend/net.h"
#include "common/debugtool.h"

namespace {

// Port of a network device's control channel.
constexpr int kControlPort = 9100;
// Connect time-out of both network channels, in seconds.
constexpr int kConnectTimeout = 8;

// The record most recently opened, on either channel; zero (no kind) at start.
VELKOR_Device currentDevice{};

} // namespace

extern "C" {

bool Device_Open(VELKOR_Device device)
{
    DBG_INFO("Run into Device_Open\n");
    currentDevice = device;
    switch (currentDevice.type_io) {
    case IOTYPE_NET:
        return TCP_Connect(currentDevice.ipaddress, currentDevice.port, kConnectTimeout);
    default:
        return false;
    }
}

size_t Device_Read(unsigned char *buffer, size_t size, unsigned int timeoutSeconds)
{
    switch (currentDevice.type_io) {
    case IOTYPE_NET:
        return TCP_Read(buffer, size, static_cast<int>(timeoutSeconds));
    default:
        return 0;
    }
}

size_t Device_Write(const unsigned char *data, size_t size, unsigned int timeoutSeconds)
{
    switch (currentDevice.type_io) {
    case IOTYPE_NET:
        return TCP_Write(data, size, static_cast<int>(timeoutSeconds));
    default:
        return 0;
    }
}

void Device_Close(void)
{
    DBG_INFO("Run into Device_Close\n");
    switch (currentDevice.type_io) {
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
    switch (currentDevice.type_io) {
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
    switch (currentDevice.type_io) {
    case IOTYPE_NET:
        return TCP_Read(buffer, size, timeoutSeconds);
    default:
        return 0;
    }
}

size_t Device_ControlWrite(const unsigned char *data, size_t size, int timeoutSeconds)
{
    switch (currentDevice.type_io) {
    case IOTYPE_NET:
        return TCP_Write(data, size, timeoutSeconds);
    default:
        return 0;
    }
}

void Device_ControlClose(void)
{
    DBG_INFO("Run into Device_ControlClose\n");
    switch (currentDevice.type_io) {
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
