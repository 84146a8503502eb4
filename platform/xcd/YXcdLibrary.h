#ifndef YELVO_YXCDLIBRARY_H
#define YELVO_YXCDLIBRARY_H

// Stand-in for the closed compression library that the Xceed codec reaches by
// ordinal. Linked into the library; nothing is loaded at run time.
//
// Compressed form: the four bytes "YXZ1", the expanded length as four bytes
// (least significant first), then a raw deflate stream. Anything else is
// refused with YXCD_E_BAD_FORMAT, so a peer using another codec fails loudly.
namespace yxcd
{
enum Ordinal
{
  ORD_INITIALIZE = 5,
  ORD_SHUTDOWN = 6,
  ORD_CREATE_OBJECT = 11,
  ORD_DESTROY_OBJECT = 12,
  ORD_ALLOCATE = 15,
  ORD_FREE = 16,
  ORD_COMPRESS = 171,
  ORD_UNCOMPRESS = 172
};

// Results: 0 is success; failures are never 0 or 1 (1 is the codecs' own
// success code).
enum Result
{
  YXCD_OK = 0,
  YXCD_E_NOT_INITIALISED = 2001,
  YXCD_E_BAD_OBJECT = 2002,
  YXCD_E_BAD_ARGUMENT = 2003,
  YXCD_E_NO_MEMORY = 2004,
  YXCD_E_BAD_FORMAT = 2005,
  YXCD_E_CORRUPT = 2006,
  YXCD_E_TOO_LARGE = 2007,
  YXCD_E_FORCED = 2008
};

// The one output mode: the library allocates the output, the caller frees it
// with ORD_FREE.
enum { YXCD_OUTPUT_ALLOCATED = 1 };

// Largest expanded length the library produces.
enum { YXCD_MAX_EXPANDED = 1 << 20 };

typedef int (*InitializeFn)();                  // 5: 0 on success; counted
typedef void (*ShutdownFn)();                   // 6: undoes one Initialize
typedef void* (*CreateObjectFn)();              // 11: null on failure
typedef void (*DestroyObjectFn)(void* object);  // 12
typedef void* (*AllocateFn)(unsigned size);     // 15: null on failure
typedef void (*FreeFn)(void* buffer);           // 16: null is ignored
// 171 / 172: (object, input, input length, &output, &output length, mode).
// *out is set to a library buffer or null; on failure a buffer may still be
// returned, and the caller frees it.
typedef int (*MemoryFn)(void* object, const void* in, unsigned len, void** out, unsigned* outLen,
                        int mode);

// The entry point for an ordinal, or null.
void* GetProcByOrdinal(int ordinal);
}  // namespace yxcd

// Test hooks: make chosen steps fail, and count what is alive.
namespace yxcd_test
{
enum Failure : unsigned
{
  FAIL_NONE = 0,
  FAIL_INITIALIZE = 1u << 0,
  FAIL_CREATE_OBJECT = 1u << 1,
  FAIL_ALLOCATE = 1u << 2,               // every allocation, outputs included
  FAIL_COMPRESS = 1u << 3,               // fails without an output buffer
  FAIL_COMPRESS_WITH_OUTPUT = 1u << 4,   // fails but returns an output buffer
  FAIL_UNCOMPRESS = 1u << 5,
  FAIL_UNCOMPRESS_WITH_OUTPUT = 1u << 6
};
void SetFailures(unsigned mask);
int LiveBuffers();        // allocated and not yet freed
int LiveObjects();
int InitializeCount();    // Initialize calls not yet shut down
int MemoryCalls();        // calls of 171 and 172 so far
}  // namespace yxcd_test

#endif
