// Loads the backend, initialises it and returns: the smallest check that the
// library links and starts.
#include <stdio.h>

#include "sane_api/entry.h"

int main()
{
    puts("Enter in SANE test!");
    sane_tamrik_init(nullptr, nullptr);
    return 0;
}
