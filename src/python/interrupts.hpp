#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <functional>
#include <memory>

namespace quarn_radizarari_py {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Runs `body` on a thread of its own while the calling thread, which holds
// the interpreter lock on entry and on return but not in between, looks for
// signals every 100 ms. A signal that Python handles (SIGINT raises
// KeyboardInterrupt) runs its handler on the calling thread; with
// `catch_sigterm` and no handler of the program's own, SIGTERM is caught
// for the call. Either sets the flag handed to `body`, which is expected to
// stop soon and in order, and is waited for. False when a handler raised:
// the exception is set and the caller returns null.
bool run_interruptibly(const std::function<void(const StopFlag&)>& body, bool catch_sigterm);

}  // namespace quarn_radizarari_py
