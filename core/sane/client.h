/* The calling program as the backend sees it: its name, the translated
 * texts it is shown, and the value lists built for it at initialisation
 * (modes, sources and paper sizes). */
#ifndef TAMRIK_SANE_CLIENT_H
#define TAMRIK_SANE_CLIENT_H

#include <stdbool.h>

#include <sane/sane.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAMRIK_TEXT_DOMAIN "sane_tamrik_drv"

/* Process-wide state, shared by all handles. */
extern char gApplicationName[128];
extern bool gIsSimpleScanApp;
extern SANE_String_Const mode_list[4];
extern SANE_String_Const source_list[3];
extern SANE_String_Const paperSize_list[8];

/* The text to show for a built-in English text: translated through the
 * "sane_tamrik_drv" catalogue unless the client asks for none. */
const char *TL(const char *text);
/* Marks a text for the message template where TL is applied later. */
#define N_(text) text

#ifdef __cplusplus
}

namespace tamrik
{

// Reads the name of the running program into gApplicationName and sets
// gIsSimpleScanApp, writing what it finds to the debug log.
void RecogniseClient();

// Builds mode_list, source_list and paperSize_list for the client
// recognised; throws std::bad_alloc when a copy cannot be had.
void BuildValueLists();
// Empties the lists and releases the texts they own.
void ClearValueLists();

// The paper sizes, in the order of the "Page Size" list and of
// SCAN_PAPER_SIZE, which is also the order a value is matched against them.
// "Custom" keeps the size in force; the feeder takes no 4x6 in cards.
struct PaperSize {
    const char *name;
    SCAN_PAPER_SIZE size;
    SANE_Word width, height;
    bool on_feeder;
};
constexpr int kPaperSizeCount = 7;
extern const PaperSize kPaperSizes[kPaperSizeCount];

} // namespace tamrik
#endif

#endif
