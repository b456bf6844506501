/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
// The option table of a handle and what setting an option does, as a front
// end sees them through sane_tamrik_get_option_descriptor and
// sane_tamrik_control_option. Handles are opened on device records made
// here, so that every combination of feeder and reference corner is at hand.
#include <gtest/gtest.h>

#include <libintl.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <sane/saneopts.h>

#include "capture.h"
#include "common/debugtool.h"
#include "sane_api/client.h"
#include "sane_api/entry.h"
#include "sane_api/options.h"
#include "sane_api/page_geometry.h"
#include "sane_api/scan.h"
#include "tests/sane_api/sane_test_env.h"

namespace
{

// A device as the catalogue describes it: with or without feeder, with the
// flatbed's reference corner at the front left or at the right rear.
VELKOR_Scanner device(bool feeder, bool right_rear)
{
    // Value-initialised, so each field not set below is zero or an empty string, and a handle
    // opened on the record starts from the same state in every case.
    VELKOR_Scanner d = {};
    strcpy(d.brandName, "Tamrik");
    strcpy(d.modelName, feeder ? "TM-4010f" : "TM-2100");
    strcpy(d.deviceURI, "socket://10.77.70.1");
    strcpy(d.ipaddress, "10.77.70.1");
    d.type_io = IOTYPE_NET;
    d.port = 53010;
    // These two flags are what the cases turn on. isSupportADF decides whether the source option
    // is active and lists the feeder, isRightRearBP where a paper size lies on the flatbed and
    // from which edge the device's left offset is counted.
    d.isSupportADF = feeder;
    d.isRightRearBP = right_rear;
    return d;
}
// The four combinations of the two flags, shared by the cases. They are const, so what a case
// changes is in its own handle and never reaches the next case.
const VELKOR_Scanner kFeeder = device(true, false);
const VELKOR_Scanner kFeederRightRear = device(true, true);
const VELKOR_Scanner kFlatbed = device(false, false);
const VELKOR_Scanner kFlatbedRightRear = device(false, true);

// The names are the untranslated texts. They match what the backend shows only while the process
// runs without a translation, which is why EnglishNamesInEveryLanguage puts the locale and
// LANGUAGE back at its end.
const char kFeederName[] = "Automatic Document Feeder";
const char kA4[] = "A4 (210 x 297 mm)";
const char kFullSize[] = "Full Size";
const std::string kAllPapers = "Full Size|A4 (210 x 297 mm)|Letter (8.5 x 11 in)|"
                               "A5 (148 x 210 mm)|B5 (182 x 257 mm)|4x6 in|Custom";
// The flatbed's list without "4x6 in". Choosing that entry on the feeder is refused, and switching
// to the feeder while it is chosen gives A4 instead.
const std::string kFeederPapers = "Full Size|A4 (210 x 297 mm)|Letter (8.5 x 11 in)|"
                                  "A5 (148 x 210 mm)|B5 (182 x 257 mm)|Custom";
const std::string kFlatbedDpi = "75 100 150 200 300 400 600 1200";
// The flatbed's list without 1200, so a handle set to 1200 dpi comes down to 600 when the feeder
// becomes its source.
const std::string kFeederDpi = "75 100 150 200 300 400 600";

// The right edge of the bed.
const SANE_Word kBedEdge = SANE_FIX(215.9);
// What a front end may set and read.
const SANE_Int kSelectable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;

const char *desc_name(int option)
{
    static const char *const names[NUM_OPTIONS] = {"number of options",
                                                   "source",
                                                   "mode",
                                                   "resolution",
                                                   "preview",
                                                   "skip-blank-pages",
                                                   "Page Size",
                                                   "page-width",
                                                   "page-height",
                                                   "tl-x",
                                                   "tl-y",
                                                   "br-x",
                                                   "br-y"};
    return option >= 0 && option < NUM_OPTIONS ? names[option] : "no option";
}

// What a descriptor's constraint holds, as text.
std::string constraint_text(const SANE_Option_Descriptor &d)
{
    // The result is compared with literals such as "Flatbed|Automatic Document Feeder", "75 100
    // 150" or "0..14155776/6553". Text compares what a list holds and not its address, so a list
    // changed in place shows up as well. An option without a constraint gives an empty string.
    std::ostringstream out;
    switch (d.constraint_type) {
    case SANE_CONSTRAINT_STRING_LIST:
        // A string list has no count: it ends at a null pointer. The separator goes before each
        // entry but the first, so a list of one entry reads plainly "Flatbed".
        for (const SANE_String_Const *s = d.constraint.string_list; *s != nullptr; ++s)
            out << (s == d.constraint.string_list ? "" : "|") << *s;
        break;
    case SANE_CONSTRAINT_WORD_LIST:
        // A SANE word list holds its count in element 0 and the values from element 1 on, hence
        // the loop from 1 up to and including the count. The flatbed's list has 8 there and its
        // values at 1 to 8.
        for (SANE_Word i = 1; i <= d.constraint.word_list[0]; ++i)
            out << (i == 1 ? "" : " ") << d.constraint.word_list[i];
        break;
    case SANE_CONSTRAINT_RANGE:
        // The ends and the step are printed as raw fixed-point words, 65536 to the millimetre: 216
        // mm appears as 14155776.
        out << d.constraint.range->min << ".." << d.constraint.range->max << "/"
            << d.constraint.range->quant;
        break;
    default:
        break;
    }
    return out.str();
}

// Fixture for cases that work on handles without looking for a device. Each case gets an
// initialised backend and an empty log of its own. Handles a case leaves open are closed by the
// sane_tamrik_exit in TearDown, so a case need close only those whose closing it looks at or which
// it opens in a loop.
class Options : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NAMESPACES();
        ASSERT_EQ(sane_tamrik_init(nullptr, nullptr), SANE_STATUS_GOOD);
        // The log is attached after sane_tamrik_init, so it holds nothing of the initialisation.
        // TraceOfOpeningAndSwitching relies on this: the first message it expects is the one of
        // opening a handle.
        log_ = tmpfile();
        px_dbg_start(nullptr, nullptr, log_);
    }
    void TearDown() override
    {
        // Exit comes first because closing the handles left open still writes messages, and the
        // stream they go to must not be closed yet.
        sane_tamrik_exit();
        // A null argument to px_dbg_start leaves a sink as it is: the next
        // case's sane_tamrik_init would write to the closed file.
        g_info_file = nullptr;
        // tmpfile() may have failed, or SetUp may have ended before it got there; fclose must not
        // be given a null stream.
        if (log_ != nullptr)
            fclose(log_);
    }

    SANE_Handle open(const VELKOR_Scanner &d)
    {
        // Stays null when opening fails. The failure is recorded but does not stop the case,
        // because EXPECT_EQ lets a function that returns a value go on.
        SANE_Handle h = nullptr;
        EXPECT_EQ(tamrik::OpenHandle(d, &h), SANE_STATUS_GOOD);
        return h;
    }
    static const SANE_Option_Descriptor &desc(SANE_Handle h, int option)
    {
        // Hands out a reference into the handle's own table, so a caller that keeps it sees later
        // changes of the option and must not use it once the handle is closed.
        const SANE_Option_Descriptor *d = sane_tamrik_get_option_descriptor(h, option);
        EXPECT_NE(d, nullptr);
        // An all-zero stand-by descriptor for an option that has none: the failure above is
        // recorded and the caller reads zeros instead of going through a null pointer.
        static const SANE_Option_Descriptor none = {};
        return d != nullptr ? *d : none;
    }
    static SANE_Word word(SANE_Handle h, int option)
    {
        // Filled with a pattern no case expects, so a call that answers SANE_STATUS_GOOD without
        // writing the value fails the comparison instead of passing by chance as 0.
        SANE_Word w = 0x5a5a5a5a;
        EXPECT_EQ(sane_tamrik_control_option(h, option, SANE_ACTION_GET_VALUE, &w, nullptr),
                  SANE_STATUS_GOOD);
        return w;
    }
    // Read into a buffer of exactly the option's size, as the standard says.
    static std::string text(SANE_Handle h, int option)
    {
        // The filler makes missing termination visible. For the mode option, 14 bytes long,
        // "Color" must come back as five characters and a null; without the null the result would
        // carry a tail of X.
        std::vector<char> buf(static_cast<size_t>(desc(h, option).size), 'X');
        EXPECT_EQ(sane_tamrik_control_option(h, option, SANE_ACTION_GET_VALUE, buf.data(), nullptr),
                  SANE_STATUS_GOOD);
        // strnlen stops at the buffer's end, so a value that was not terminated gives a wrong text
        // and not a read beyond the vector.
        return std::string(buf.data(), strnlen(buf.data(), buf.size()));
    }
    static SANE_Int set(SANE_Handle h, int option, SANE_Word w)
    {
        // Begins at -1, which is no combination of info bits the cases expect. A caller that
        // compares the result with 0 therefore also checks that the backend wrote the info word.
        SANE_Int info = -1;
        // The word is a local copy, so a value the backend rounded and wrote back is lost here.
        // Cases that look at the caller's buffer, as TheRulesOfEachAction does, make the call
        // themselves.
        EXPECT_EQ(sane_tamrik_control_option(h, option, SANE_ACTION_SET_VALUE, &w, &info),
                  SANE_STATUS_GOOD);
        return info;
    }
    // A string handed over in a buffer of the option's size, as the standard
    // has front ends make it (the backend writes a value it rounded back).
    static SANE_Int set(SANE_Handle h, int option, const std::string &s)
    {
        std::vector<char> buf(s.begin(), s.end());
        // Takes the larger of the text with its terminator and the option's size; the bytes added
        // by resize are zero and end the string. "Flatbed" needs 8 bytes, but the source option of
        // a device with feeder has 26, so 26 are allocated. A text longer than the option, such as
        // a paper name with a tail, keeps its full length.
        buf.resize(std::max<size_t>(s.size() + 1, static_cast<size_t>(desc(h, option).size)));
        SANE_Int info = -1;
        EXPECT_EQ(sane_tamrik_control_option(h, option, SANE_ACTION_SET_VALUE, buf.data(), &info),
                  SANE_STATUS_GOOD);
        return info;
    }
    static velkor_scanner_t &record(SANE_Handle h)
    {
        // A SANE handle is the address of the backend's own record, which lets the cases check the
        // fields a scan starts from and not only the option values. The reference is valid until
        // the handle is closed.
        return *static_cast<velkor_scanner_t *>(h);
    }
    // The messages of the log since the last call, one per line.
    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        std::istringstream lines(stream_text(log_));
        std::string line;
        // The whole log is read again at each call and the lines already returned are passed over
        // by their index i.
        for (size_t i = 0; std::getline(lines, line); ++i) {
            // A log line has a prefix with file, line number and process id that ends in "] : ".
            // Cutting there, four characters on, turns "INFO: File[ ... ], at Line[ ... ], Pid[ 12
            // ] : init_options" into "init_options" and leaves the comparisons free of line
            // numbers and process ids.
            const size_t at = line.find("] : ");
            if (i >= seen_ && at != std::string::npos)
                out.push_back(line.substr(at + 4));
        }
        // Advances by the number of messages and is compared with a line index, so it relies on
        // each line of the log being one message with the prefix.
        seen_ += out.size();
        return out;
    }

    // Owned by the fixture: made in SetUp, closed in TearDown.
    FILE *log_ = nullptr;
    // How many messages earlier calls of messages() have returned; zero for each case, as gtest
    // makes a new fixture object for every one.
    size_t seen_ = 0;
};

TEST_F(Options, TableOfANewHandle)
{
    // One row per option, in the order of the option numbers. A string option's size is its
    // longest entry with the terminator: 25 + 1 for "Automatic Document Feeder", 13 + 1 for "Black
    // & White", 20 + 1 for "Letter (8.5 x 11 in)". In cap, 4 is SANE_CAP_SOFT_DETECT alone, a
    // value that can only be read, and 5 adds SANE_CAP_SOFT_SELECT.
    const struct {
        const char *name, *title, *desc;
        SANE_Value_Type type;
        SANE_Unit unit;
        SANE_Int size, cap;
        SANE_Constraint_Type constraint;
        std::string values, initial;
    } rows[] = {
        {"", "Number of options",
         "Read-only option that specifies how many options a specific devices supports.",
         SANE_TYPE_INT, SANE_UNIT_NONE, 4, 4, SANE_CONSTRAINT_NONE, "", "13"},
        {"source", "Scan source", "Selects the scan source (such as a document-feeder).",
         SANE_TYPE_STRING, SANE_UNIT_NONE, 26, 5, SANE_CONSTRAINT_STRING_LIST,
         "Flatbed|Automatic Document Feeder", "Flatbed"},
        {"mode", "Scan mode", "Selects the scan mode (e.g., lineart, monochrome, or color).",
         SANE_TYPE_STRING, SANE_UNIT_NONE, 14, 5, SANE_CONSTRAINT_STRING_LIST,
         "Color|Gray|Black & White", "Color"},
        {"resolution", "Scan resolution", "Sets the resolution of the scanned image.",
         SANE_TYPE_INT, SANE_UNIT_DPI, 4, 5, SANE_CONSTRAINT_WORD_LIST, kFlatbedDpi, "300"},
        {"preview", "Preview", "Request a preview-quality scan.", SANE_TYPE_BOOL, SANE_UNIT_NONE, 4,
         5, SANE_CONSTRAINT_NONE, "", "0"},
        {"Page Size", "Page Size",
         "Sets the scan area to a paper size, placed where the sheet lies.", SANE_TYPE_STRING,
         SANE_UNIT_NONE, 21, 5, SANE_CONSTRAINT_STRING_LIST, kAllPapers, kFullSize},
        {"page-width", "Page width",
         "Specifies the width of the media.  Required for automatic centering of sheet-fed "
         "scans.",
         SANE_TYPE_FIXED, SANE_UNIT_MM, 4, 5, SANE_CONSTRAINT_RANGE, "0..14155776/6553",
         "14155776"},
        {"page-height", "Page height", "Specifies the height of the media.", SANE_TYPE_FIXED,
         SANE_UNIT_MM, 4, 5, SANE_CONSTRAINT_RANGE, "0..19464192/6553", "19464192"},
        {"tl-x", "Top-left x", "Top-left x position of scan area.", SANE_TYPE_FIXED, SANE_UNIT_MM,
         4, 5, SANE_CONSTRAINT_RANGE, "0..13434880/6553", "0"},
        {"tl-y", "Top-left y", "Top-left y position of scan area.", SANE_TYPE_FIXED, SANE_UNIT_MM,
         4, 5, SANE_CONSTRAINT_RANGE, "0..18743296/6553", "0"},
        {"br-x", "Bottom-right x", "Bottom-right x position of scan area.", SANE_TYPE_FIXED,
         SANE_UNIT_MM, 4, 5, SANE_CONSTRAINT_RANGE, "0..14155776/6553", "14155776"},
        {"br-y", "Bottom-right y", "Bottom-right y position of scan area.", SANE_TYPE_FIXED,
         SANE_UNIT_MM, 4, 5, SANE_CONSTRAINT_RANGE, "0..19464192/6553", "19464192"},
        {"skip-blank-pages", "Skip blank pages",
         "Leaves out the feeder's blank sheets. The lines of each sheet then come once it is "
         "scanned whole.",
         SANE_TYPE_BOOL, SANE_UNIT_NONE, 4, 5 | SANE_CAP_INACTIVE, SANE_CONSTRAINT_NONE, "", "0"},
    };
    // Stops the case before the loop below, which indexes rows up to NUM_OPTIONS and would run
    // past the array if an option were added without a row.
    ASSERT_EQ(std::size(rows), static_cast<size_t>(NUM_OPTIONS));
    SANE_Handle h = open(kFeeder);
    // Fixed-point rows are in raw words: 216 mm is 216 * 65536 = 14155776, and the step 6553 is a
    // tenth of a millimetre, 6553.6, cut to a whole number. The top-left corner's ranges end at
    // 205 mm (13434880) and 286 mm (18743296), 11 mm before those of the bottom-right corner.
    for (int i = 0; i < NUM_OPTIONS; ++i) {
        const auto &row = rows[i];
        SCOPED_TRACE("option " + std::to_string(i));
        const SANE_Option_Descriptor &d = desc(h, i);
        EXPECT_STREQ(d.name, row.name);
        EXPECT_STREQ(d.title, row.title);
        EXPECT_STREQ(d.desc, row.desc);
        EXPECT_EQ(d.type, row.type);
        EXPECT_EQ(d.unit, row.unit);
        EXPECT_EQ(d.size, row.size);
        EXPECT_EQ(d.cap, row.cap);
        EXPECT_EQ(d.constraint_type, row.constraint);
        EXPECT_EQ(constraint_text(d), row.values);
        // The type decides how the value is read: strings through text(), everything else as one
        // word, so that a boolean shows as "0" and a length as its raw fixed-point number.
        EXPECT_EQ(d.type == SANE_TYPE_STRING ? text(h, i) : std::to_string(word(h, i)),
                  row.initial);
    }
    // The record must agree with the values just read, since the options and the fields they drive
    // are kept side by side.
    const velkor_scanner_t &r = record(h);
    EXPECT_EQ(r.user_params.ScanSource, ScanSource_Flatbed);
    EXPECT_EQ(r.user_params.ScanColor, TrueColor);
    EXPECT_EQ(r.user_params.xResolution, 300u);
    EXPECT_EQ(r.user_params.yResolution, 300u);
    EXPECT_EQ(r.pageSize, ScanSize_FullSize);
    // The handle holds the whole area from the start, but no client has placed it. The flag is set
    // once a paper size, a corner or a page length is chosen.
    EXPECT_FALSE(r.hasXYPositionFromApp);
    EXPECT_EQ(strcmp(r.device.deviceURI, kFeeder.deviceURI), 0);

    // The two indexes just outside the table, one on each side, get null and no descriptor.
    EXPECT_EQ(sane_tamrik_get_option_descriptor(h, -1), nullptr);
    EXPECT_EQ(sane_tamrik_get_option_descriptor(h, NUM_OPTIONS), nullptr);
}

TEST_F(Options, WithoutFeederTheSourceIsInactiveAndFlatbedOnly)
{
    SANE_Handle h = open(kFlatbed);
    // Inactive but still there: option numbers are the same for every device, and the value can
    // still be read, as the check of "Flatbed" below shows.
    EXPECT_EQ(desc(h, OPT_SOURCE).cap, kSelectable | SANE_CAP_INACTIVE);
    EXPECT_EQ(constraint_text(desc(h, OPT_SOURCE)), "Flatbed");
    // The size follows the handle's own list: with "Flatbed" as the only entry it is 7 characters
    // and the terminator, where a device with feeder has 26.
    EXPECT_EQ(desc(h, OPT_SOURCE).size, 8);
    EXPECT_EQ(text(h, OPT_SOURCE), "Flatbed");
    // A writable array and not a literal, because a set may write the value it took back into the
    // caller's buffer.
    char feeder[32] = "Automatic Document Feeder";
    EXPECT_EQ(sane_tamrik_control_option(h, OPT_SOURCE, SANE_ACTION_SET_VALUE, feeder, nullptr),
              SANE_STATUS_INVAL);
    // A refused set must leave the field that a scan reads as it was, and not only answer with an
    // error.
    EXPECT_EQ(record(h).user_params.ScanSource, ScanSource_Flatbed);
}

// Blank sheets are left out on the feeder alone: the option is active while
// the feeder is the source and keeps its value across a switch; a device
// without feeder never offers it.
TEST_F(Options, SkipBlankPagesBelongsToTheFeeder)
{
    // An inactive option keeps its select and detect bits; SANE_CAP_INACTIVE is added to them and
    // taken away again with the source.
    const SANE_Int inactive = kSelectable | SANE_CAP_INACTIVE;
    SANE_Handle flatbed = open(kFlatbed);
    EXPECT_EQ(desc(flatbed, OPT_SKIP_BLANK).cap, inactive);
    sane_tamrik_close(flatbed);

    SANE_Handle h = open(kFeeder);
    EXPECT_EQ(desc(h, OPT_SKIP_BLANK).cap, inactive);
    set(h, OPT_SOURCE, kFeederName);
    EXPECT_EQ(desc(h, OPT_SKIP_BLANK).cap, kSelectable);
    EXPECT_EQ(set(h, OPT_SKIP_BLANK, SANE_TRUE), 0) << "nothing else changes";
    // The switch changes which options are active, so the front end must be told to read the
    // descriptors again; without the bit it would go on offering the option on the flatbed.
    EXPECT_NE(set(h, OPT_SOURCE, "Flatbed") & SANE_INFO_RELOAD_OPTIONS, 0);
    EXPECT_EQ(desc(h, OPT_SKIP_BLANK).cap, inactive);
    // Reading an inactive option is allowed, whereas setting one is refused. This shows that the
    // value is kept while the option is switched off, and not put back by the later switch to the
    // feeder.
    EXPECT_EQ(word(h, OPT_SKIP_BLANK), SANE_TRUE);
    set(h, OPT_SOURCE, kFeederName);
    EXPECT_EQ(desc(h, OPT_SKIP_BLANK).cap, kSelectable);
    EXPECT_EQ(word(h, OPT_SKIP_BLANK), SANE_TRUE);
    sane_tamrik_close(h);
}

// Every program is offered the same resolutions, simple-scan style clients
// too.
TEST_F(Options, EveryProgramGetsTheSameResolutions)
{
    // Copied into a string before the loop, since each RecogniseClientName replaces the name; the
    // copy is put back at the end so that later cases in the same process see the client they
    // started with.
    const std::string program = gApplicationName;
    for (const char *client : {"scanimage", "simple-scan", "wps", "xsane"}) {
        SCOPED_TRACE(client);
        // Called before the handle is opened, so that a list made to suit the client at opening
        // would show up here.
        tamrik::RecogniseClientName(client);
        SANE_Handle h = open(kFeeder);
        EXPECT_EQ(constraint_text(desc(h, OPT_RESOLUTION)), kFlatbedDpi);
        set(h, OPT_SOURCE, kFeederName);
        EXPECT_EQ(constraint_text(desc(h, OPT_RESOLUTION)), kFeederDpi);
        sane_tamrik_close(h);
    }
    tamrik::RecogniseClientName(program.c_str());
}

// A value to set or to find: a word or a text.
struct Val {
    // Says which of the other two members counts: s when true, w when false. The unused one is
    // left 0 or empty.
    bool is_text;
    SANE_Word w;
    std::string s;
};
Val W(SANE_Word w)
{
    return {false, w, {}};
}
Val T(const std::string &s)
{
    return {true, 0, s};
}
Val MM(double v)
{
    // Lengths go in as SANE_Fixed, 65536 to the millimetre: 210 mm becomes 13762560, and 215.9 mm
    // becomes 14149222 because SANE_FIX cuts off the fraction.
    return W(SANE_FIX(v));
}

struct Step {
    // Used in two roles: as an action for play(), and in ControlCase::want as the value an option
    // must have afterwards.
    int option;
    Val value;
};

// Sets the options in the order of the steps, as a front end would.
void play(SANE_Handle h, const std::vector<Step> &steps)
{
    // Order matters, since one option moves others: a paper size followed by tl-x is a custom
    // area, the other way round it is the paper size. A step that is refused is a failure here;
    // refusals have their rows in TheRulesOfEachAction.
    for (const Step &step : steps) {
        // Large enough for the backend to write back a full name where a short one was given, as
        // "auto" becomes "Automatic Document Feeder". The copy below does not check the length, so
        // a text in a step must stay under 256 bytes with its terminator.
        std::vector<char> buf(256, '\0');
        if (step.value.is_text)
            memcpy(buf.data(), step.value.s.c_str(), step.value.s.size() + 1);
        else
            memcpy(buf.data(), &step.value.w, sizeof step.value.w);
        EXPECT_EQ(
            sane_tamrik_control_option(h, step.option, SANE_ACTION_SET_VALUE, buf.data(), nullptr),
            SANE_STATUS_GOOD)
            << "option " << step.option;
    }
}

// Rows are filled by position, so members may be added only at the end or all rows have to follow.
// A row may stop early: what it leaves out keeps a default that means "not looked at". Zero is not
// such a default: source 0 is checked and means the flatbed.
struct ControlCase {
    const char *what;
    VELKOR_Scanner device;
    std::vector<Step> steps;
    std::vector<Step> want; // option values afterwards
    // Fields of the handle afterwards (-1: not looked at).
    int source = -1, color = -1, page_size = -1, has_xy = -1, xres = -1, yres = -1;
    // The tables afterwards (empty, -1: not looked at).
    std::string resolutions = {}, papers = {};
    // Compared with the whole capability word, so a row gives either kSelectable or the same with
    // SANE_CAP_INACTIVE.
    int preview_cap = -1;
};

// The rule behind the rows: corners, page width and height and paper size describe one area, and
// setting any of them brings the rest in line. Page width is the distance between the x corners
// and page height that between the y corners, whichever is the larger.
TEST_F(Options, SettingOneOptionMovesTheOthers)
{
    // Preview is offered on the flatbed only, so the rows that end on the feeder expect this value
    // for its capability.
    const SANE_Int inactive = kSelectable | SANE_CAP_INACTIVE;
    // Some rows worked out. A4 and then tl-x 10 mm keeps br-x at 210, so the width becomes 200 and
    // the paper size Custom. With tl-x 100, a width of 200 would put br-x at 300; it stops at 216
    // and the width reads 116. With br-y 100 and tl-y 150 the height is 50. On the right-rear bed
    // A5 ends at 215.9 mm and so starts at 215.9 - 148 = 67.9 mm.
    const ControlCase cases[] = {
        {"a fresh handle",
         kFeeder,
         {},
         {{OPT_NUM_OPTS, W(13)},
          {OPT_SOURCE, T("Flatbed")},
          {OPT_MODE, T("Color")},
          {OPT_RESOLUTION, W(300)},
          {OPT_PAPERSIZE, T(kFullSize)},
          {OPT_TL_X, W(0)},
          {OPT_TL_Y, W(0)},
          {OPT_BR_X, MM(216)},
          {OPT_BR_Y, MM(297)},
          {OPT_WIDTH, MM(216)},
          {OPT_HEIGHT, MM(297)}},
         0,
         TrueColor,
         ScanSize_FullSize,
         0,
         300,
         300,
         kFlatbedDpi,
         kAllPapers,
         kSelectable},
        {"the feeder at 1200 dpi: 600 dpi, no 4x6 in, no preview, the area stays",
         kFeeder,
         {{OPT_RESOLUTION, W(1200)}, {OPT_SOURCE, T(kFeederName)}},
         {{OPT_RESOLUTION, W(600)},
          {OPT_TL_X, W(0)},
          {OPT_BR_X, MM(216)},
          {OPT_WIDTH, MM(216)},
          {OPT_PAPERSIZE, T(kFullSize)}},
         1,
         -1,
         -1,
         -1,
         600,
         600,
         kFeederDpi,
         kFeederPapers,
         inactive},
        {"the feeder turns 4x6 in into A4 at the origin",
         kFeeder,
         {{OPT_PAPERSIZE, T("4x6 in")}, {OPT_SOURCE, T(kFeederName)}},
         {{OPT_PAPERSIZE, T(kA4)},
          {OPT_TL_X, W(0)},
          {OPT_TL_Y, W(0)},
          {OPT_BR_X, MM(210)},
          {OPT_BR_Y, MM(297)},
          {OPT_WIDTH, MM(210)},
          {OPT_HEIGHT, MM(297)}},
         1,
         -1,
         ScanSize_A4},
        {"the feeder keeps A4 where it was",
         kFeeder,
         {{OPT_PAPERSIZE, T(kA4)}, {OPT_SOURCE, T(kFeederName)}},
         {{OPT_PAPERSIZE, T(kA4)}, {OPT_TL_X, W(0)}, {OPT_BR_X, MM(210)}},
         1,
         -1,
         ScanSize_A4,
         1},
        {"a paper size chosen on the feeder lies at the origin",
         kFeeder,
         {{OPT_SOURCE, T(kFeederName)}, {OPT_PAPERSIZE, T("A5 (148 x 210 mm)")}},
         {{OPT_TL_X, W(0)}, {OPT_BR_X, MM(148)}, {OPT_TL_Y, W(0)}, {OPT_BR_Y, MM(210)}},
         1,
         -1,
         ScanSize_A5},
        {"back on the flatbed the area is where it was",
         kFeeder,
         {{OPT_SOURCE, T(kFeederName)}, {OPT_SOURCE, T("Flatbed")}},
         {{OPT_TL_X, W(0)}, {OPT_BR_X, MM(216)}},
         0,
         -1,
         -1,
         -1,
         -1,
         -1,
         kFlatbedDpi,
         kAllPapers,
         kSelectable},
        {"the width a client chose stays through any number of switches",
         kFeeder,
         {{OPT_BR_X, MM(210)},
          {OPT_SOURCE, T(kFeederName)},
          {OPT_BR_X, MM(210)},
          {OPT_SOURCE, T("Flatbed")},
          {OPT_SOURCE, T(kFeederName)},
          {OPT_BR_X, MM(210)}},
         {{OPT_TL_X, W(0)}, {OPT_BR_X, MM(210)}, {OPT_WIDTH, MM(210)}},
         1},
        {"simple-scan's feeder with Page Size Automatic: the corners stay in their ranges, the "
         "whole area",
         kFeeder,
         {{OPT_SOURCE, T(kFeederName)},
          {OPT_MODE, T("Color")},
          {OPT_RESOLUTION, W(300)},
          {OPT_BR_X, MM(216)},
          {OPT_BR_Y, MM(297)}},
         {{OPT_TL_X, W(0)},
          {OPT_TL_Y, W(0)},
          {OPT_BR_X, MM(216)},
          {OPT_BR_Y, MM(297)},
          {OPT_WIDTH, MM(216)},
          {OPT_PAPERSIZE, T(kFullSize)}},
         1},
        {"simple-scan's feeder with A4: the paper size stays A4",
         kFeeder,
         {{OPT_PAPERSIZE, T(kA4)},
          {OPT_SOURCE, T(kFeederName)},
          {OPT_BR_X, MM(210)},
          {OPT_BR_Y, MM(297)},
          {OPT_WIDTH, MM(210)},
          {OPT_HEIGHT, MM(297)}},
         {{OPT_TL_X, W(0)}, {OPT_BR_X, MM(210)}, {OPT_PAPERSIZE, T(kA4)}},
         1,
         -1,
         ScanSize_A4},
        {"br-x then tl-x: the area lies between them",
         kFeeder,
         {{OPT_BR_X, MM(150)}, {OPT_TL_X, MM(50)}},
         {{OPT_TL_X, MM(50)}, {OPT_BR_X, MM(150)}, {OPT_WIDTH, MM(100)}},
         0,
         -1,
         ScanSize_Custom,
         1},
        {"tl-x then br-x: the same area",
         kFeeder,
         {{OPT_TL_X, MM(50)}, {OPT_BR_X, MM(150)}},
         {{OPT_TL_X, MM(50)}, {OPT_BR_X, MM(150)}, {OPT_WIDTH, MM(100)}}},
        {"tl-y beyond br-y for a moment: the height is what lies between them",
         kFeeder,
         {{OPT_BR_Y, MM(100)}, {OPT_TL_Y, MM(150)}},
         {{OPT_HEIGHT, MM(50)}}},
        {"a paper name in lower case selects it and reads back as the list has it",
         kFeeder,
         {{OPT_PAPERSIZE, T("letter (8.5 x 11 in)")}},
         {{OPT_PAPERSIZE, T("Letter (8.5 x 11 in)")},
          {OPT_WIDTH, MM(215.9)},
          {OPT_HEIGHT, MM(279.4)},
          {OPT_TL_X, W(0)},
          {OPT_TL_Y, W(0)},
          {OPT_BR_X, MM(215.9)},
          {OPT_BR_Y, MM(279.4)}},
         -1,
         -1,
         ScanSize_Letter,
         1},
        {"a paper name followed by more words",
         kFeeder,
         {{OPT_PAPERSIZE, T("A4 (210 x 297 mm) portrait")}},
         {{OPT_PAPERSIZE, T(kA4)}, {OPT_WIDTH, MM(210)}, {OPT_BR_X, MM(210)}},
         -1,
         -1,
         ScanSize_A4},
        {"a leading part of a paper name",
         kFeeder,
         {{OPT_PAPERSIZE, T("b5")}},
         {{OPT_PAPERSIZE, T("B5 (182 x 257 mm)")}, {OPT_WIDTH, MM(182)}},
         -1,
         -1,
         ScanSize_B5},
        {"a paper size longer than the option is read up to its size",
         kFeeder,
         {{OPT_PAPERSIZE, T("B5 (182 x 257 mm) and a tail far beyond the option's size")}},
         {{OPT_PAPERSIZE, T("B5 (182 x 257 mm)")}, {OPT_WIDTH, MM(182)}},
         -1,
         -1,
         ScanSize_B5},
        {"Custom keeps the size in force",
         kFeeder,
         {{OPT_PAPERSIZE, T("A5 (148 x 210 mm)")}, {OPT_PAPERSIZE, T("Custom")}},
         {{OPT_WIDTH, MM(148)}, {OPT_BR_X, MM(148)}},
         -1,
         -1,
         ScanSize_Custom},
        {"br-x makes the area custom",
         kFeeder,
         {{OPT_TL_X, MM(10)}, {OPT_BR_X, MM(100)}},
         {{OPT_WIDTH, MM(90)}, {OPT_PAPERSIZE, T("Custom")}},
         -1,
         -1,
         ScanSize_Custom,
         1},
        {"br-y makes the area custom",
         kFeeder,
         {{OPT_TL_Y, MM(5)}, {OPT_BR_Y, MM(200)}},
         {{OPT_HEIGHT, MM(195)}, {OPT_PAPERSIZE, T("Custom")}},
         -1,
         -1,
         ScanSize_Custom,
         1},
        {"tl-x keeps br-x; the page width follows, the paper size is custom",
         kFeeder,
         {{OPT_PAPERSIZE, T(kA4)}, {OPT_TL_X, MM(10)}},
         {{OPT_TL_X, MM(10)},
          {OPT_BR_X, MM(210)},
          {OPT_WIDTH, MM(200)},
          {OPT_PAPERSIZE, T("Custom")}},
         -1,
         -1,
         ScanSize_Custom,
         1},
        {"the page size moves the bottom-right corner",
         kFeeder,
         {{OPT_TL_X, MM(10)}, {OPT_TL_Y, MM(5)}, {OPT_WIDTH, MM(100)}, {OPT_HEIGHT, MM(100)}},
         {{OPT_BR_X, MM(110)}, {OPT_BR_Y, MM(105)}, {OPT_WIDTH, MM(100)}}},
        {"a page width beyond the bed stops at its edge",
         kFeeder,
         {{OPT_TL_X, MM(100)}, {OPT_WIDTH, MM(200)}},
         {{OPT_BR_X, MM(216)}, {OPT_WIDTH, MM(116)}}},
        {"a leading part of the feeder name in any case switches to the feeder",
         kFeeder,
         {{OPT_SOURCE, T("auto")}},
         {{OPT_SOURCE, T(kFeederName)}, {OPT_RESOLUTION, W(300)}},
         1,
         -1,
         -1,
         -1,
         -1,
         -1,
         kFeederDpi,
         kFeederPapers,
         inactive},
        {"ADF switches to the feeder",
         kFeeder,
         {{OPT_SOURCE, T("ADF")}},
         {{OPT_SOURCE, T(kFeederName)}},
         1,
         -1,
         -1,
         -1,
         -1,
         -1,
         kFeederDpi,
         kFeederPapers,
         inactive},
        {"a leading part of a mode selects it",
         kFeeder,
         {{OPT_MODE, T("gr")}},
         {{OPT_MODE, T("Gray")}},
         -1,
         Gray},
        {"black and white", kFeeder, {{OPT_MODE, T("Black & White")}}, {}, -1, BlackWhite},
        {"SANE's line-art name is black and white",
         kFeeder,
         {{OPT_MODE, T("Lineart")}},
         {{OPT_MODE, T("Black & White")}},
         -1,
         BlackWhite},
        {"colour again",
         kFeeder,
         {{OPT_MODE, T("Gray")}, {OPT_MODE, T("Color")}},
         {},
         -1,
         TrueColor},
        {"a resolution between two is the nearest, recorded in x only",
         kFeeder,
         {{OPT_RESOLUTION, W(380)}},
         {{OPT_RESOLUTION, W(400)}},
         -1,
         -1,
         -1,
         -1,
         400,
         300},
        {"preview is stored",
         kFeeder,
         {{OPT_PREVIEW, W(SANE_TRUE)}},
         {{OPT_PREVIEW, W(SANE_TRUE)}}},
        {"right-rear bed: a paper size lies at the right edge",
         kFlatbedRightRear,
         {{OPT_PAPERSIZE, T("A5 (148 x 210 mm)")}},
         {{OPT_BR_X, W(kBedEdge)}, {OPT_TL_X, W(kBedEdge - SANE_FIX(148))}},
         0,
         -1,
         ScanSize_A5},
        {"right-rear bed: the paper size lies at the origin on the feeder, at the edge again on "
         "the flatbed",
         kFeederRightRear,
         {{OPT_PAPERSIZE, T("A5 (148 x 210 mm)")},
          {OPT_SOURCE, T(kFeederName)},
          {OPT_SOURCE, T("Flatbed")}},
         {{OPT_BR_X, W(kBedEdge)},
          {OPT_TL_X, W(kBedEdge - SANE_FIX(148))},
          {OPT_PAPERSIZE, T("A5 (148 x 210 mm)")}},
         0},
        {"right-rear bed: an area of the client's own stays through the switches",
         kFeederRightRear,
         {{OPT_TL_X, MM(20)}, {OPT_SOURCE, T(kFeederName)}, {OPT_SOURCE, T("Flatbed")}},
         {{OPT_TL_X, MM(20)}, {OPT_BR_X, MM(216)}},
         0,
         -1,
         ScanSize_Custom},
        {"corners beyond their ranges stop at the ends",
         kFeeder,
         {{OPT_TL_X, W(-0x7fffffff)}, {OPT_BR_X, W(0x7fffffff)}, {OPT_TL_Y, MM(300)}},
         {{OPT_TL_X, W(0)}, {OPT_BR_X, MM(216)}, {OPT_TL_Y, MM(286)}, {OPT_WIDTH, MM(216)}}},
    };
    for (const ControlCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new handle for each row, so a row's steps start from the defaults listed in the first
        // row and not from what the row before left.
        SANE_Handle h = open(c.device);
        play(h, c.steps);
        for (const Step &want : c.want) {
            // Added to the trace of the case, so a failure names both the case and the option; the
            // helpers' own messages say neither.
            SCOPED_TRACE("option " + std::to_string(want.option));
            if (want.value.is_text)
                EXPECT_EQ(text(h, want.option), want.value.s);
            else
                EXPECT_EQ(word(h, want.option), want.value.w);
        }
        // A view into the open handle, not a copy: all the checks that use it have to come before
        // the close at the end of the loop.
        const velkor_scanner_t &r = record(h);
        const auto field = [](const char *name, int want, long got) {
            // A negative expectation means the row says nothing of this field, which lets one list
            // of calls serve rows that look at different fields.
            if (want >= 0) {
                EXPECT_EQ(got, want) << name;
            }
        };
        field("ScanSource", c.source, r.user_params.ScanSource);
        field("ScanColor", c.color, r.user_params.ScanColor);
        field("pageSize", c.page_size, r.pageSize);
        field("hasXYPositionFromApp", c.has_xy, r.hasXYPositionFromApp);
        // The two resolutions are checked apart because they can differ: choosing 380 dpi stores
        // 400 in x and leaves y at 300, whereas the switch to the feeder that brings 1200 down to
        // 600 stores 600 in both.
        field("xResolution", c.xres, r.user_params.xResolution);
        field("yResolution", c.yres, r.user_params.yResolution);
        field("preview cap", c.preview_cap, desc(h, OPT_PREVIEW).cap);
        // An empty text means that the row does not look at the list, so a list expected to be
        // empty could not be written this way.
        if (!c.resolutions.empty()) {
            EXPECT_EQ(constraint_text(desc(h, OPT_RESOLUTION)), c.resolutions);
        }
        if (!c.papers.empty()) {
            EXPECT_EQ(constraint_text(desc(h, OPT_PAPERSIZE)), c.papers);
            // The same on both sources, since the longest entry, "Letter (8.5 x 11 in)" with 20
            // characters, is in both lists. A front end's buffer thus still fits after a switch.
            EXPECT_EQ(desc(h, OPT_PAPERSIZE).size, 21);
        }
        sane_tamrik_close(h);
    }
}

// The rules every action keeps, one row each: on a fresh handle (on the
// feeder when the row says so), the action on the option with the value,
// then what it answered, the info bits, the value left in the caller's
// buffer and the value read back afterwards.
TEST_F(Options, TheRulesOfEachAction)
{
    // The info bits are independent of each other. INEXACT says that the value taken is not the
    // one given, RELOAD_PARAMS that the image's size or format may have changed, RELOAD_OPTIONS
    // that other options have.
    constexpr SANE_Int kInexact = SANE_INFO_INEXACT;
    constexpr SANE_Int kOptions = SANE_INFO_RELOAD_OPTIONS;
    constexpr SANE_Int kParams = SANE_INFO_RELOAD_PARAMS;
    constexpr int kGet = SANE_ACTION_GET_VALUE, kSet = SANE_ACTION_SET_VALUE,
                  kAuto = SANE_ACTION_SET_AUTO;
    // Stands in rows whose action takes no value. For a get the caller's buffer then starts out as
    // zeros; for SET_AUTO it is not passed at all.
    const Val none = T("");
    // How the info bits come about: 333 dpi is nearest to 300, which is in force already, so the
    // answer is inexact but no parameter changed; -5 becomes 75, which is both. 250 lies midway
    // between 200 and 300 and goes to the higher. A refused action has info 0 and leaves the old
    // value.
    const struct {
        const char *what;
        bool on_feeder;
        int option, action;
        Val value;
        SANE_Status status;
        SANE_Int info;
        Val read; // read back afterwards (for a set, also what the buffer holds)
    } rows[] = {
        // the number of options: read-only
        {"read", false, OPT_NUM_OPTS, kGet, none, SANE_STATUS_GOOD, 0, W(13)},
        {"read-only", false, OPT_NUM_OPTS, kSet, W(13), SANE_STATUS_INVAL, 0, W(13)},
        // a word list: the nearest entry
        {"the value in force", false, OPT_RESOLUTION, kSet, W(300), SANE_STATUS_GOOD, 0, W(300)},
        {"an entry", false, OPT_RESOLUTION, kSet, W(200), SANE_STATUS_GOOD, kParams, W(200)},
        {"between two", false, OPT_RESOLUTION, kSet, W(333), SANE_STATUS_GOOD, kInexact, W(300)},
        {"as near to two: the higher", false, OPT_RESOLUTION, kSet, W(250), SANE_STATUS_GOOD,
         kInexact, W(300)},
        {"below the list", false, OPT_RESOLUTION, kSet, W(-5), SANE_STATUS_GOOD, kInexact | kParams,
         W(75)},
        {"above the list", false, OPT_RESOLUTION, kSet, W(99999), SANE_STATUS_GOOD,
         kInexact | kParams, W(1200)},
        {"above the feeder's list", true, OPT_RESOLUTION, kSet, W(1200), SANE_STATUS_GOOD,
         kInexact | kParams, W(600)},
        // a boolean
        {"true", false, OPT_PREVIEW, kSet, W(SANE_TRUE), SANE_STATUS_GOOD, 0, W(SANE_TRUE)},
        {"neither true nor false", false, OPT_PREVIEW, kSet, W(2), SANE_STATUS_INVAL, 0,
         W(SANE_FALSE)},
        {"inactive on the feeder", true, OPT_PREVIEW, kSet, W(SANE_TRUE), SANE_STATUS_INVAL, 0,
         W(SANE_FALSE)},
        {"on the feeder", true, OPT_SKIP_BLANK, kSet, W(SANE_TRUE), SANE_STATUS_GOOD, 0,
         W(SANE_TRUE)},
        {"neither true nor false", true, OPT_SKIP_BLANK, kSet, W(2), SANE_STATUS_INVAL, 0,
         W(SANE_FALSE)},
        {"inactive on the flatbed", false, OPT_SKIP_BLANK, kSet, W(SANE_TRUE), SANE_STATUS_INVAL, 0,
         W(SANE_FALSE)},
        // a range: clamped, then to the nearest tenth of a millimetre
        {"a tenth", false, OPT_TL_X, kSet, MM(10), SANE_STATUS_GOOD, kOptions | kParams, MM(10)},
        {"between tenths", false, OPT_TL_X, kSet, MM(10.04), SANE_STATUS_GOOD,
         kInexact | kOptions | kParams, MM(10)},
        {"below the range: the value in force", false, OPT_TL_X, kSet, MM(-1), SANE_STATUS_GOOD,
         kInexact, W(0)},
        {"above the range", false, OPT_TL_X, kSet, MM(210), SANE_STATUS_GOOD,
         kInexact | kOptions | kParams, MM(205)},
        {"the range's end, between two steps", false, OPT_BR_Y, kSet, MM(297), SANE_STATUS_GOOD, 0,
         MM(297)},
        {"far beyond the bed", false, OPT_BR_X, kSet, MM(500), SANE_STATUS_GOOD, kInexact, MM(216)},
        {"below the range's end", false, OPT_BR_X, kSet, MM(215), SANE_STATUS_GOOD,
         kOptions | kParams, MM(215)},
        {"br-x", false, OPT_BR_X, kSet, MM(150), SANE_STATUS_GOOD, kOptions | kParams, MM(150)},
        {"br-y between tenths", false, OPT_BR_Y, kSet, MM(100.04), SANE_STATUS_GOOD,
         kInexact | kOptions | kParams, MM(100)},
        {"page width", false, OPT_WIDTH, kSet, MM(100), SANE_STATUS_GOOD, kOptions | kParams,
         MM(100)},
        {"page height beyond the bed", false, OPT_HEIGHT, kSet, MM(300), SANE_STATUS_GOOD, kInexact,
         MM(297)},
        {"page width on the feeder", true, OPT_WIDTH, kSet, MM(210), SANE_STATUS_GOOD,
         kOptions | kParams, MM(210)},
        // a string list: an entry, another case or a leading part of one
        {"an entry", false, OPT_MODE, kSet, T("Gray"), SANE_STATUS_GOOD, kParams, T("Gray")},
        {"another case", false, OPT_MODE, kSet, T("gray"), SANE_STATUS_GOOD, kInexact | kParams,
         T("Gray")},
        {"SANE's name", false, OPT_MODE, kSet, T(SANE_VALUE_SCAN_MODE_LINEART), SANE_STATUS_GOOD,
         kInexact | kParams, T("Black & White")},
        {"no entry", false, OPT_MODE, kSet, T("Nonsense mode"), SANE_STATUS_INVAL, 0, T("Color")},
        {"empty", false, OPT_MODE, kSet, T(""), SANE_STATUS_INVAL, 0, T("Color")},
        {"the feeder", false, OPT_SOURCE, kSet, T(kFeederName), SANE_STATUS_GOOD, kOptions,
         T(kFeederName)},
        {"ADF", false, OPT_SOURCE, kSet, T("ADF"), SANE_STATUS_GOOD, kInexact | kOptions,
         T(kFeederName)},
        {"no source", false, OPT_SOURCE, kSet, T("Glass"), SANE_STATUS_INVAL, 0, T("Flatbed")},
        {"a paper size", false, OPT_PAPERSIZE, kSet, T("A5 (148 x 210 mm)"), SANE_STATUS_GOOD,
         kOptions | kParams, T("A5 (148 x 210 mm)")},
        {"a leading part", false, OPT_PAPERSIZE, kSet, T("a5"), SANE_STATUS_GOOD,
         kInexact | kOptions | kParams, T("A5 (148 x 210 mm)")},
        {"the value in force", false, OPT_PAPERSIZE, kSet, T(kFullSize), SANE_STATUS_GOOD, 0,
         T(kFullSize)},
        {"no paper size", false, OPT_PAPERSIZE, kSet, T("Tabloid"), SANE_STATUS_INVAL, 0,
         T(kFullSize)},
        {"not on the feeder", true, OPT_PAPERSIZE, kSet, T("4x6 in"), SANE_STATUS_INVAL, 0,
         T(kFullSize)},
        // no option has an automatic value
        {"automatic", false, OPT_RESOLUTION, kAuto, none, SANE_STATUS_INVAL, 0, W(300)},
        {"automatic", false, OPT_TL_X, kAuto, none, SANE_STATUS_INVAL, 0, W(0)},
        {"automatic", false, OPT_MODE, kAuto, none, SANE_STATUS_INVAL, 0, T("Color")},
        {"automatic", false, OPT_NUM_OPTS, kAuto, none, SANE_STATUS_INVAL, 0, W(13)},
        // no action but the three
        {"an action that is none", false, OPT_RESOLUTION, 7, W(200), SANE_STATUS_INVAL, 0, W(300)},
    };
    // Lengths are rounded to tenths of a millimetre, not to multiples of the range's step: 10 mm
    // stays 655360, although 100 steps of 6553 make 655300. The range's end is taken as it is too:
    // 297 mm is 19464192, which lies 1782 above the 2970th step, and it is still exact.
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(desc_name(row.option)) + ": " + row.what);
        SANE_Handle h = open(kFeeder);
        // The switch is made before the action and its own info bits are not kept, so the row's
        // info belongs to the action alone.
        if (row.on_feeder)
            set(h, OPT_SOURCE, kFeederName);
        // Made after the switch, from the size the option has then. The 32 bytes more leave room
        // for a row's text that is longer than the option, as the copy below does not check; the
        // zero fill ends shorter ones.
        std::vector<char> buf(static_cast<size_t>(desc(h, row.option).size) + 32, '\0');
        if (row.value.is_text)
            memcpy(buf.data(), row.value.s.c_str(), row.value.s.size() + 1);
        else
            memcpy(buf.data(), &row.value.w, sizeof row.value.w);
        // Set to -1 so that the rows expecting 0 prove the backend clears the word, also when it
        // refuses the call.
        SANE_Int info = -1;
        EXPECT_EQ(sane_tamrik_control_option(h, row.option, static_cast<SANE_Action>(row.action),
                                             row.action == kAuto ? nullptr : buf.data(), &info),
                  row.status);
        EXPECT_EQ(info, row.info);
        // Only a set that succeeded has to leave the value in force in the caller's buffer: "gray"
        // must turn into "Gray" there, and 333 into 300. After a refusal the buffer is not looked
        // at.
        const bool written = row.status == SANE_STATUS_GOOD && row.action == kSet;
        if (row.read.is_text) {
            EXPECT_EQ(text(h, row.option), row.read.s);
            if (written) {
                EXPECT_STREQ(buf.data(), row.read.s.c_str()) << "in the caller's buffer";
            }
        } else {
            // Checked for refused actions too: the value read back must then be the one from
            // before the call.
            EXPECT_EQ(word(h, row.option), row.read.w);
            SANE_Word in_buffer;
            // Copied out bytewise, because the buffer is an array of char and may not be read
            // through a pointer to a word.
            memcpy(&in_buffer, buf.data(), sizeof in_buffer);
            // A get counts as well: the buffer held zeros before the call, so it must now hold the
            // value the action read.
            if (written || row.action == kGet) {
                EXPECT_EQ(in_buffer, row.read.w) << "in the caller's buffer";
            }
        }
        sane_tamrik_close(h);
    }
}

// Every option answers SET_AUTO with SANE_STATUS_INVAL, none carrying
// SANE_CAP_AUTOMATIC; and the faults of a call are refused.
TEST_F(Options, FaultyCallsAreRefused)
{
    SANE_Handle h = open(kFeeder);
    for (int i = 0; i < NUM_OPTIONS; ++i) {
        SCOPED_TRACE("option " + std::to_string(i));
        EXPECT_EQ(desc(h, i).cap & SANE_CAP_AUTOMATIC, 0);
        // Both pointers are null on purpose: the info word is optional, and leaving it out must
        // not be a fault in itself.
        EXPECT_EQ(sane_tamrik_control_option(h, i, SANE_ACTION_SET_AUTO, nullptr, nullptr),
                  SANE_STATUS_INVAL);
    }
    SANE_Word w = 300;
    // Each row breaks one rule only, so an answer of SANE_STATUS_INVAL can be put down to that
    // rule: an option number outside the table with a good value pointer, or a good option with no
    // value.
    const struct {
        const char *what;
        int option;
        int action;
        void *value;
    } cases[] = {
        {"no option 13", NUM_OPTIONS, SANE_ACTION_GET_VALUE, &w},
        {"no option -1", -1, SANE_ACTION_SET_VALUE, &w},
        {"reading into nothing", OPT_MODE, SANE_ACTION_GET_VALUE, nullptr},
        {"setting from nothing", OPT_RESOLUTION, SANE_ACTION_SET_VALUE, nullptr},
        {"setting a string from nothing", OPT_PAPERSIZE, SANE_ACTION_SET_VALUE, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SANE_Int info = -1;
        EXPECT_EQ(sane_tamrik_control_option(h, c.option, static_cast<SANE_Action>(c.action),
                                             c.value, &info),
                  SANE_STATUS_INVAL);
        // A refused call still writes the info word, so a front end that looks at it without
        // checking the status finds no bits to act on.
        EXPECT_EQ(info, 0);
    }
}

// The area a page is asked for is the one the corners read back, placed on
// the bed as the source has it: what a start would send the device, and
// the size the parameters give, for the same settings every time.
TEST_F(Options, TheAreaAskedForIsTheAreaReadBack)
{
    // The pixel numbers are the lengths in millimetres / 25.4 * 300, with the fraction cut off and
    // not rounded: 50 mm is 590.55 and gives 590, 100 mm is 1181.1 and gives 1181, 297 mm is
    // 3507.87 and gives 3507.
    struct AreaCase {
        const char *what;
        VELKOR_Scanner device;
        std::vector<Step> steps;
        // At 300 dpi: left, top, width and height in device pixels.
        unsigned left, top, width, height;
    };
    // Left depends on the source. On a right-rear bed it is counted from 215.9 mm: br-x 110 leaves
    // 105.9 mm, 1250 pixels. On the feeder the area is centred in 215.9 mm and tl-x plays no part:
    // A4 has (215.9 - 210) / 2 = 2.95 mm on each side, 34 pixels, and a width of 150 mm has 32.95
    // mm, 389 pixels. The whole area, 216 mm, is a little wider than that, and its left is 0.
    const AreaCase cases[] = {
        {"br 150 mm then tl 50 mm: a 100 mm square at 50 mm",
         kFeeder,
         {{OPT_BR_X, MM(150)}, {OPT_BR_Y, MM(150)}, {OPT_TL_X, MM(50)}, {OPT_TL_Y, MM(50)}},
         590,
         590,
         1181,
         1181},
        {"the same set the other way round",
         kFeeder,
         {{OPT_TL_X, MM(50)}, {OPT_TL_Y, MM(50)}, {OPT_BR_X, MM(150)}, {OPT_BR_Y, MM(150)}},
         590,
         590,
         1181,
         1181},
        {"a corner set without a paper size counts",
         kFeeder,
         {{OPT_BR_X, MM(100)}, {OPT_TL_X, MM(10)}},
         118,
         0,
         1062,
         3507},
        {"right-rear bed: measured from its right edge",
         kFlatbedRightRear,
         {{OPT_TL_X, MM(10)}, {OPT_BR_X, MM(110)}, {OPT_BR_Y, MM(20)}},
         1250,
         0,
         1181,
         236},
        {"right-rear bed: the whole bed starts at its right edge",
         kFlatbedRightRear,
         {},
         0,
         0,
         2551,
         3507},
        {"feeder, Page Size Automatic as simple-scan sets it: the whole width",
         kFeeder,
         {{OPT_SOURCE, T(kFeederName)}, {OPT_BR_X, MM(216)}, {OPT_BR_Y, MM(297)}},
         0,
         0,
         2551,
         3507},
        {"feeder, A4: centred",
         kFeeder,
         {{OPT_SOURCE, T(kFeederName)}, {OPT_PAPERSIZE, T(kA4)}},
         34,
         0,
         2480,
         3507},
        {"feeder, a narrower area: centred, whatever tl-x says",
         kFeeder,
         {{OPT_SOURCE, T(kFeederName)}, {OPT_TL_X, MM(20)}, {OPT_BR_X, MM(170)}},
         389,
         0,
         1771,
         3507},
        {"feeder, the third job as the first",
         kFeeder,
         {{OPT_SOURCE, T(kFeederName)},
          {OPT_BR_X, MM(210)},
          {OPT_SOURCE, T("Flatbed")},
          {OPT_SOURCE, T(kFeederName)},
          {OPT_BR_X, MM(210)},
          {OPT_SOURCE, T("Flatbed")},
          {OPT_SOURCE, T(kFeederName)},
          {OPT_BR_X, MM(210)}},
         34,
         0,
         2480,
         3507},
    };
    for (const AreaCase &c : cases) {
        SCOPED_TRACE(c.what);
        SANE_Handle h = open(c.device);
        play(h, c.steps);
        velkor_scanner_t &r = record(h);
        // Covers the whole-area rows in particular: 216 mm reaches past the bed's edge at 215.9 mm
        // and must still be accepted for a scan.
        EXPECT_FALSE(IsOutOfScanRange(&r));
        tamrik::PageGeometry g;
        // An ASSERT, as the checks below would otherwise compare a geometry that was never worked
        // out.
        ASSERT_EQ(tamrik::ComputePageGeometry(r, &g), SANE_STATUS_GOOD);
        EXPECT_EQ(g.dev.Left, c.left);
        EXPECT_EQ(g.dev.Top, c.top);
        EXPECT_EQ(g.dev.widthPixel, c.width);
        EXPECT_EQ(g.dev.heightPixel, c.height);
        SANE_Parameters p{};
        // The size told to the front end must be the size asked of the device; if they differed,
        // the front end would expect lines of another length or another number of them than it
        // gets.
        ASSERT_EQ(sane_tamrik_get_parameters(h, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(static_cast<unsigned>(p.pixels_per_line), c.width);
        EXPECT_EQ(static_cast<unsigned>(p.lines), c.height);
        sane_tamrik_close(h);
    }
}

// What a front end can see of a handle, and what a start would ask of the
// device: the options' values and descriptors, the fields they drive and the
// page's geometry.
struct Snapshot {
    // One entry per option, indexed by option number. Constraints are held as text, so two
    // snapshots are equal only if the lists hold the same entries.
    std::vector<std::string> values, constraints;
    std::vector<SANE_Int> caps;
    int source = 0, color = 0, page_size = 0, has_xy = 0;
    unsigned left = 0, top = 0, width = 0, height = 0, xres = 0;
    // Compares each member by name: one added to the struct has to be added here as well, or a
    // change in it goes unnoticed by the cases below.
    bool operator==(const Snapshot &o) const
    {
        return values == o.values && constraints == o.constraints && caps == o.caps &&
               source == o.source && color == o.color && page_size == o.page_size &&
               has_xy == o.has_xy && left == o.left && top == o.top && width == o.width &&
               height == o.height && xres == o.xres;
    }
};

// The corners, whether the client placed the area, and the device pixels at
// the resolution set, for a failure's message.
void PrintTo(const Snapshot &s, std::ostream *os)
{
    *os << "corners";
    // Counts on the four corners having consecutive option numbers, from tl-x through tl-y and
    // br-x to br-y. The values are printed as raw fixed-point words, 65536 to the millimetre.
    for (int i = OPT_TL_X; i <= OPT_BR_Y; ++i)
        *os << " " << s.values[size_t(i)];
    *os << ", Page Size " << s.values[OPT_PAPERSIZE] << (s.has_xy ? ", placed by the client" : "")
        << ", at " << s.xres << " dpi left " << s.left << " top " << s.top << " width " << s.width
        << " height " << s.height;
}

// Adds to Options a way to take down the whole state of a handle, for cases about what must not
// change. gtest runs cases on this class as a suite of their own, each with the SetUp and TearDown
// of Options.
class SameValue : public Options
{
  protected:
    // Takes everything by value, so a snapshot stays as it was while the handle goes on changing,
    // and may outlive it. It only reads the handle and can be taken between any two steps.
    Snapshot snapshot(SANE_Handle h)
    {
        Snapshot s;
        for (int i = 0; i < NUM_OPTIONS; ++i) {
            const SANE_Option_Descriptor &d = desc(h, i);
            s.values.push_back(d.type == SANE_TYPE_STRING ? text(h, i)
                                                          : std::to_string(word(h, i)));
            s.constraints.push_back(constraint_text(d));
            s.caps.push_back(d.cap);
        }
        velkor_scanner_t &r = record(h);
        s.source = r.user_params.ScanSource;
        s.color = r.user_params.ScanColor;
        s.page_size = r.pageSize;
        s.has_xy = r.hasXYPositionFromApp;
        tamrik::PageGeometry g;
        // An EXPECT, since gtest's ASSERT macros can be used only in functions that return void.
        EXPECT_EQ(tamrik::ComputePageGeometry(r, &g), SANE_STATUS_GOOD);
        s.left = g.dev.Left;
        s.top = g.dev.Top;
        s.width = g.dev.widthPixel;
        s.height = g.dev.heightPixel;
        s.xres = g.dev.xResolution;
        return s;
    }
};

// Simple-scan sets the source, mode, resolution and area before every scan:
// with A4 (its br-x, br-y, page-width and page-height), and with Page Size
// Automatic (br-x and br-y at the ends of their ranges).
const std::vector<Step> kSimpleScanA4 = {{OPT_SOURCE, T("Flatbed")}, {OPT_MODE, T("Color")},
                                         {OPT_RESOLUTION, W(300)},   {OPT_BR_X, MM(210)},
                                         {OPT_BR_Y, MM(297)},        {OPT_WIDTH, MM(210)},
                                         {OPT_HEIGHT, MM(297)}};
std::vector<Step> SimpleScanAutomatic(const char *source)
{
    // Unlike the A4 sequence this one sets neither page width nor page height. After an A4 job the
    // two corners alone must bring back the whole area, 2551 pixels wide at 300 dpi, which two
    // rows of EachScanOfTheSameSettingsAsksTheSameArea check.
    return {{OPT_SOURCE, T(source)},
            {OPT_MODE, T("Color")},
            {OPT_RESOLUTION, W(300)},
            {OPT_BR_X, MM(216)},
            {OPT_BR_Y, MM(297)}};
}

// Setting any option to the value it has changes nothing: no info bits,
// every option, every field it drives and the area a start would ask stay
// as they were. The states are those where a move would show: a right-rear
// bed with a paper size on it, the feeder, an area of the client's own.
TEST_F(SameValue, SettingTheValueInForceChangesNothing)
{
    // On the right-rear bed two A4 areas look alike but lie apart: the paper size at the right
    // edge, the one made by br-x 210 mm at tl-x 0. Setting the source or the paper size again must
    // not move the one to where the other is.
    const struct {
        const char *what;
        VELKOR_Scanner device;
        std::vector<Step> steps;
    } states[] = {
        {"a fresh handle", kFeederRightRear, {}},
        {"right-rear bed, A4 at its edge", kFeederRightRear, {{OPT_PAPERSIZE, T(kA4)}}},
        {"right-rear bed, A4 from the feeder",
         kFeederRightRear,
         {{OPT_SOURCE, T(kFeederName)}, {OPT_PAPERSIZE, T(kA4)}, {OPT_SOURCE, T("Flatbed")}}},
        {"right-rear bed, br-x 210 mm", kFeederRightRear, {{OPT_BR_X, MM(210)}}},
        {"right-rear bed, simple-scan's A4", kFeederRightRear, kSimpleScanA4},
        {"the feeder with A5", kFeeder, {{OPT_SOURCE, T(kFeederName)}, {OPT_PAPERSIZE, T("A5")}}},
        {"an area of the client's own, gray at 1200 dpi",
         kFlatbed,
         {{OPT_TL_X, MM(20)},
          {OPT_BR_Y, MM(100)},
          {OPT_MODE, T("Gray")},
          {OPT_RESOLUTION, W(1200)}}},
    };
    for (const auto &state : states) {
        SANE_Handle h = open(state.device);
        play(h, state.steps);
        // Taken once per state and not renewed in the loop, so small shifts cannot add up
        // unnoticed from one option to the next.
        const Snapshot before = snapshot(h);
        // Starts at the source because option 0, the number of options, is read-only: setting it
        // is refused even with its own value.
        for (int i = OPT_SOURCE; i < NUM_OPTIONS; ++i) {
            SCOPED_TRACE(std::string(state.what) + ", " + desc_name(i));
            const SANE_Option_Descriptor &d = desc(h, i);
            // An inactive option refuses to be set, and set() takes a refusal for a failure.
            if (!SANE_OPTION_IS_ACTIVE(d.cap))
                continue;
            // Reads the option and hands the same value straight back. The overload follows the
            // type, so strings go through a buffer of the option's size.
            const SANE_Int info =
                d.type == SANE_TYPE_STRING ? set(h, i, text(h, i)) : set(h, i, word(h, i));
            // Zero means that the front end has nothing to read again; a stray RELOAD_OPTIONS
            // could make one that sets its options after every reload do so without end.
            EXPECT_EQ(info, 0);
            EXPECT_EQ(snapshot(h), before);
        }
        sane_tamrik_close(h);
    }
}

// A front end that sets the same options before each scan asks the device
// for the same area each time, also after it changed them once (prefix).
TEST_F(SameValue, EachScanOfTheSameSettingsAsksTheSameArea)
{
    // Where the left offsets come from: br-x 210 mm with tl-x 0 leaves 215.9 - 210 = 5.9 mm to the
    // right edge, 69 pixels. The A4 paper size lies at that edge, so its left is 0. On the feeder
    // the 5.9 mm are halved, which gives 34.
    const struct {
        const char *what;
        VELKOR_Scanner device;
        std::vector<Step> prefix, each_scan;
        // At 300 dpi: left, top, width and height in device pixels.
        unsigned left, top, width, height;
    } cases[] = {
        // The area lies at the bed's left edge; the device counts from the
        // right one.
        {"simple-scan, A4 on a right-rear bed",
         kFeederRightRear,
         {},
         kSimpleScanA4,
         69,
         0,
         2480,
         3507},
        {"simple-scan, Automatic after A4", kFeederRightRear, kSimpleScanA4,
         SimpleScanAutomatic("Flatbed"), 0, 0, 2551, 3507},
        {"simple-scan, Automatic on the feeder after A4 on the flatbed", kFeederRightRear,
         kSimpleScanA4, SimpleScanAutomatic(kFeederName), 0, 0, 2551, 3507},
        {"simple-scan, A4 on the feeder: centred",
         kFeederRightRear,
         {},
         {{OPT_SOURCE, T(kFeederName)},
          {OPT_BR_X, MM(210)},
          {OPT_BR_Y, MM(297)},
          {OPT_WIDTH, MM(210)},
          {OPT_HEIGHT, MM(297)}},
         34,
         0,
         2480,
         3507},
        {"python3-sane: br-x 210 mm, then the source it has",
         kFeederRightRear,
         {},
         {{OPT_BR_X, MM(210)}, {OPT_SOURCE, T("Flatbed")}},
         69,
         0,
         2480,
         3507},
        {"a paper size, then the source it has",
         kFeederRightRear,
         {},
         {{OPT_PAPERSIZE, T(kA4)}, {OPT_SOURCE, T("Flatbed")}},
         0,
         0,
         2480,
         3507},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SANE_Handle h = open(c.device);
        // The prefix is played once, as an earlier job with other settings. What it leaves behind
        // may not show in the scans that follow.
        play(h, c.prefix);
        play(h, c.each_scan);
        // Taken after one full round of settings, not before it: the first round may change the
        // handle, the later ones may not.
        const Snapshot first = snapshot(h);
        EXPECT_EQ(first.left, c.left);
        EXPECT_EQ(first.top, c.top);
        EXPECT_EQ(first.width, c.width);
        EXPECT_EQ(first.height, c.height);
        // Two more rounds, because a setting that shifts the area a little each time, or back and
        // forth between two places, need not show after one.
        for (int scan = 2; scan <= 3; ++scan) {
            SCOPED_TRACE("scan " + std::to_string(scan));
            play(h, c.each_scan);
            EXPECT_EQ(snapshot(h), first);
        }
        sane_tamrik_close(h);
    }
}

// A fresh handle's paper size is the area it holds: Full Size, the whole
// area a front end may ask for, placed as a chosen Full Size is, on every
// kind of device.
TEST_F(SameValue, AFreshHandlesPaperSizeIsItsArea)
{
    // All four kinds of device, since the placing differs on each while the outcome may not: the
    // whole area starts at the device's pixel 0 from whichever side it counts.
    for (const VELKOR_Scanner &device : {kFeeder, kFeederRightRear, kFlatbed, kFlatbedRightRear}) {
        SCOPED_TRACE(std::string(device.isSupportADF ? "feeder" : "flatbed") +
                     (device.isRightRearBP ? ", right rear" : ""));
        SANE_Handle h = open(device);
        const Snapshot fresh = snapshot(h);
        EXPECT_EQ(fresh.values[OPT_PAPERSIZE], kFullSize);
        EXPECT_EQ(record(h).pageSize, ScanSize_FullSize);
        EXPECT_EQ(word(h, OPT_TL_X), 0);
        EXPECT_EQ(word(h, OPT_TL_Y), 0);
        // Compared with the descriptor's own range, so the check still says "the whole area" if
        // the range's end changes; the pixel numbers below hold for 216 by 297 mm at 300 dpi.
        EXPECT_EQ(word(h, OPT_BR_X), desc(h, OPT_BR_X).constraint.range->max);
        EXPECT_EQ(word(h, OPT_BR_Y), desc(h, OPT_BR_Y).constraint.range->max);
        EXPECT_EQ(fresh.left, 0u);
        EXPECT_EQ(fresh.width, 2551u);
        EXPECT_EQ(fresh.height, 3507u);

        set(h, OPT_PAPERSIZE, kA4);
        set(h, OPT_PAPERSIZE, kFullSize);
        // A4 was chosen in between because Full Size is in force on a fresh handle: setting it
        // there would change nothing and show nothing.
        Snapshot chosen = snapshot(h);
        EXPECT_EQ(chosen.has_xy, 1);
        // The one difference that is allowed: choosing a paper size counts as the client placing
        // the area, which a fresh handle has not seen. With the flag made equal, all other members
        // must match.
        chosen.has_xy = fresh.has_xy;
        EXPECT_EQ(chosen, fresh);
        sane_tamrik_close(h);
    }
}

// In German and French every program sees English mode names and may name
// sources and paper sizes in English too; the lists show the rest
// translated.
TEST_F(Options, EnglishNamesInEveryLanguage)
{
    // The text is copied on the next line, because setenv below may make the pointer from getenv
    // invalid. Afterwards the pointer is only tested for null, to tell an unset variable from an
    // empty one.
    const char *language = getenv("LANGUAGE");
    const std::string kept = language != nullptr ? language : "";
    // Every title and description is shown translated, SANE's standard ones
    // too.
    std::vector<std::string> english;
    // Opened before the locale is changed, so its descriptors carry the untranslated texts. They
    // are copied into strings in pairs: the title of option i at 2 * i and its description at 2 *
    // i + 1.
    SANE_Handle first = open(kFeeder);
    for (int i = 0; i < NUM_OPTIONS; ++i)
        english.insert(english.end(), {desc(first, i).title, desc(first, i).desc});
    sane_tamrik_close(first);
    // Takes the translations from the build tree, so that the case does not depend on what is
    // installed on the system.
    bindtextdomain(TAMRIK_TEXT_DOMAIN, TAMRIK_BUILD_LOCALEDIR);
    // Makes gettext deliver UTF-8 whatever the locale's character set, as the expected texts with
    // their umlauts and accents are compared byte by byte.
    bind_textdomain_codeset(TAMRIK_TEXT_DOMAIN, "UTF-8");
    const struct {
        const char *language, *flatbed, *feeder, *letter, *resolution, *preview;
    } languages[] = {
        {"de", "Flachbett", "Automatischer Dokumenteneinzug", "Letter (8,5 x 11 Zoll)",
         "Scanauflösung", "Vorschau"},
        {"fr", "À plat", "Chargeur automatique de documents", "Lettre (8,5 x 11 po)",
         "Résolution de numérisation", "Aperçu"},
    };
    for (const auto &l : languages) {
        SCOPED_TRACE(l.language);
        setenv("LANGUAGE", l.language, 1);
        // A change of locale makes gettext forget the texts it looked up.
        setlocale(LC_ALL, "C");
        // gettext ignores LANGUAGE while the locale is plain "C", so the case has to end up in
        // another one; C.UTF-8 needs no language pack.
        setlocale(LC_ALL, "C.UTF-8");
        // The value lists are translated at initialisation and released at exit, so a change of
        // language takes effect only through this pair of calls. The handle is opened after them
        // for the same reason.
        sane_tamrik_exit();
        ASSERT_EQ(sane_tamrik_init(nullptr, nullptr), SANE_STATUS_GOOD);
        SANE_Handle h = open(kFeeder);
        for (int i = 0; i < NUM_OPTIONS; ++i) {
            SCOPED_TRACE(desc_name(i));
            // Compares texts, not addresses, and would fail for any title that has no translation
            // in the catalogue, since gettext then gives back the English one.
            EXPECT_NE(desc(h, i).title, english[size_t(2 * i)]);
            EXPECT_NE(desc(h, i).desc, english[size_t(2 * i + 1)]);
        }
        EXPECT_STREQ(desc(h, OPT_RESOLUTION).title, l.resolution);
        EXPECT_STREQ(desc(h, OPT_PREVIEW).title, l.preview);
        EXPECT_EQ(constraint_text(desc(h, OPT_MODE)), "Color|Gray|Black & White");
        EXPECT_EQ(constraint_text(desc(h, OPT_SOURCE)), std::string(l.flatbed) + "|" + l.feeder);
        // Each row gives a name and the name that must read back. Sources and paper sizes are
        // taken in English and read back translated; modes stay English. The last source row gives
        // the translated name, which must be taken too. A -1 means the field is not looked at.
        const struct {
            int option;
            const char *given, *taken;
            int color, source;
        } steps[] = {
            {OPT_MODE, "Gray", "Gray", Gray, -1},
            {OPT_MODE, "Lineart", "Black & White", BlackWhite, -1},
            {OPT_MODE, "Color", "Color", TrueColor, -1},
            {OPT_SOURCE, "Automatic Document Feeder", l.feeder, -1, ScanSource_ADF},
            {OPT_SOURCE, "Flatbed", l.flatbed, -1, ScanSource_Flatbed},
            {OPT_SOURCE, l.feeder, l.feeder, -1, ScanSource_ADF},
            {OPT_PAPERSIZE, "Letter (8.5 x 11 in)", l.letter, -1, -1},
        };
        for (const auto &step : steps) {
            SCOPED_TRACE(step.given);
            set(h, step.option, step.given);
            EXPECT_EQ(text(h, step.option), step.taken);
            if (step.color >= 0) {
                EXPECT_EQ(record(h).user_params.ScanColor, step.color);
            }
            if (step.source >= 0) {
                EXPECT_EQ(record(h).user_params.ScanSource, step.source);
            }
        }
        // The paper size was the last step, with the feeder as the source, so the sheet lies at
        // the origin and br-x is its full width.
        EXPECT_EQ(record(h).pageSize, ScanSize_Letter);
        EXPECT_EQ(word(h, OPT_BR_X), SANE_FIX(215.9));
        sane_tamrik_close(h);
    }
    // An unset variable is removed again and not set to an empty text, so the environment is as it
    // was for later cases.
    if (language != nullptr)
        setenv("LANGUAGE", kept.c_str(), 1);
    else
        unsetenv("LANGUAGE");
    // Back to the locale a C program starts in; the other cases compare with the English texts.
    setlocale(LC_ALL, "C");
}

TEST_F(Options, NoHandleNoOptions)
{
    SANE_Handle h = open(kFeeder);
    // Both handles are opened before one is closed. A handle opened after the close could be given
    // the released address, and the closed pointer would then be a valid handle again.
    SANE_Handle closed = open(kFeeder);
    sane_tamrik_close(closed);
    // Too small to be a handle's record, as the closed handle is memory already released. Neither
    // may be read to find out whether it is valid; only its address can tell.
    int not_a_handle = 0;
    SANE_Word w = 0;
    for (SANE_Handle bad :
         {static_cast<SANE_Handle>(nullptr), closed, static_cast<SANE_Handle>(&not_a_handle)}) {
        // Also with a bad handle the info word must come back as 0, as it does for the other
        // faults of a call.
        SANE_Int info = -1;
        EXPECT_EQ(sane_tamrik_get_option_descriptor(bad, OPT_MODE), nullptr);
        EXPECT_EQ(sane_tamrik_control_option(bad, OPT_RESOLUTION, SANE_ACTION_GET_VALUE, &w, &info),
                  SANE_STATUS_INVAL);
        EXPECT_EQ(info, 0);
        EXPECT_EQ(
            sane_tamrik_control_option(bad, OPT_RESOLUTION, SANE_ACTION_SET_VALUE, &w, nullptr),
            SANE_STATUS_INVAL);
        sane_tamrik_close(bad); // nothing happens
    }
    // The handle that stayed open still answers, so refusing or closing the bad ones did not touch
    // it.
    EXPECT_EQ(word(h, OPT_NUM_OPTS), NUM_OPTIONS);
}

// A front end may hand over a string that is not terminated within the
// option's size: nothing beyond the size is read (AddressSanitizer watches the
// buffer's end), and the value is stored terminated.
TEST_F(Options, StringValueIsReadUpToTheOptionSize)
{
    SANE_Handle h = open(kFeeder);
    const std::string name = "Black & White";
    // The case depends on this: with 13 characters and the terminator the option has 14 bytes,
    // exactly as many as the buffer made below.
    ASSERT_EQ(desc(h, OPT_MODE).size, static_cast<SANE_Int>(name.size() + 1));
    std::vector<char> unterminated(name.begin(), name.end());
    // Puts a character where the terminator belongs. The 14 bytes now hold "Black & White!"
    // without a null, and the vector has nothing after them, so reading a 15th byte leaves the
    // allocation.
    unterminated.push_back('!');
    ASSERT_EQ(sane_tamrik_control_option(h, OPT_MODE, SANE_ACTION_SET_VALUE, unterminated.data(),
                                         nullptr),
              SANE_STATUS_GOOD);
    // The last byte of the option is kept for the terminator, so the "!" is dropped and the rest
    // matches the list's entry.
    EXPECT_EQ(text(h, OPT_MODE), name);
    EXPECT_EQ(record(h).user_params.ScanColor, BlackWhite);
}

// The source and paper lists belong to each handle: what a device without
// feeder or a switch to the feeder does to one handle's lists leaves every
// other handle's table as it was.
TEST_F(Options, EachHandleHasItsOwnLists)
{
    // Opened before the device with feeder: if opening it shortened a list that handles share, the
    // second handle would lack the feeder.
    SANE_Handle flatbed = open(kFlatbed);
    SANE_Handle feeder = open(kFeeder);
    EXPECT_EQ(constraint_text(desc(feeder, OPT_SOURCE)), "Flatbed|Automatic Document Feeder");
    EXPECT_EQ(desc(feeder, OPT_SOURCE).cap, kSelectable);
    EXPECT_EQ(constraint_text(desc(flatbed, OPT_SOURCE)), "Flatbed");

    set(feeder, OPT_SOURCE, kFeederName);
    EXPECT_EQ(constraint_text(desc(feeder, OPT_PAPERSIZE)), kFeederPapers);
    EXPECT_EQ(constraint_text(desc(flatbed, OPT_PAPERSIZE)), kAllPapers);
    // Opened while another handle is on the feeder, so it shows that the lists a new handle starts
    // from were not changed by the switch.
    SANE_Handle another = open(kFeeder);
    EXPECT_EQ(constraint_text(desc(another, OPT_PAPERSIZE)), kAllPapers);
    EXPECT_EQ(constraint_text(desc(another, OPT_RESOLUTION)), kFlatbedDpi);
    EXPECT_EQ(desc(another, OPT_PREVIEW).cap, kSelectable);
    // The process-wide list is not cut either.
    EXPECT_NE(source_list[1], nullptr);
}

TEST_F(Options, TraceOfOpeningAndSwitching)
{
    SANE_Handle flatbed = open(kFlatbed);
    // The braces' list is put in parentheses because the preprocessor would take its commas for
    // those between the macro's arguments.
    EXPECT_EQ(messages(), (std::vector<std::string>{"init_options", "Scanner has not ADF!",
                                                    "mode_update val=Color"}));
    SANE_Handle feeder = open(kFeeder);
    EXPECT_EQ(messages(), (std::vector<std::string>{"init_options", "Scanner supports ADF!",
                                                    "mode_update val=Color"}));
    set(feeder, OPT_PAPERSIZE, "4x6 in");
    set(feeder, OPT_SOURCE, kFeederName);
    set(feeder, OPT_MODE, "Gray");
    set(feeder, OPT_RESOLUTION, 200);
    // The six lines "4x6 in - ..." are the search for the paper size in the feeder's list, entry
    // by entry down to "Custom" without a match, which is why A4 replaces it. The numbers after
    // opt= are option numbers in the SET_VALUE lines, but in the last line it is the resolution
    // set.
    const std::vector<std::string> want = {
        "Run into sane_control_option",
        "SANE_ACTION_SET_VALUE, opt=5",
        "set paper size: 4x6 in",
        "Run into sane_control_option",
        "SANE_ACTION_SET_VALUE, opt=1",
        "source: Automatic Document Feeder",
        "mode_update val=Automatic Document Feeder",
        "4x6 in - Full Size",
        "4x6 in - A4 (210 x 297 mm)",
        "4x6 in - Letter (8.5 x 11 in)",
        "4x6 in - A5 (148 x 210 mm)",
        "4x6 in - B5 (182 x 257 mm)",
        "4x6 in - Custom",
        "Run into sane_control_option",
        "SANE_ACTION_SET_VALUE, opt=2",
        "mode_update val=Gray",
        "mode: Gray",
        "Run into sane_control_option",
        "SANE_ACTION_SET_VALUE, opt=3",
        "resolution, opt=200",
    };
    EXPECT_EQ(messages(), want);
    // Looks at the raw log, since messages() cuts off the prefix in which the source file is
    // named.
    EXPECT_NE(stream_text(log_).find("sane_api/options.cpp"), std::string::npos);
    sane_tamrik_close(flatbed);
    sane_tamrik_close(feeder);
    // One message for each handle closed, and nothing else: the calls in between that only read
    // descriptors leave no trace.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Exit from sane_close", "Exit from sane_close"}));
}

// Close releases the handle with what it holds (its strings, a page of an
// unfinished job: LeakSanitizer would tell); exit closes the handles left.
TEST_F(Options, CloseAndExitReleaseHandles)
{
    SANE_Handle closed = open(kFeeder);
    set(closed, OPT_PAPERSIZE, "B5 (182 x 257 mm) with a tail");
    // Plays a page left over from an unfinished job. The memory passes to the handle, which has to
    // release it; the case keeps no pointer and frees nothing itself.
    record(closed).src_img.img_data = static_cast<unsigned char *>(malloc(4096));
    record(closed).dst_img.img_data = static_cast<unsigned char *>(malloc(4096));
    sane_tamrik_close(closed);
    // The handle's address is only compared here, as in NoHandleNoOptions: asking about a closed
    // handle gives null.
    EXPECT_EQ(sane_tamrik_get_option_descriptor(closed, OPT_MODE), nullptr);

    SANE_Handle a = open(kFeeder);
    SANE_Handle b = open(kFlatbed);
    // Of the two handles left open one holds a page, so exit has to release what a handle owns and
    // not only the record.
    record(b).src_img.img_data = static_cast<unsigned char *>(malloc(4096));
    // TearDown calls sane_tamrik_exit once more after this, so exit must also work when there is
    // nothing left to release.
    sane_tamrik_exit();
    EXPECT_EQ(sane_tamrik_get_option_descriptor(a, OPT_MODE), nullptr);
    EXPECT_EQ(sane_tamrik_get_option_descriptor(b, OPT_MODE), nullptr);
}

} // namespace
