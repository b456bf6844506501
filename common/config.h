/* The backend configuration file, tamrik.conf, found the SANE way: in each
 * folder of SANE_CONFIG_DIR (separated by ':') in turn, then in the system's
 * sane.d folder. The first readable file is the one used. Its lines are
 * "key value"; blank lines and lines starting with '#' are skipped. */
#ifndef TAMRIK_COMMON_CONFIG_H
#define TAMRIK_COMMON_CONFIG_H

#include <string>

#define TAMRIK_CONFIG_FILE "tamrik.conf"

/* The path of the file in use, or empty when there is none. */
std::string TamrikConfigPath();
/* The value of the first line of the file with this key; false when there is
 * no file or no such line. */
bool TamrikConfigValue(const char *key, std::string &value);

#endif
