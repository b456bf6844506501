// main() of the scan tests: the umockdev preload first where the program
// drives an emulated USB device (it re-executes the program), then a /tmp of
// the process's own, before any thread exists.
#include <gtest/gtest.h>

#include "scan/scan_session.h"
#ifdef TAMRIK_SCAN_TEST_USB
#include "tests/usb/emulated_usb_device.h"
#endif

int main(int argc, char **argv)
{
#ifdef TAMRIK_SCAN_TEST_USB
    usbemu::ensure_umockdev_preload(argv);
#endif
    scantest::EnterPrivateTmp();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
