// Load and unload hooks of libyelvo.so.
#include "core/YLibrary.h"

__attribute__((constructor)) static void yelvo_on_load() { yelvo_library_init(); }
__attribute__((destructor)) static void yelvo_on_unload() { yelvo_library_fini(); }
