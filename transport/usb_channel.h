/* The USB channels: the bulk data channel and the vendor control channel,
 * over libusb-1.0. Each channel has its own libusb context, so the data and
 * the control channel can be open at once. Every time-out is given in whole
 * seconds; transfers report all or nothing. */
#ifndef TAMRIK_TRANSPORT_USB_CHANNEL_H
#define TAMRIK_TRANSPORT_USB_CHANNEL_H

#include <stdbool.h>
#include <stddef.h>

#include <libusb.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- data channel: bulk transfers on the record's endpoints -------------- */

/* The record the data channel was last opened with; later transfers and the
 * close use its endpoints and interface. */
extern VELKOR_Scanner current_scanner;

/* Opens the device with the record's ids and serial number and claims its
 * interface. */
bool USB_Open(VELKOR_Scanner scanner);
/* One bulk IN transfer; size when exactly size bytes arrived, else 0. */
size_t USB_Read(void *buffer, unsigned long size, unsigned int timeout_second);
/* One bulk OUT transfer; size when exactly size bytes went out, else 0. */
size_t USB_Write(void *data, unsigned long size, unsigned int timeout_second);
void USB_Close(void);

/* --- control channel: vendor requests on endpoint 0 ---------------------- */

/* Opens the catalogued device whose manufacturer, product and serial strings
 * equal the record's brandName, modelName and serial. Claims nothing. */
bool USB_DeviceOpen(VELKOR_Scanner scanner);
void USB_DeviceClose(void);
/* Vendor control write and read: the byte count, a negative libusb error
 * code, or 0 when the control channel is closed. A stalled write counts as
 * complete and gives bufSize. */
int USB_ControlWrite(char *buffer, int bufSize, unsigned int timeout_second);
int USB_ControlRead(char *buffer, int bufSize, unsigned int timeout_second);

/* Opens the control channel by the three strings, reads the IEEE 1284
 * device ID of the printer class into buffer as zero-terminated text and
 * closes the channel again. bufSize must be at least 2. */
bool getUSB1284DeviceId(const char *vendor, const char *modelname, const char *serial, char *buffer,
                        size_t bufSize);

#ifdef __cplusplus
}

namespace tamrik
{

// Turns the IEEE 1284 device-ID reply in buffer (bufSize bytes, at least 2)
// into its text in place: the two-byte length prefix is decoded, the text
// moved to the start and ended with a zero. transferred is the count the
// control transfer reported. Returns the length of the text.
size_t DecodeDeviceIdReply(char *buffer, size_t bufSize, size_t transferred);

} // namespace tamrik
#endif

#endif
