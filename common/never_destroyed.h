/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Storage for a process-wide object that is built once and never destroyed.
 * A host may call the backend from its own exit handler (sane_tamrik_exit
 * from an atexit function, say); by then the destructors of the library's
 * global objects may already have run. An object kept here has none that
 * runs at exit: it stays usable to the end of the process. */
#ifndef TAMRIK_COMMON_NEVER_DESTROYED_H
#define TAMRIK_COMMON_NEVER_DESTROYED_H

#include <new>
#include <utility>

template <typename T> class NeverDestroyed
{
  public:
    template <typename... Args> explicit NeverDestroyed(Args &&...args)
    {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed &) = delete;
    NeverDestroyed &operator=(const NeverDestroyed &) = delete;

    T &get()
    {
        return *std::launder(reinterpret_cast<T *>(storage_));
    }
    T *operator->()
    {
        return &get();
    }
    T &operator*()
    {
        return get();
    }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

#endif
