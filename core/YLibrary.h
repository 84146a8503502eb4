#ifndef YELVO_YLIBRARY_H
#define YELVO_YLIBRARY_H

// Library start and stop. The shared object's load and unload hooks call these;
// tests that link the static code call them from their main.
void yelvo_library_init();
void yelvo_library_fini();

class ACE_Reactor;

namespace yelvo_internal
{
// Subsystems register what must stop before the logger and ACE go away
// (threads, process-wide loops, class-static holders). Hooks run once, in
// reverse order of registration, at yelvo_library_fini.
typedef void (*ShutdownHook)();
void RegisterShutdownHook(ShutdownHook hook);

// Every reactor the library makes (its own and the process-wide one it
// installs at the start) is ACE's epoll reactor, which has no select
// FD_SETSIZE ceiling: it takes descriptors up to the process's hard
// descriptor limit at its creation (at least the soft one), at most
// MAX_REACTOR_HANDLES. Null when it cannot be made. The reactor owns its
// implementation.
enum { MAX_REACTOR_HANDLES = 65536 };
ACE_Reactor* NewReactor();
}

#endif
