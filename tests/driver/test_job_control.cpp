// Job control against the simulated scanner: a job as the SANE layer runs
// it, from the lock to the unlock, with the page file it leaves behind.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/scan/velkor_drv.h"
#include "sim/sim_fixture.h"

namespace
{

std::string scratch_path(const char *name)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/drv-" + std::to_string(getpid()) + "-" +
           name;
}

Bytes file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(JobControl, FlatbedPageIntoTheFile)
{
    SimulatedScanner sim;
    const std::string page = scratch_path("flatbed.jpg");
    ASSERT_EQ(Drv_open(sim.record), SCAN_STATUS_GOOD);
    ASSERT_EQ(Drv_start(page_params(ScanSource_Flatbed, TrueColor, 150, 200, 150)),
              SCAN_STATUS_GOOD);
    bool canceled = false;
    const SCAN_RESULT r = Drv_scan2File(page.c_str(), &canceled);
    EXPECT_EQ(r.scan_status, SCAN_STATUS_GOOD);
    EXPECT_EQ(r.adf_status, STATUS_ADF_PAPER_EMPTY);
    EXPECT_EQ(Drv_close(), SCAN_STATUS_GOOD);
    EXPECT_EQ(file_bytes(page), sim.model.last_page());
    EXPECT_EQ(dump(sim.model.received()),
              dump(concat({kLock, scan_info_command(sim.model.last_scan_info()), kUnlock})));
    unlink(page.c_str());
}

} // namespace
