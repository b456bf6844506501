/* The debug log: three levels, each with its own stdio sink. Nothing is
 * written until a sink is set, by the trigger file at initialisation, by a
 * host through px_dbg_start, or through g_print2std. */
#ifndef TAMRIK_COMMON_DEBUGTOOL_H
#define TAMRIK_COMMON_DEBUGTOOL_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

extern FILE *g_err_file;
extern FILE *g_warn_file;
extern FILE *g_info_file;
extern int g_print2std;
/* The stream the backend opened for the trigger file; never closed. */
extern FILE *debug_file;

void px_dbg_start(FILE *err, FILE *warn, FILE *info);

void __DBG_INFO(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void __DBG_WARN(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void __DBG_ERR(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

/* Every trace line goes through these, so that the caller's file and line
 * are the ones printed. */
#define DBG_INFO(...) __DBG_INFO(__FILE__, __LINE__, __VA_ARGS__)
#define DBG_WARN(...) __DBG_WARN(__FILE__, __LINE__, __VA_ARGS__)
#define DBG_ERR(...) __DBG_ERR(__FILE__, __LINE__, __VA_ARGS__)

#endif
