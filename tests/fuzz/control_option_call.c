/* sane_tamrik_control_option called as a C front end calls it: in C any int
 * is a value of the action's enum type, also one that names no action. */
#include <sane/sane.h>

SANE_Status sane_tamrik_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                       void *value, SANE_Int *info);

SANE_Status control_option_from_c(SANE_Handle handle, SANE_Int option, int action, void *value,
                                  SANE_Int *info)
{
    return sane_tamrik_control_option(handle, option, action, value, info);
}
