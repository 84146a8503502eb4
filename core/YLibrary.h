#ifndef YELVO_YLIBRARY_H
#define YELVO_YLIBRARY_H

// Library start and stop. The shared object's load and unload hooks call these;
// tests that link the static code call them from their main.
void yelvo_library_init();
void yelvo_library_fini();

namespace yelvo_internal
{
// Subsystems register what must stop before the logger and ACE go away
// (threads, process-wide loops, class-static holders). Hooks run once, in
// reverse order of registration, at yelvo_library_fini.
typedef void (*ShutdownHook)();
void RegisterShutdownHook(ShutdownHook hook);
}

#endif
