// Runs the hot-plug watcher with its log on standard output, for tests that
// watch it from another process: the watcher never returns on success, so
// its caller ends this process when it has seen enough.
#include <stdio.h>

#include "backend/usb.h"
#include "common/debugtool.h"

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    px_dbg_start(nullptr, nullptr, stdout);
    return HotplugRegist();
}
