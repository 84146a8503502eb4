#ifndef YELVO_PLATFORM_YPROACTORFACTORY_H
#define YELVO_PLATFORM_YPROACTORFACTORY_H

// The library's one way to make a proactor, and the one way to close a
// handle that has had asynchronous operations. See docs/PROACTOR.md.

#include <ace/Proactor.h>

namespace yelvo_platform
{
// A new ACE_Proactor on the epoll implementation (YEpollProactor), with a
// timer queue that is shut before the implementation is deleted. The caller
// owns it; delete it (or close() it) after its loop threads have returned.
// nullptr when it cannot be made.
ACE_Proactor* CreateProactor();

// The close path. Every operation still pending on the handle, on every
// proactor, completes with ECANCELED (delivered on a loop thread); the handle
// leaves every proactor; then it is closed, while no proactor can run I/O on
// that descriptor number. Returns close()'s result (0, or -1 with errno).
// A plain close() with operations pending completes nothing, and is not
// supported.
int CloseHandle(ACE_HANDLE handle);

// Closes a proactor so that it can still be deleted (or closed again)
// safely. In ACE 7.0.8 ACE_Proactor::close() followed by the destructor
// crashes: the destructor's second close() calls through the implementation
// pointer that the first one cleared. Use this instead of
// ACE_Proactor::close(). Returns 0, or -1 for a null proactor.
int CloseProactor(ACE_Proactor* proactor);

// Makes ACE_Proactor::instance() a proactor from CreateProactor(), owned by
// ACE's singleton holder (closed by ACE_Proactor::close_singleton()).
// Returns 0, or -1 when no proactor could be made.
int InstallProcessProactor();
}  // namespace yelvo_platform

#endif
