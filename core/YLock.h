#ifndef YELVO_YLOCK_H
#define YELVO_YLOCK_H

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>

// The library's one lock type. Several owners lock it again on the thread that
// already holds it (the send task packs under the server mutex, the client's
// packer re-enters the client mutex), which a plain Linux mutex would deadlock on.
typedef ACE_Recursive_Thread_Mutex YLock;
typedef ACE_Guard<YLock> YLockGuard;

#endif
