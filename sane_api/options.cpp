/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "sane_api/options.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <sane/saneopts.h>

#include "common/debugtool.h"
#include "common/device_facts.h"
#include "sane_api/client.h"
#include "sane_api/guard.h"
#include "sane_api/page_geometry.h"

namespace
{

using tamrik::DeviceFacts;
using tamrik::SaneHandle;

// Quantisation of every length range: a tenth of a millimetre.
constexpr SANE_Word kLengthStep = SANE_FIX(0.1);

const DeviceFacts &facts_of(const velkor_scanner_t &h)
{
    return tamrik::FactsOf(h.device);
}

// What an option's values are constrained to. The source and paper lists
// are the handle's own; the others are shared.
enum class Constraint {
    None,
    Sources,
    Modes,
    Resolutions,
    PaperSizes,
    XRange,
    YRange,
    WRange,
    HRange
};

// The initial value: a word, or for a string option the first entry of its
// list (no paper size) or the translated name of a paper size.
struct Initial {
    SANE_Word word;
    int paper;
};
constexpr Initial word(SANE_Word w)
{
    return {w, -1};
}
constexpr Initial first_entry()
{
    return {0, -1};
}
constexpr Initial paper_size(SCAN_PAPER_SIZE size)
{
    return {0, size};
}

struct OptionRow {
    const char *name;
    const char *title, *desc; // both shown translated
    SANE_Value_Type type;
    SANE_Unit unit;
    SANE_Int cap;
    Constraint constraint;
    Initial initial;
};

constexpr SANE_Int kSelectable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
constexpr SANE_Int kReadOnly = SANE_CAP_SOFT_DETECT;

// The option table as a new handle has it, in the order of velkor_sane_Option.
// Sizes follow from the type: a word, or for a string the room its list needs.
// The area starts as the paper size's, which the sizes and corners take.
// clang-format off
const OptionRow kOptionTable[NUM_OPTIONS] = {
    {SANE_NAME_NUM_OPTIONS, N_("Number of options"),
     N_("Read-only option that specifies how many options a specific devices supports."),
     SANE_TYPE_INT, SANE_UNIT_NONE, kReadOnly, Constraint::None, word(NUM_OPTIONS)},
    {"source", N_("Scan source"),
     N_("Selects the scan source (such as a document-feeder)."),
     SANE_TYPE_STRING, SANE_UNIT_NONE, kSelectable, Constraint::Sources, first_entry()},
    {"mode", N_("Scan mode"),
     N_("Selects the scan mode (e.g., lineart, monochrome, or color)."),
     SANE_TYPE_STRING, SANE_UNIT_NONE, kSelectable, Constraint::Modes, first_entry()},
    {"resolution", N_("Scan resolution"),
     N_("Sets the resolution of the scanned image."),
     SANE_TYPE_INT, SANE_UNIT_DPI, kSelectable, Constraint::Resolutions, word(300)},
    {"preview", N_("Preview"),
     N_("Request a preview-quality scan."),
     SANE_TYPE_BOOL, SANE_UNIT_NONE, kSelectable, Constraint::None, word(SANE_FALSE)},
    {"Page Size", N_("Page Size"),
     N_("Sets the scan area to a paper size, placed where the sheet lies."),
     SANE_TYPE_STRING, SANE_UNIT_NONE, kSelectable, Constraint::PaperSizes,
     paper_size(ScanSize_FullSize)},
    {"page-width", N_("Page width"),
     N_("Specifies the width of the media.  Required for automatic centering of sheet-fed scans."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kSelectable, Constraint::WRange, word(0)},
    {"page-height", N_("Page height"),
     N_("Specifies the height of the media."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kSelectable, Constraint::HRange, word(0)},
    {"tl-x", N_("Top-left x"),
     N_("Top-left x position of scan area."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kSelectable, Constraint::XRange, word(0)},
    {"tl-y", N_("Top-left y"),
     N_("Top-left y position of scan area."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kSelectable, Constraint::YRange, word(0)},
    {"br-x", N_("Bottom-right x"),
     N_("Bottom-right x position of scan area."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kSelectable, Constraint::WRange, word(0)},
    {"br-y", N_("Bottom-right y"),
     N_("Bottom-right y position of scan area."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kSelectable, Constraint::HRange, word(0)},
    // Inactive until the feeder is chosen.
    {"skip-blank-pages", N_("Skip blank pages"),
     N_("Leaves out the feeder's blank sheets. The lines of each sheet then come once it is "
        "scanned whole."),
     SANE_TYPE_BOOL, SANE_UNIT_NONE, kSelectable | SANE_CAP_INACTIVE, Constraint::None,
     word(SANE_FALSE)},
};
// clang-format on

bool is_string_option(int option)
{
    return option == OPT_SOURCE || option == OPT_MODE || option == OPT_PAPERSIZE;
}

bool is_active(const SANE_Option_Descriptor &d)
{
    return (d.cap & SANE_CAP_INACTIVE) == 0;
}

void set_active(SANE_Option_Descriptor &d, bool active)
{
    d.cap = active ? d.cap & ~SANE_CAP_INACTIVE : d.cap | SANE_CAP_INACTIVE;
}

// Stores text as the value of a string option; the copy it replaces goes.
void store_string(SaneHandle &s, int option, const char *text)
{
    s.string_value[option] = text;
    s.h.val[option].s = s.string_value[option].data();
}

// A word held within a range: clamped to its ends, then moved to the
// nearest step above the minimum. The maximum itself is always allowed, also
// where it lies between two steps. The step of the lengths is a tenth of a
// millimetre, which SANE_Fixed holds only rounded down (kLengthStep): counting
// that step would drift away from the tenths (1000 steps make 99.9908 mm), so
// lengths go to the nearest whole tenth, as SANE_FIX writes it.
SANE_Word within_range(const SANE_Range &r, SANE_Word w)
{
    if (w <= r.min)
        return r.min;
    if (w >= r.max)
        return r.max;
    int64_t v = w;
    if (r.quant == kLengthStep) {
        const int64_t tenths = (int64_t(w) * 10 + 32768) / 65536;
        v = tenths * 65536 / 10;
    } else if (r.quant > 0) {
        v = r.min + (int64_t(w) - r.min + r.quant / 2) / r.quant * r.quant;
    }
    return static_cast<SANE_Word>(std::clamp<int64_t>(v, r.min, r.max));
}

// The entry of a word list (count first) nearest to w; of two as near, the
// higher, so that a switch between the flatbed's and the feeder's lists and
// back returns to the value it started from.
SANE_Word nearest_entry(const SANE_Word *list, SANE_Word w)
{
    SANE_Word best = list[1];
    for (SANE_Word i = 2; i <= list[0]; ++i) {
        const int64_t d = std::abs(int64_t(list[i]) - w), best_d = std::abs(int64_t(best) - w);
        if (d < best_d || (d == best_d && list[i] > best))
            best = list[i];
    }
    return best;
}

// The value a word option takes for w, as its type and constraint allow;
// false when none fits (a boolean other than SANE_TRUE or SANE_FALSE).
bool constrain_word(const SANE_Option_Descriptor &d, SANE_Word *w)
{
    if (d.type == SANE_TYPE_BOOL)
        return *w == SANE_TRUE || *w == SANE_FALSE;
    if (d.constraint_type == SANE_CONSTRAINT_RANGE)
        *w = within_range(*d.constraint.range, *w);
    else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST)
        *w = nearest_entry(d.constraint.word_list, *w);
    return true;
}

// A name that selects an entry of a string option's list: the entry itself,
// or another name for it.
struct Name {
    const char *text;
    int entry;
};

// The English names of the sources and modes, which programs match whatever
// language they run in, and SANE's well-known mode names.
// clang-format off
const Name kSourceNames[] = {
    {"Flatbed", 0}, {"Automatic Document Feeder", 1}, {"ADF", 1},
};
const Name kModeNames[] = {
    {SANE_VALUE_SCAN_MODE_COLOR, 0}, {SANE_VALUE_SCAN_MODE_GRAY, 1},
    {"Black & White", 2}, {SANE_VALUE_SCAN_MODE_LINEART, 2},
};
// clang-format on

size_t entry_count(const SANE_String_Const *list)
{
    size_t n = 0;
    while (list[n] != nullptr)
        n++;
    return n;
}

// The names that select an entry of the option's list: the entries first,
// then the English names of the entries there are.
std::vector<Name> names_of(const SaneHandle &s, int option)
{
    const SANE_String_Const *list = s.h.opt[option].constraint.string_list;
    const int count = static_cast<int>(entry_count(list));
    std::vector<Name> names;
    for (int i = 0; i < count; i++)
        names.push_back({list[i], i});
    const auto add = [&](const Name &n) {
        if (n.entry < count)
            names.push_back(n);
    };
    if (option == OPT_SOURCE) {
        for (const Name &n : kSourceNames)
            add(n);
    } else if (option == OPT_MODE) {
        for (const Name &n : kModeNames)
            add(n);
    } else {
        for (const tamrik::PaperSize &row : tamrik::kPaperSizes) {
            for (int i = 0; i < count; i++) {
                if (strcmp(list[i], TL(row.name)) == 0)
                    names.push_back({row.name, i});
            }
        }
    }
    return names;
}

// The entry a value names, or -1: a name written the same, then one in
// another case, then one the value is a leading part of, in the order of
// `names`. With `trailing`, a value that begins with a whole name (and goes
// on) also names it. An empty value names nothing.
int named_entry(const std::vector<Name> &names, const char *value, bool trailing)
{
    if (*value == '\0')
        return -1;
    const size_t n = strlen(value);
    for (const Name &name : names) {
        if (strcmp(value, name.text) == 0)
            return name.entry;
    }
    for (const Name &name : names) {
        if (strcasecmp(value, name.text) == 0)
            return name.entry;
    }
    for (const Name &name : names) {
        if (strncasecmp(value, name.text, n) == 0)
            return name.entry;
    }
    for (const Name &name : names) {
        if (trailing && strncasecmp(value, name.text, strlen(name.text)) == 0)
            return name.entry;
    }
    return -1;
}

void build_paper_list(SaneHandle &s, bool feeder)
{
    size_t n = 0;
    for (const tamrik::PaperSize &row : tamrik::kPaperSizes) {
        if (!feeder || row.on_feeder)
            s.paperSize_list[n++] = TL(row.name);
    }
    s.paperSize_list[n] = nullptr;
    s.h.opt[OPT_PAPERSIZE].size = static_cast<SANE_Int>(tamrik::max_string_size(s.paperSize_list));
}

// The lists and ranges come from the device's facts, which live as long as
// the process.
void set_constraint(SaneHandle &s, SANE_Option_Descriptor &d, Constraint c)
{
    const DeviceFacts &facts = facts_of(s.h);
    switch (c) {
    case Constraint::None:
        d.constraint_type = SANE_CONSTRAINT_NONE;
        break;
    case Constraint::Sources:
        d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
        d.constraint.string_list = s.source_list;
        break;
    case Constraint::Modes:
        d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
        d.constraint.string_list = mode_list;
        break;
    case Constraint::PaperSizes:
        d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
        d.constraint.string_list = s.paperSize_list;
        break;
    case Constraint::Resolutions:
        d.constraint_type = SANE_CONSTRAINT_WORD_LIST;
        d.constraint.word_list = facts.resolutions;
        break;
    case Constraint::XRange:
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = &facts.x_range;
        break;
    case Constraint::YRange:
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = &facts.y_range;
        break;
    case Constraint::WRange:
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = &facts.w_range;
        break;
    case Constraint::HRange:
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = &facts.h_range;
        break;
    }
}

// The corners of the scan area, in the order tl-x, tl-y, br-x, br-y.
struct Corners {
    SANE_Word tl_x, tl_y, br_x, br_y;
    bool operator==(const Corners &o) const
    {
        return tl_x == o.tl_x && tl_y == o.tl_y && br_x == o.br_x && br_y == o.br_y;
    }
};

Corners corners_of(const velkor_scanner_t &h)
{
    return {h.val[OPT_TL_X].w, h.val[OPT_TL_Y].w, h.val[OPT_BR_X].w, h.val[OPT_BR_Y].w};
}

// The size of a paper; "Full Size" is the whole area the device lets a
// front end ask for.
struct Size {
    SANE_Word width, height;
};
Size size_of(const velkor_scanner_t &h, const tamrik::PaperSize &paper)
{
    if (paper.size != ScanSize_FullSize)
        return {paper.width, paper.height};
    const DeviceFacts &facts = facts_of(h);
    return {facts.w_range.max, facts.h_range.max};
}

// Where a sheet of paper lies on the flatbed or the feeder: at the origin,
// or on a flatbed whose reference corner is at the right rear, flush with
// the bed's right edge (an area wider than the bed starts at its left
// edge). On the feeder the sheet is centred when the page is asked for,
// wherever the corners lie.
Corners paper_corners(const velkor_scanner_t &h, const tamrik::PaperSize &paper, bool feeder)
{
    const Size size = size_of(h, paper);
    if (feeder || !h.device.isRightRearBP)
        return {0, 0, size.width, size.height};
    const SANE_Word left = std::max<SANE_Word>(0, facts_of(h).bed_width - size.width);
    return {left, 0, left + size.width, size.height};
}

// The page width and height are the size of the area the corners enclose.
void size_from_corners(velkor_scanner_t &h)
{
    const auto distance = [](SANE_Word a, SANE_Word b) {
        return static_cast<SANE_Word>(std::min<int64_t>(std::abs(int64_t(a) - b), INT32_MAX));
    };
    h.val[OPT_WIDTH].w = distance(h.val[OPT_BR_X].w, h.val[OPT_TL_X].w);
    h.val[OPT_HEIGHT].w = distance(h.val[OPT_BR_Y].w, h.val[OPT_TL_Y].w);
}

void put_corners(velkor_scanner_t &h, const Corners &c)
{
    h.val[OPT_TL_X].w = c.tl_x;
    h.val[OPT_TL_Y].w = c.tl_y;
    h.val[OPT_BR_X].w = c.br_x;
    h.val[OPT_BR_Y].w = c.br_y;
    size_from_corners(h);
}

void make_custom(SaneHandle &s)
{
    store_string(s, OPT_PAPERSIZE, TL(tamrik::kPaperSizes[ScanSize_Custom].name));
    s.h.pageSize = ScanSize_Custom;
}

// The corners hold the paper size in force, placed where its sheet lies on
// the flatbed or the feeder.
bool paper_in_force(const velkor_scanner_t &h, bool feeder)
{
    if (h.pageSize < 0 || h.pageSize >= ScanSize_Custom)
        return false;
    return corners_of(h) == paper_corners(h, tamrik::kPaperSizes[h.pageSize], feeder);
}

// A paper size names the area only while the corners hold that paper;
// once they hold another area, the paper size is "Custom".
void paper_size_from_corners(SaneHandle &s)
{
    if (s.h.pageSize != ScanSize_Custom && !paper_in_force(s.h, tamrik::IsFeeder(s.h)))
        make_custom(s);
}

void use_source(SaneHandle &s, bool feeder, bool placed);

// The source switch (see mode_update); `placed` says whether the corners
// held the paper size where the source before put it.
void switch_source(SaneHandle &s, SANE_String_Const val, bool placed)
{
    DBG_INFO("mode_update val=%s\n", val != nullptr ? val : "(null)");
    if (val == nullptr)
        return;
    // The handle's own names of the sources, then their English names.
    const SANE_String_Const *list = s.source_list;
    if (strcmp(val, list[0]) == 0 || strcmp(val, "Flatbed") == 0)
        use_source(s, false, placed);
    else if ((list[1] != nullptr && strcmp(val, list[1]) == 0) ||
             strcmp(val, "Automatic Document Feeder") == 0)
        use_source(s, true, placed);
}

void set_source(SaneHandle &s, int entry)
{
    velkor_scanner_t &h = s.h;
    const bool placed = paper_in_force(h, tamrik::IsFeeder(h));
    store_string(s, OPT_SOURCE, s.source_list[entry]);
    DBG_INFO("source: %s\n", h.val[OPT_SOURCE].s);
    h.user_params.ScanSource = entry == 1 ? ScanSource_ADF : ScanSource_Flatbed;
    switch_source(s, h.val[OPT_SOURCE].s, placed);
}

void set_mode(SaneHandle &s, int entry)
{
    velkor_scanner_t &h = s.h;
    tamrik::mode_update(&s, mode_list[entry]);
    store_string(s, OPT_MODE, mode_list[entry]);
    DBG_INFO("mode: %s\n", h.val[OPT_MODE].s);
    static const DATATYPE kColours[] = {TrueColor, Gray, BlackWhite};
    h.user_params.ScanColor = kColours[entry];
}

const tamrik::PaperSize &paper_named(const char *entry)
{
    for (const tamrik::PaperSize &row : tamrik::kPaperSizes) {
        if (strcmp(entry, TL(row.name)) == 0)
            return row;
    }
    return tamrik::kPaperSizes[ScanSize_Custom];
}

// Puts the area of a paper size where the sheet lies; "Custom" keeps the
// area in force.
void use_paper(SaneHandle &s, const tamrik::PaperSize &paper)
{
    velkor_scanner_t &h = s.h;
    store_string(s, OPT_PAPERSIZE, TL(paper.name));
    h.pageSize = paper.size;
    if (paper.size != ScanSize_Custom)
        put_corners(h, paper_corners(h, paper, tamrik::IsFeeder(h)));
}

void set_paper_size(SaneHandle &s, int entry)
{
    s.h.hasXYPositionFromApp = true;
    DBG_INFO("set paper size: %s\n", s.paperSize_list[entry]);
    use_paper(s, paper_named(s.paperSize_list[entry]));
}

// A word option after its value was constrained.
void set_word(SaneHandle &s, int option, SANE_Word w)
{
    velkor_scanner_t &h = s.h;
    h.val[option].w = w;
    switch (option) {
    case OPT_RESOLUTION:
        h.user_params.xResolution = static_cast<unsigned int>(w);
        DBG_INFO("resolution, opt=%d\n", w);
        return;
    case OPT_PREVIEW:
        return;
    case OPT_WIDTH:
        // The width moves the right edge; what the range leaves of it is the
        // width read back.
        h.val[OPT_BR_X].w = within_range(facts_of(h).w_range, h.val[OPT_TL_X].w + w);
        break;
    case OPT_HEIGHT:
        h.val[OPT_BR_Y].w = within_range(facts_of(h).h_range, h.val[OPT_TL_Y].w + w);
        break;
    case OPT_TL_X:
    case OPT_TL_Y:
        h.hasXYPositionFromApp = true;
        break;
    default:
        break;
    }
    size_from_corners(h);
    paper_size_from_corners(s);
}

// Applies a value that front end handed over; SANE_STATUS_INVAL when it
// names no value the option takes, and then nothing changes. The value the
// option has already changes nothing either: front ends set every option
// they know before each scan, and the area must stay where it was put.
SANE_Status set_value(SaneHandle &s, int option, const void *value)
{
    const SANE_Option_Descriptor &d = s.h.opt[option];
    if (!is_string_option(option)) {
        SANE_Word w;
        memcpy(&w, value, sizeof w);
        if (!constrain_word(d, &w))
            return SANE_STATUS_INVAL;
        if (w != s.h.val[option].w)
            set_word(s, option, w);
        return SANE_STATUS_GOOD;
    }
    // A value need not be terminated within the option's size.
    const size_t limit = d.size > 0 ? static_cast<size_t>(d.size) - 1 : 0;
    const char *text = static_cast<const char *>(value);
    const std::string given(text, strnlen(text, limit));
    const int entry = named_entry(names_of(s, option), given.c_str(), option == OPT_PAPERSIZE);
    if (entry < 0)
        return SANE_STATUS_INVAL;
    if (strcmp(d.constraint.string_list[entry], s.h.val[option].s) == 0)
        return SANE_STATUS_GOOD;
    if (option == OPT_SOURCE)
        set_source(s, entry);
    else if (option == OPT_MODE)
        set_mode(s, entry);
    else
        set_paper_size(s, entry);
    return SANE_STATUS_GOOD;
}

// Copies a value out: a string with its terminator, never more than `size`
// bytes; any other value as its word.
void copy_value(const SaneHandle &s, int option, void *value, SANE_Int size)
{
    const velkor_scanner_t &h = s.h;
    if (!is_string_option(option)) {
        memcpy(value, &h.val[option].w, sizeof(SANE_Word));
        return;
    }
    if (size <= 0)
        return;
    const char *text = h.val[option].s != nullptr ? h.val[option].s : "";
    const size_t n = strnlen(text, static_cast<size_t>(size) - 1);
    memcpy(value, text, n);
    static_cast<char *>(value)[n] = '\0';
}

// The value a set left differs from the one handed over.
bool differs(const SaneHandle &s, int option, const void *value, SANE_Int size)
{
    if (!is_string_option(option))
        return memcmp(value, &s.h.val[option].w, sizeof(SANE_Word)) != 0;
    const size_t limit = size > 0 ? static_cast<size_t>(size) - 1 : 0;
    const char *text = static_cast<const char *>(value);
    return std::string(text, strnlen(text, limit)) != s.h.val[option].s;
}

// What a front end sees of an option: the parts of its descriptor that can
// change, and its value.
struct Seen {
    SANE_Int cap = 0, size = 0;
    const void *constraint = nullptr;
    std::string entries, value;
    bool operator==(const Seen &o) const
    {
        return cap == o.cap && size == o.size && constraint == o.constraint &&
               entries == o.entries && value == o.value;
    }
};

// The options as a front end sees them, and the parameters they give.
struct TableView {
    Seen options[NUM_OPTIONS];
    SANE_Parameters params;
};

TableView view_of(const SaneHandle &s)
{
    const velkor_scanner_t &h = s.h;
    TableView v{};
    for (int i = 0; i < NUM_OPTIONS; i++) {
        const SANE_Option_Descriptor &d = h.opt[i];
        Seen &seen = v.options[i];
        seen.cap = d.cap;
        seen.size = d.size;
        if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
            seen.constraint = d.constraint.range;
        } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
            seen.constraint = d.constraint.word_list;
        } else if (d.constraint_type == SANE_CONSTRAINT_STRING_LIST) {
            seen.constraint = d.constraint.string_list;
            for (const SANE_String_Const *e = d.constraint.string_list; *e != nullptr; ++e)
                seen.entries.append(*e).push_back('\0');
        }
        if (is_string_option(i))
            seen.value = h.val[i].s != nullptr ? h.val[i].s : "";
        else
            seen.value.assign(reinterpret_cast<const char *>(&h.val[i].w), sizeof(SANE_Word));
    }
    v.params = tamrik::SaneParameters(tamrik::ImageParameters(h));
    return v;
}

// The reload bits for a set of `option` that turned the table from `before`
// into `after`: other options (or the option's own descriptor) changed, the
// parameters changed.
SANE_Int reload_info(const TableView &before, const TableView &after, int option)
{
    SANE_Int info = 0;
    for (int i = 0; i < NUM_OPTIONS; i++) {
        Seen was = before.options[i];
        if (i == option)
            was.value = after.options[i].value;
        if (!(was == after.options[i]))
            info |= SANE_INFO_RELOAD_OPTIONS;
    }
    if (memcmp(&before.params, &after.params, sizeof before.params) != 0)
        info |= SANE_INFO_RELOAD_PARAMS;
    return info;
}

// The SET_VALUE action on a handle's option.
SANE_Status set_option(SaneHandle &s, int option, void *value, SANE_Int *info)
{
    const SANE_Option_Descriptor &d = s.h.opt[option];
    if (!SANE_OPTION_IS_SETTABLE(d.cap) || !is_active(d))
        return SANE_STATUS_INVAL;
    const SANE_Int size = d.size;
    const TableView before = view_of(s);
    const SANE_Status status = set_value(s, option, value);
    if (status != SANE_STATUS_GOOD)
        return status;
    SANE_Int bits = reload_info(before, view_of(s), option);
    if (differs(s, option, value, size)) {
        // The value taken goes back to the front end.
        copy_value(s, option, value, size);
        bits |= SANE_INFO_INEXACT;
    }
    if (info != nullptr)
        *info = bits;
    return SANE_STATUS_GOOD;
}

// After a switch to the feeder the paper size must be one the feeder takes:
// anything else falls back to A4.
bool keep_paper_size_on_feeder(SaneHandle &s)
{
    velkor_scanner_t &h = s.h;
    const char *value = h.val[OPT_PAPERSIZE].s != nullptr ? h.val[OPT_PAPERSIZE].s : "";
    for (const SANE_String_Const *entry = s.paperSize_list; *entry != nullptr; ++entry) {
        DBG_INFO("%s - %s\n", value, *entry);
        if (strcmp(value, *entry) == 0)
            return true;
    }
    use_paper(s, tamrik::kPaperSizes[ScanSize_A4]);
    return false;
}

// The resolution as the list in force allows it.
void keep_resolution_in_list(velkor_scanner_t &h)
{
    const SANE_Word w =
        nearest_entry(h.opt[OPT_RESOLUTION].constraint.word_list, h.val[OPT_RESOLUTION].w);
    if (w != h.val[OPT_RESOLUTION].w) {
        h.val[OPT_RESOLUTION].w = w;
        h.user_params.xResolution = h.user_params.yResolution = static_cast<unsigned int>(w);
    }
}

// The table for the flatbed or the feeder: the resolutions each offers,
// preview on the flatbed only, blank sheets left out on the feeder only, the
// paper sizes each takes. A paper size that the corners held where the
// source before put it (`placed`) is placed where its sheet lies on the new
// source; any other area stays as it is.
void use_source(SaneHandle &s, bool feeder, bool placed)
{
    velkor_scanner_t &h = s.h;
    const DeviceFacts &facts = facts_of(h);
    h.opt[OPT_RESOLUTION].constraint.word_list =
        feeder ? facts.feeder_resolutions : facts.resolutions;
    keep_resolution_in_list(h);
    set_active(h.opt[OPT_PREVIEW], !feeder);
    set_active(h.opt[OPT_SKIP_BLANK], feeder);
    build_paper_list(s, feeder);
    if (feeder && !keep_paper_size_on_feeder(s))
        return;
    if (placed)
        use_paper(s, tamrik::kPaperSizes[h.pageSize]);
}

} // namespace

namespace tamrik
{

size_t max_string_size(const SANE_String_Const *list)
{
    size_t longest = 0;
    for (; list != nullptr && *list != nullptr; ++list) {
        const size_t n = strlen(*list);
        if (n > longest)
            longest = n;
    }
    return longest + 1;
}

void init_options(SaneHandle *s)
{
    DBG_INFO("init_options\n");
    velkor_scanner_t &h = s->h;
    for (int i = 0; i < NUM_OPTIONS; i++) {
        h.opt[i] = SANE_Option_Descriptor{};
        h.opt[i].size = sizeof(SANE_Word);
        h.opt[i].cap = kSelectable;
        h.val[i].w = 0;
    }

    // The handle's own lists: the sources as initialisation named them for
    // this client, the paper sizes in the flatbed form.
    size_t n = 0;
    for (size_t i = 0; i < 2 && ::source_list[i] != nullptr; i++) {
        s->source_text[n] = ::source_list[i];
        s->source_list[n] = s->source_text[n].c_str();
        n++;
    }
    s->source_list[n] = nullptr;
    build_paper_list(*s, false);

    for (int i = 0; i < NUM_OPTIONS; i++) {
        const OptionRow &row = kOptionTable[i];
        SANE_Option_Descriptor &d = h.opt[i];
        d.name = row.name;
        d.title = TL(row.title);
        d.desc = TL(row.desc);
        d.type = row.type;
        d.unit = row.unit;
        d.cap = row.cap;
        set_constraint(*s, d, row.constraint);
        if (row.type != SANE_TYPE_STRING) {
            h.val[i].w = row.initial.word;
            continue;
        }
        d.size = static_cast<SANE_Int>(max_string_size(d.constraint.string_list));
        const char *first = d.constraint.string_list[0];
        if (row.initial.paper >= 0)
            store_string(*s, i, TL(tamrik::kPaperSizes[row.initial.paper].name));
        else
            store_string(*s, i, first != nullptr ? first : "");
    }
    h.user_params.ScanSource = ScanSource_Flatbed;
    h.user_params.ScanColor = TrueColor;
    h.user_params.xResolution = 300;
    h.user_params.yResolution = 300;
    use_paper(*s, tamrik::kPaperSizes[ScanSize_FullSize]);

    if (h.device.isSupportADF) {
        DBG_INFO("Scanner supports ADF!\n");
    } else {
        set_active(h.opt[OPT_SOURCE], false);
        s->source_list[1] = nullptr;
        h.opt[OPT_SOURCE].size = static_cast<SANE_Int>(max_string_size(s->source_list));
        DBG_INFO("Scanner has not ADF!\n");
    }
    mode_update(s, h.val[OPT_MODE].s);
}

SANE_Status mode_update(SaneHandle *s, SANE_String_Const val)
{
    switch_source(*s, val, paper_in_force(s->h, IsFeeder(s->h)));
    return SANE_STATUS_GOOD;
}

} // namespace tamrik

namespace
{

SANE_Status control_option(SaneHandle &s, SANE_Int option, int act, void *value, SANE_Int *info)
{
    // The page being handed out keeps the options it was started with: a
    // value set now would count for nothing, so it is refused until the
    // page's end has been read (and then counts for the next one).
    if ((act == SANE_ACTION_SET_VALUE || act == SANE_ACTION_SET_AUTO) && s.job->Delivering()) {
        DBG_INFO("sane_control_option: option %d cannot change while a page is read\n", option);
        return SANE_STATUS_DEVICE_BUSY;
    }
    switch (act) {
    case SANE_ACTION_GET_VALUE:
        DBG_INFO("SANE_ACTION_GET_VALUE, opt=%d\n", option);
        if (value == nullptr)
            return SANE_STATUS_INVAL;
        copy_value(s, option, value, s.h.opt[option].size);
        return SANE_STATUS_GOOD;
    case SANE_ACTION_SET_VALUE:
        DBG_INFO("SANE_ACTION_SET_VALUE, opt=%d\n", option);
        if (value == nullptr)
            return SANE_STATUS_INVAL;
        return set_option(s, option, value, info);
    case SANE_ACTION_SET_AUTO:
        // No option of this table has an automatic value.
        DBG_INFO("SANE_ACTION_SET_AUTO, opt=%d\n", option);
        return SANE_STATUS_INVAL;
    default:
        return SANE_STATUS_INVAL;
    }
}

} // namespace

extern "C" {

const SANE_Option_Descriptor *sane_tamrik_get_option_descriptor(SANE_Handle handle, SANE_Int option)
{
    SaneHandle *s = tamrik::FindHandle(handle);
    if (s == nullptr || option < 0 || option >= NUM_OPTIONS)
        return nullptr;
    return &s->h.opt[option];
}

SANE_Status sane_tamrik_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                       void *value, SANE_Int *info)
{
    if (info != nullptr)
        *info = 0;
    // The action as a plain number: a front end in C may pass any int, and
    // one that names no action is no value of the enum type in C++.
    int act = 0;
    static_assert(sizeof act == sizeof action, "SANE_Action is int-sized");
    memcpy(&act, &action, sizeof act);
    return tamrik::GuardedStatus("sane_control_option", [=] {
        DBG_INFO("Run into sane_control_option\n");
        SaneHandle *s = tamrik::FindHandle(handle);
        if (s == nullptr || option < 0 || option >= NUM_OPTIONS)
            return SANE_STATUS_INVAL;
        return control_option(*s, option, act, value, info);
    });
}

} // extern "C"
