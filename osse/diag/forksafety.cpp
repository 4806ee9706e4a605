// The fork handlers of the diagnostics. See forksafety.h for what each one takes and why in this
// order.
#include "osse/diag/forksafety.h"

#include <pthread.h>

#include "osse/sys/thread.h"

namespace {

void prepare() noexcept {
  ossLogForkPrepare();
  ossMemForkPrepare();
  gtraceForkPrepare();
}

void parent() noexcept {
  ossMemForkParent();
  ossLogForkParent();
}

void child() noexcept {
  ossThreadForkChild();  // first: whatever the others record from now on carries the child's id
  ossMemForkChild();
  ossLogForkChild();
  gtraceForkChild();
}

// Registered when the library is loaded, before any of its state can be held by anyone. The
// library is never unloaded while the program runs.
[[maybe_unused]] const int g_registered = ::pthread_atfork(prepare, parent, child);

}  // namespace
