/* Device channels: one byte channel to the scanner, routed to the USB or the
 * TCP transport by the kind of the device opened last, and a control channel
 * routed the same way (USB control transfers, or TCP port 9100). Either open
 * picks the operations of the record's kind; the other calls use them until
 * the next open. */
#ifndef TAMRIK_TRANSPORT_CHANNEL_H
#define TAMRIK_TRANSPORT_CHANNEL_H

#include <stdbool.h>
#include <stddef.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Time-outs are whole seconds. Reads and writes return 0 for failure. */
bool Device_Open(VELKOR_Device device);
size_t Device_Read(unsigned char *buffer, size_t size, unsigned int timeoutSeconds);
size_t Device_Write(const unsigned char *data, size_t size, unsigned int timeoutSeconds);
void Device_Close(void);

bool Device_ControlOpen(VELKOR_Device device);
size_t Device_ControlRead(unsigned char *buffer, size_t size, int timeoutSeconds);
size_t Device_ControlWrite(const unsigned char *data, size_t size, int timeoutSeconds);
void Device_ControlClose(void);

/* Channel kind of the record last given to an open, 0 before any open. */
IOTYPE CurrentDeviceType(void);

#ifdef __cplusplus
}
#endif

#endif
