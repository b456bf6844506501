#include "core/sane/options.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "common/debugtool.h"
#include "core/sane/client.h"

namespace
{

// Quantisation of every length range: a tenth of a millimetre.
constexpr SANE_Word kLengthStep = SANE_FIX(0.1);
// The flatbed's width, the right edge of a scanner whose reference corner is
// at the right rear, and the feeder's centre line.
constexpr SANE_Word kBedWidth = SANE_FIX(215.9);
constexpr SANE_Word kFeederCentre = SANE_FIX(107.95);
// The feeder takes no more than this.
constexpr SANE_Word kFeederMaxResolution = 600;

} // namespace

extern "C" {
const SANE_Range x_range = {0, SANE_FIX(205), kLengthStep};
const SANE_Range y_range = {0, SANE_FIX(286), kLengthStep};
const SANE_Range w_range = {0, SANE_FIX(216), kLengthStep};
const SANE_Range h_range = {0, SANE_FIX(297), kLengthStep};
}

namespace tamrik
{

const SANE_Word resbit_list[] = {6, 100, 200, 300, 400, 600, 1200};
const SANE_Word adf_resbit_list[] = {5, 100, 200, 300, 400, 600};
const SANE_Word resbit_list_simple_scan[] = {5, 75, 150, 300, 600, 1200};

} // namespace tamrik

namespace
{

using tamrik::SaneHandle;

// A text of the table and whether it is shown translated.
struct Text {
    const char *text;
    bool translated;
};
constexpr Text tl(const char *text)
{
    return {text, true};
}
constexpr Text plain(const char *text)
{
    return {text, false};
}
const char *shown(const Text &t)
{
    return t.translated ? TL(t.text) : t.text;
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
    Text title;
    Text desc;
    SANE_Value_Type type;
    SANE_Unit unit;
    SANE_Int cap;
    Constraint constraint;
    Initial initial;
};

constexpr SANE_Int kSelectable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
constexpr SANE_Int kReadOnly = SANE_CAP_SOFT_DETECT;
constexpr SANE_Int kReadOnlyInactive = SANE_CAP_SOFT_DETECT | SANE_CAP_INACTIVE;

// The option table as a new handle has it, in the order of velkor_sane_Option.
// Sizes follow from the type: a word, or for a string the room its list needs.
// clang-format off
const OptionRow kOptionTable[NUM_OPTIONS] = {
    {nullptr, plain("Number of options"),
     plain("Read-only option that specifies how many options a specific devices supports."),
     SANE_TYPE_INT, SANE_UNIT_NONE, kReadOnly, Constraint::None, word(NUM_OPTIONS)},
    {"source", tl(N_("Scan source")),
     plain("Selects the scan source (such as a document-feeder)."),
     SANE_TYPE_STRING, SANE_UNIT_NONE, kSelectable, Constraint::Sources, first_entry()},
    {"mode", tl(N_("Scan mode")),
     plain("Selects the scan mode (e.g., lineart, monochrome, or color)."),
     SANE_TYPE_STRING, SANE_UNIT_NONE, kSelectable, Constraint::Modes, first_entry()},
    {"resolution", plain("Scan resolution"),
     plain("Sets the resolution of the scanned image."),
     SANE_TYPE_INT, SANE_UNIT_DPI, kSelectable, Constraint::Resolutions, word(300)},
    {"preview", plain("Preview"),
     plain("Request a preview-quality scan."),
     SANE_TYPE_BOOL, SANE_UNIT_NONE, kReadOnly, Constraint::None, word(SANE_FALSE)},
    {"Page Size", tl(N_("Page Size")),
     tl(N_("Page Size")),
     SANE_TYPE_STRING, SANE_UNIT_NONE, kSelectable, Constraint::PaperSizes,
     paper_size(ScanSize_A4)},
    {"page-width", tl(N_("Page width")),
     plain("Specifies the width of the media.  Required for automatic centering of sheet-fed scans."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kReadOnlyInactive, Constraint::WRange, word(SANE_FIX(216))},
    {"page-height", tl(N_("Page height")),
     plain("Specifies the height of the media."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kReadOnlyInactive, Constraint::HRange, word(SANE_FIX(297))},
    {"tl-x", tl(N_("Top-left x")),
     plain("Top-left x position of scan area."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kReadOnly, Constraint::XRange, word(0)},
    {"tl-y", tl(N_("Top-left y")),
     plain("Top-left y position of scan area."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kReadOnly, Constraint::YRange, word(0)},
    {"br-x", tl(N_("Bottom-right x")),
     plain("Bottom-right x position of scan area."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kReadOnly, Constraint::WRange, word(SANE_FIX(216))},
    {"br-y", tl(N_("Bottom-right y")),
     plain("Bottom-right y position of scan area."),
     SANE_TYPE_FIXED, SANE_UNIT_MM, kReadOnly, Constraint::HRange, word(SANE_FIX(297))},
};
// clang-format on

// Sums and differences of values that nobody checked wrap around instead of
// overflowing.
SANE_Word plus(SANE_Word a, SANE_Word b)
{
    return static_cast<SANE_Word>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
SANE_Word minus(SANE_Word a, SANE_Word b)
{
    return static_cast<SANE_Word>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

bool is_string_option(int option)
{
    return option == OPT_SOURCE || option == OPT_MODE || option == OPT_PAPERSIZE;
}

// Stores at most `limit` characters of text, terminated, as the value of a
// string option; the copy it replaces goes.
void store_string(SaneHandle &s, int option, const char *text, size_t limit = SIZE_MAX)
{
    s.string_value[option].assign(text, strnlen(text, limit));
    s.h.val[option].s = s.string_value[option].data();
}

// True when value equals the first strlen(value) characters of name,
// ignoring case: an empty value or any leading part of a name selects it.
bool leading_part_of(const char *value, const char *name)
{
    return strncasecmp(value, name, strlen(value)) == 0;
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

void set_constraint(SaneHandle &s, SANE_Option_Descriptor &d, Constraint c)
{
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
        d.constraint.word_list = tamrik::Quirks().simple_scan_style
                                     ? tamrik::resbit_list_simple_scan
                                     : tamrik::resbit_list;
        break;
    case Constraint::XRange:
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = &x_range;
        break;
    case Constraint::YRange:
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = &y_range;
        break;
    case Constraint::WRange:
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = &w_range;
        break;
    case Constraint::HRange:
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = &h_range;
        break;
    }
}

// Puts the area of the page width in force across the bed: centred on the
// feeder's centre line, flush with the right edge of a right-rear bed, or at
// the origin.
void place_horizontally(SaneHandle &s)
{
    velkor_scanner_t &h = s.h;
    const SANE_Word width = h.val[OPT_WIDTH].w;
    if (h.user_params.ScanSource == ScanSource_ADF) {
        h.val[OPT_TL_X].w = kFeederCentre - width / 2;
        h.val[OPT_BR_X].w = plus(h.val[OPT_TL_X].w, width);
    } else if (h.device.isRightRearBP) {
        h.val[OPT_BR_X].w = kBedWidth;
        h.val[OPT_TL_X].w = minus(kBedWidth, width);
    } else {
        h.val[OPT_TL_X].w = 0;
        h.val[OPT_BR_X].w = width;
    }
}

void set_source(SaneHandle &s, const char *text, size_t limit)
{
    velkor_scanner_t &h = s.h;
    store_string(s, OPT_SOURCE, text, limit);
    const char *value = h.val[OPT_SOURCE].s;
    DBG_INFO("source: %s\n", value);
    if (leading_part_of(value, TL("Flatbed")) || leading_part_of(value, "Flatbed"))
        h.user_params.ScanSource = ScanSource_Flatbed;
    else if (leading_part_of(value, TL("Automatic Document Feeder")) ||
             leading_part_of(value, "Automatic Document Feeder") || leading_part_of(value, "ADF"))
        h.user_params.ScanSource = ScanSource_ADF;
    else
        h.user_params.ScanSource = ScanSource_Flatbed;
    tamrik::mode_update(&s, value);
}

void set_mode(SaneHandle &s, const char *text, size_t limit)
{
    velkor_scanner_t &h = s.h;
    const std::string value(text, strnlen(text, limit));
    tamrik::mode_update(&s, value.c_str());
    store_string(s, OPT_MODE, value.c_str());
    DBG_INFO("mode: %s\n", value.c_str());
    if (leading_part_of(value.c_str(), TL("Black & White")) ||
        leading_part_of(value.c_str(), "Black & White"))
        h.user_params.ScanColor = BlackWhite;
    else if (leading_part_of(value.c_str(), TL("Gray")) || leading_part_of(value.c_str(), "Gray"))
        h.user_params.ScanColor = Gray;
    else
        h.user_params.ScanColor = TrueColor;
}

void set_paper_size(SaneHandle &s, const char *text, size_t limit)
{
    velkor_scanner_t &h = s.h;
    store_string(s, OPT_PAPERSIZE, text, limit);
    h.hasXYPositionFromApp = true;
    const char *value = h.val[OPT_PAPERSIZE].s;
    DBG_INFO("set paper size: %s\n", value);
    // A value matches a size when it begins with the whole name.
    for (const tamrik::PaperSize &row : tamrik::kPaperSizes) {
        const char *name = TL(row.name);
        if (strncasecmp(value, name, strlen(name)) != 0)
            continue;
        h.pageSize = row.size;
        if (row.size != ScanSize_Custom) {
            h.val[OPT_WIDTH].w = h.val[OPT_BR_X].w = row.width;
            h.val[OPT_HEIGHT].w = h.val[OPT_BR_Y].w = row.height;
            h.val[OPT_TL_X].w = h.val[OPT_TL_Y].w = 0;
        }
        break;
    }
    place_horizontally(s);
}

// A corner moved by the client makes the area a custom one.
void make_custom(SaneHandle &s)
{
    store_string(s, OPT_PAPERSIZE, TL(tamrik::kPaperSizes[ScanSize_Custom].name));
    s.h.pageSize = ScanSize_Custom;
}

void set_value(SaneHandle &s, int option, const void *value)
{
    velkor_scanner_t &h = s.h;
    if (is_string_option(option)) {
        // A value need not be terminated within the option's size.
        const char *text = static_cast<const char *>(value);
        const SANE_Int size = h.opt[option].size;
        const size_t limit = size > 0 ? static_cast<size_t>(size) - 1 : 0;
        if (option == OPT_SOURCE)
            set_source(s, text, limit);
        else if (option == OPT_MODE)
            set_mode(s, text, limit);
        else
            set_paper_size(s, text, limit);
        return;
    }
    SANE_Word w;
    memcpy(&w, value, sizeof w);
    switch (option) {
    case OPT_NUM_OPTS:
        break;
    case OPT_RESOLUTION:
        h.val[OPT_RESOLUTION].w = w;
        h.user_params.xResolution = static_cast<unsigned int>(w);
        DBG_INFO("resolution, opt=%d\n", w);
        break;
    case OPT_PREVIEW:
        h.val[OPT_PREVIEW].w = w;
        break;
    case OPT_WIDTH:
        h.val[OPT_WIDTH].w = w;
        h.val[OPT_BR_X].w = plus(w, h.val[OPT_TL_X].w);
        break;
    case OPT_HEIGHT:
        h.val[OPT_HEIGHT].w = w;
        h.val[OPT_BR_Y].w = plus(w, h.val[OPT_TL_Y].w);
        break;
    case OPT_TL_X:
    case OPT_TL_Y:
        h.val[option].w = w;
        h.hasXYPositionFromApp = true;
        break;
    case OPT_BR_X:
        h.val[OPT_BR_X].w = w;
        h.val[OPT_WIDTH].w = minus(w, h.val[OPT_TL_X].w);
        make_custom(s);
        break;
    case OPT_BR_Y:
        h.val[OPT_BR_Y].w = w;
        h.val[OPT_HEIGHT].w = minus(w, h.val[OPT_TL_Y].w);
        make_custom(s);
        break;
    }
}

// Copies a value out: a string with its terminator, never more than the
// option's size; any other value as its word.
void get_value(const SaneHandle &s, int option, void *value)
{
    const velkor_scanner_t &h = s.h;
    if (!is_string_option(option)) {
        memcpy(value, &h.val[option].w, sizeof(SANE_Word));
        return;
    }
    const SANE_Int size = h.opt[option].size;
    if (size <= 0)
        return;
    const char *text = h.val[option].s != nullptr ? h.val[option].s : "";
    const size_t n = strnlen(text, static_cast<size_t>(size) - 1);
    memcpy(value, text, n);
    static_cast<char *>(value)[n] = '\0';
}

// After a switch to the feeder the paper size must be one the feeder takes:
// anything else falls back to A4 at the origin.
void keep_paper_size_on_feeder(SaneHandle &s)
{
    velkor_scanner_t &h = s.h;
    const char *value = h.val[OPT_PAPERSIZE].s != nullptr ? h.val[OPT_PAPERSIZE].s : "";
    for (const SANE_String_Const *entry = s.paperSize_list; *entry != nullptr; ++entry) {
        DBG_INFO("%s - %s\n", value, *entry);
        if (strcmp(value, *entry) == 0)
            return;
    }
    store_string(s, OPT_PAPERSIZE, TL(tamrik::kPaperSizes[ScanSize_A4].name));
    h.pageSize = ScanSize_A4;
    h.val[OPT_WIDTH].w = h.val[OPT_BR_X].w = tamrik::kPaperSizes[ScanSize_A4].width;
    h.val[OPT_HEIGHT].w = h.val[OPT_BR_Y].w = tamrik::kPaperSizes[ScanSize_A4].height;
    h.val[OPT_TL_X].w = h.val[OPT_TL_Y].w = 0;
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
        d.title = shown(row.title);
        d.desc = shown(row.desc);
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
    h.pageSize = ScanSize_A4;

    if (h.device.isSupportADF) {
        DBG_INFO("Scanner supports ADF!\n");
    } else {
        h.opt[OPT_SOURCE].cap = SANE_CAP_INACTIVE;
        s->source_list[1] = nullptr;
        h.opt[OPT_SOURCE].size = static_cast<SANE_Int>(max_string_size(s->source_list));
        DBG_INFO("Scanner has not ADF!\n");
    }
    mode_update(s, h.val[OPT_MODE].s);
}

SANE_Status mode_update(SaneHandle *s, SANE_String_Const val)
{
    velkor_scanner_t &h = s->h;
    DBG_INFO("mode_update val=%s\n", val != nullptr ? val : "(null)");
    if (val == nullptr)
        return SANE_STATUS_GOOD;
    if (strcmp(val, TL("Flatbed")) == 0 || strcmp(val, "Flatbed") == 0) {
        h.opt[OPT_RESOLUTION].constraint.word_list =
            Quirks().simple_scan_style ? resbit_list_simple_scan : resbit_list;
        h.opt[OPT_PREVIEW].cap = kReadOnly;
        if (!h.device.isRightRearBP) {
            h.val[OPT_TL_X].w = 0;
            h.val[OPT_BR_X].w = h.val[OPT_WIDTH].w;
        } else if (h.hasXYPositionFromApp) {
            h.val[OPT_BR_X].w = kBedWidth;
            h.val[OPT_TL_X].w = minus(kBedWidth, h.val[OPT_WIDTH].w);
        }
        build_paper_list(*s, false);
    } else if (strcmp(val, TL("Automatic Document Feeder")) == 0 ||
               strcmp(val, "Automatic Document Feeder") == 0) {
        h.opt[OPT_RESOLUTION].constraint.word_list = adf_resbit_list;
        if (h.val[OPT_RESOLUTION].w > kFeederMaxResolution) {
            h.val[OPT_RESOLUTION].w = kFeederMaxResolution;
            h.user_params.xResolution = h.user_params.yResolution = kFeederMaxResolution;
        }
        h.opt[OPT_PREVIEW].cap = SANE_CAP_INACTIVE;
        h.val[OPT_TL_X].w = kFeederCentre - h.val[OPT_WIDTH].w / 2;
        h.val[OPT_BR_X].w = plus(h.val[OPT_TL_X].w, h.val[OPT_WIDTH].w);
        build_paper_list(*s, true);
        keep_paper_size_on_feeder(*s);
    }
    return SANE_STATUS_GOOD;
}

} // namespace tamrik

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
    DBG_INFO("Run into sane_control_option\n");
    if (info != nullptr)
        *info = 0;
    SaneHandle *s = tamrik::FindHandle(handle);
    if (s == nullptr || option < 0 || option >= NUM_OPTIONS)
        return SANE_STATUS_INVAL;
    // The action as a plain number: a front end in C may pass any int, and
    // one that names no action is no value of the enum type in C++.
    int act = 0;
    static_assert(sizeof act == sizeof action, "SANE_Action is int-sized");
    memcpy(&act, &action, sizeof act);
    try {
        switch (act) {
        case SANE_ACTION_GET_VALUE:
            DBG_INFO("SANE_ACTION_GET_VALUE, opt=%d\n", option);
            if (value == nullptr)
                return SANE_STATUS_INVAL;
            get_value(*s, option, value);
            return SANE_STATUS_GOOD;
        case SANE_ACTION_SET_VALUE:
            DBG_INFO("SANE_ACTION_SET_VALUE, opt=%d\n", option);
            if (value == nullptr)
                return SANE_STATUS_INVAL;
            set_value(*s, option, value);
            if (option != OPT_NUM_OPTS && info != nullptr)
                *info |= SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
            return SANE_STATUS_GOOD;
        case SANE_ACTION_SET_AUTO:
            DBG_INFO("SANE_ACTION_SET_AUTO, opt=%d\n", option);
            return SANE_STATUS_GOOD;
        default:
            return SANE_STATUS_GOOD;
        }
    } catch (const std::bad_alloc &) {
        return SANE_STATUS_NO_MEM;
    }
}

} // extern "C"
