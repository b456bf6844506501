// main() of the SANE-layer tests: the umockdev preload first (it re-executes
// the program), then the private namespaces, then the tests.
#include <gtest/gtest.h>

#include "sane/sane_test_env.h"
#include "tests/usb/emulated_usb_device.h"

int main(int argc, char **argv)
{
    usbemu::ensure_umockdev_preload(argv);
    sane_test::enter_private_namespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
