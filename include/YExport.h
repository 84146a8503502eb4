#ifndef YELVO_YEXPORT_H
#define YELVO_YEXPORT_H

// Only the exported classes are visible outside libyelvo.so.
#define YELVO_EXPORT __attribute__((visibility("default")))

#endif
