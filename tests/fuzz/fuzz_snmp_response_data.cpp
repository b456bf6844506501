// SNMPResponseData on any datagram: the first byte picks the binding, the
// second the size of the output buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "common/snmp_lite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    const INT32 index = static_cast<INT32>(data[0] % 8) - 1;
    const size_t outputSize = data[1];
    std::vector<UINT8> message(data + 2, data + size);
    // An exact-size heap block: writing one byte too many is caught.
    UINT8 *output = static_cast<UINT8 *>(malloc(outputSize == 0 ? 1 : outputSize));
    const INT32 n = SNMPResponseData(message.data(), static_cast<INT32>(message.size()), index,
                                     output, outputSize);
    (void)n;
    free(output);
    return 0;
}
