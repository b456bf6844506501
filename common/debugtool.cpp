#include "common/debugtool.h"

#include <stdarg.h>

extern "C" {
FILE *g_err_file = nullptr;
FILE *g_warn_file = nullptr;
FILE *g_info_file = nullptr;
int g_print2std = 0;
FILE *debug_file = nullptr;
}

namespace
{

// Prefixes are "INFO: ", "WARN: " and "ERR : ", all equally wide.
// One level's work: write prefix and message to its sink and flush, or, with
// no sink and g_print2std set, attach the standard stream for the next call.
__attribute__((format(printf, 6, 0))) void log_to(FILE *&sink, FILE *standard, const char *tag,
                                                  const char *file, int line, const char *format,
                                                  va_list args)
{
    if (sink == nullptr) {
        if (g_print2std != 0)
            sink = standard;
        return;
    }
    // One line at a time, whole, when several threads write.
    flockfile(sink);
    fprintf(sink, "%s: File[ %s ], at Line[ %-5d ] : ", tag, file, line);
    vfprintf(sink, format, args);
    fflush(sink);
    funlockfile(sink);
}

} // namespace

extern "C" {

void px_dbg_start(FILE *err, FILE *warn, FILE *info)
{
    if (err != nullptr) {
        g_err_file = err;
        g_warn_file = warn;
    }
    if (info != nullptr)
        g_info_file = info;
}

#define TAMRIK_LEVEL(fn, sink, standard, tag)                                                      \
    void fn(const char *file, int line, const char *format, ...)                                   \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        log_to(sink, standard, tag, file, line, format, args);                                     \
        va_end(args);                                                                              \
    }

TAMRIK_LEVEL(__DBG_INFO, g_info_file, stdout, "INFO")
TAMRIK_LEVEL(__DBG_WARN, g_warn_file, stderr, "WARN")
TAMRIK_LEVEL(__DBG_ERR, g_err_file, stderr, "ERR ")

#undef TAMRIK_LEVEL
}
