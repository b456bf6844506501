// SNMPResponseType on any datagram: the first byte picks the binding.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "common/snmp_lite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const INT32 index = static_cast<INT32>(data[0] % 8) - 1;
    // The message alone, in a block of its own size, so that any read past
    // its end is caught.
    std::vector<UINT8> message(data + 1, data + size);
    const INT32 len = static_cast<INT32>(message.size());
    std::vector<char> name(4 * message.size() + 1);
    INT32 requestID = 0;
    SNMPResponseType(message.data(), len, index, &requestID, name.data());
    SNMPResponseType(message.data(), len, index, nullptr, nullptr);
    return 0;
}
