/* The printers a user's listings have found, remembered in a small file of
 * the user's own between one program and the next, so that a listing can ask
 * them at once instead of waiting for the broadcast.
 *
 * The file is $XDG_CACHE_HOME/tamrik/printers (XDG_CACHE_HOME taken only when
 * it is an absolute path), else ~/.cache/tamrik/printers, the home folder
 * being $HOME or, without it, the user's entry in the password database.
 * Its lines, after an optional comment (lines beginning with '#'):
 *
 *   ADDRESS<TAB>OBJECT-ID<TAB>SERIAL<TAB>LAST-SEEN
 *
 * ADDRESS the dotted IPv4 address of one host, as inet_ntop writes it;
 * OBJECT-ID the printer's sysObjectID in dotted decimal; SERIAL its serial
 * number (at most 31 printable ASCII characters, possibly none); LAST-SEEN
 * the seconds since 1970-01-01 UTC when it last answered. Every line ends
 * with a newline, each address comes once, and there are at most
 * kMostRememberedPrinters lines of printers.
 *
 * The file is read only when it is a regular file owned by the user, in a
 * folder owned by the user that nobody else may write, and reached without
 * following a symbolic link at either; a file that is anything else, or that
 * is not exactly of the form above, is ignored as a whole. It is written
 * whole into a new file of the same folder (mode 0600), flushed to the disk
 * and renamed over the old name, so that a reader sees either the old file
 * or the new one: whatever was at the name before (a corrupt file, another
 * user's file, a symbolic link) is replaced, never written through. */
#ifndef TAMRIK_COMMON_PRINTER_CACHE_H
#define TAMRIK_COMMON_PRINTER_CACHE_H

#include <stddef.h>

#include <string>
#include <vector>

// A remembered printer: one line of the file.
struct RememberedPrinter {
    std::string address;
    std::string objectId;
    std::string serial;
    long long lastSeen = 0;

    bool operator==(const RememberedPrinter &other) const
    {
        return address == other.address && objectId == other.objectId && serial == other.serial &&
               lastSeen == other.lastSeen;
    }
};

// The most printers a file holds, and the most bytes it may have.
constexpr size_t kMostRememberedPrinters = 64;
constexpr size_t kMostPrinterCacheBytes = 16384;

/* A printer as the file keeps it: the serial cut to 31 characters, and
 * every character of it that the file cannot hold (anything but printable
 * ASCII) written as '?'. */
RememberedPrinter TamrikRememberedPrinter(const std::string &address, const std::string &objectId,
                                          const std::string &serial, long long lastSeen);

/* The printers of a file's text; false, with the reason in *why (naming the
 * line), when the text is not a well-formed file, and then *printers is
 * empty. Does no I/O. */
bool TamrikParsePrinterCache(const std::string &text, std::vector<RememberedPrinter> *printers,
                             std::string *why);
/* The text of a file holding printers (each well-formed, at most
 * kMostRememberedPrinters of them, each address once). */
std::string TamrikFormatPrinterCache(const std::vector<RememberedPrinter> &printers);

/* The path of the file, or empty when the user has no home folder to hold
 * it. */
std::string TamrikPrinterCachePath();

enum class PrinterCacheRead {
    Read,    // *printers holds the file's printers
    Missing, // there is no file (or no folder for it) yet
    Ignored, // there is something, but it is not to be trusted: *why says why
};
/* Reads the file at path under the rules above. */
PrinterCacheRead TamrikReadPrinterCache(const std::string &path,
                                        std::vector<RememberedPrinter> *printers, std::string *why);
/* Replaces the file at path by one holding printers, making its folder
 * (mode 0700) and the cache folder above it when they are missing; false,
 * with the reason in *why, when it could not be done safely. */
bool TamrikWritePrinterCache(const std::string &path,
                             const std::vector<RememberedPrinter> &printers, std::string *why);

#endif
