/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// sane_tamrik_control_option driven by any sequence of calls on a handle
// opened on a device record (no device I/O):
//
//   byte 0     the device and the client: bit 0 the device has a feeder,
//              bit 1 its flatbed's reference corner is at the right rear,
//              bit 2 the client is of the simple-scan kind
//   then       calls of four bytes and a value each: option, action, flags,
//              value length, then that many value bytes
//
// The option byte names one of the options, or (from 0xF0 up) a number
// outside them; the action byte gets, sets or sets automatically, or (3 and
// 7 modulo 8) passes itself as an action no front end should send; flag bit
// 0 leaves out the info word, bit 1 the value, bit 2 passes a record that is
// no open handle. Every value buffer is exactly as large as the option's
// descriptor says, as the SANE standard has front ends make them; a string
// that is set fills it from the value bytes and then with 'A', so that it
// need not be terminated.
//
// After every call the whole option table must still hold what a front end
// relies on: a descriptor for each option, string values that end within
// their size, and list entries that fit that size.
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <climits>
#include <string>
#include <vector>

#include "sane_api/client.h"
#include "sane_api/entry.h"
#include "sane_api/options.h"

// control_option_call.c: the call as a C front end makes it, with any int as
// the action.
extern "C" SANE_Status control_option_from_c(SANE_Handle handle, SANE_Int option, int action,
                                             void *value, SANE_Int *info);

namespace
{

constexpr SANE_Int kOutsideOptions[16] = {-1,   NUM_OPTIONS, NUM_OPTIONS + 1, 64,      255, 256,
                                          1000, 65536,       INT_MAX,         INT_MIN, -2,  -12,
                                          -255, 0x7F00,      -65536,          100};

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_control_option: %s\n", what);
        abort();
    }
}

// sane_tamrik_init empties the debug-log trigger /tmp/velkor_sane when the
// file exists and writes its trace there: on a shared machine that file may
// be someone's log. The run takes a /tmp of its own first (a mount namespace
// with a tmpfs there), which needs root; without, it runs only while the
// trigger is absent. Keep corpus and artifact folders outside /tmp.
bool private_tmp()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

class Input
{
  public:
    Input(const uint8_t *data, size_t size) : data_(data), left_(size) {}
    bool empty() const
    {
        return left_ == 0;
    }
    uint8_t byte()
    {
        if (left_ == 0)
            return 0;
        --left_;
        return *data_++;
    }
    // Up to n bytes, fewer at the end of the input.
    const uint8_t *take(size_t n, size_t *got)
    {
        *got = n < left_ ? n : left_;
        const uint8_t *p = data_;
        data_ += *got;
        left_ -= *got;
        return p;
    }

  private:
    const uint8_t *data_;
    size_t left_;
};

size_t value_size(SANE_Handle h, SANE_Int option)
{
    const SANE_Option_Descriptor *d = sane_tamrik_get_option_descriptor(h, option);
    return d != nullptr && d->size > 0 ? static_cast<size_t>(d->size) : sizeof(SANE_Word);
}

// What a front end relies on after any call.
void check_table(SANE_Handle h)
{
    for (SANE_Int option = 0; option < NUM_OPTIONS; ++option) {
        const SANE_Option_Descriptor *d = sane_tamrik_get_option_descriptor(h, option);
        check(d != nullptr, "an option without a descriptor");
        check(d->size > 0, "an option of no size");
        const size_t size = static_cast<size_t>(d->size);
        std::vector<char> value(size, 'Z');
        check(sane_tamrik_control_option(h, option, SANE_ACTION_GET_VALUE, value.data(), nullptr) ==
                  SANE_STATUS_GOOD,
              "an option that cannot be read");
        if (d->type == SANE_TYPE_STRING)
            check(strnlen(value.data(), size) < size, "a string value not ended within its size");
        else
            check(size == sizeof(SANE_Word), "a word option of another size");
        if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
            check(d->constraint.string_list != nullptr, "a string list constraint without list");
            size_t n = 0;
            for (; d->constraint.string_list[n] != nullptr; ++n) {
                check(n < 16, "a string list without end");
                check(strlen(d->constraint.string_list[n]) < size,
                      "a list entry longer than the option's size");
            }
        } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
            check(d->constraint.word_list != nullptr && d->constraint.word_list[0] >= 1,
                  "an empty word list");
        } else if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
            check(d->constraint.range != nullptr, "a range constraint without range");
        }
    }
    check(sane_tamrik_get_option_descriptor(h, -1) == nullptr &&
              sane_tamrik_get_option_descriptor(h, NUM_OPTIONS) == nullptr,
          "a descriptor outside the table");
}

void one_call(SANE_Handle h, Input &in)
{
    const uint8_t option_byte = in.byte();
    const uint8_t action_byte = in.byte();
    const uint8_t flags = in.byte();
    const uint8_t length = in.byte();
    const SANE_Int option =
        option_byte < 0xF0 ? option_byte % NUM_OPTIONS : kOutsideOptions[option_byte & 15];
    const int action = (action_byte & 3) == 3 ? action_byte : action_byte & 3;

    const size_t size = value_size(h, option);
    std::vector<char> value(size, 'A');
    size_t got = 0;
    const uint8_t *bytes = in.take(length, &got);
    memcpy(value.data(), bytes, got < size ? got : size);

    velkor_scanner_t foreign;
    memset(&foreign, 0, sizeof foreign);
    SANE_Handle target = (flags & 4) != 0 ? static_cast<SANE_Handle>(&foreign) : h;
    SANE_Int info = 0x5A5A;
    const SANE_Status status =
        control_option_from_c(target, option, action, (flags & 2) != 0 ? nullptr : value.data(),
                              (flags & 1) != 0 ? nullptr : &info);

    const bool valid = target == h && option >= 0 && option < NUM_OPTIONS;
    if (!valid)
        check(status == SANE_STATUS_INVAL, "a call on no handle or option accepted");
    if ((flags & 1) == 0)
        check((info & ~(SANE_INFO_INEXACT | SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS)) ==
                  0,
              "info bits outside the standard's");
    if (valid && status == SANE_STATUS_GOOD && action == SANE_ACTION_GET_VALUE &&
        (flags & 2) == 0) {
        const SANE_Option_Descriptor *d = sane_tamrik_get_option_descriptor(h, option);
        if (d->type == SANE_TYPE_STRING)
            check(strnlen(value.data(), size) < size, "a string read past its size");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    if (!private_tmp()) {
        struct stat st;
        if (lstat(TAMRIK_DEBUG_TRIGGER, &st) == 0) {
            fprintf(stderr,
                    "fuzz_control_option: %s exists and initialising the backend would empty it; "
                    "run as root (for a /tmp of its own) or remove it\n",
                    TAMRIK_DEBUG_TRIGGER);
            exit(1);
        }
    }
    check(sane_tamrik_init(nullptr, nullptr) == SANE_STATUS_GOOD, "sane_tamrik_init failed");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Input in(data, size);
    const uint8_t setup = in.byte();

    VELKOR_Scanner device;
    memset(&device, 0, sizeof device);
    strcpy(device.brandName, "Tamrik");
    strcpy(device.modelName, "TM-4010f");
    strcpy(device.deviceURI, "socket://127.0.0.1");
    strcpy(device.ipaddress, "127.0.0.1");
    device.type_io = IOTYPE_NET;
    device.port = 53010;
    device.isSupportADF = (setup & 1) != 0;
    device.isRightRearBP = (setup & 2) != 0;
    // The client plays simple-scan, or is itself as initialisation found it.
    static const std::string program = gApplicationName;
    tamrik::RecogniseClientName((setup & 4) != 0 ? "simple-scan" : program.c_str());

    SANE_Handle h = nullptr;
    check(tamrik::OpenHandle(device, &h) == SANE_STATUS_GOOD && h != nullptr,
          "no handle on a device record");
    check_table(h);
    while (!in.empty()) {
        one_call(h, in);
        check_table(h);
    }
    sane_tamrik_close(h);
    return 0;
}
