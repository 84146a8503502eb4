#ifndef YELVO_PIPELINE_YSTREAMCORE_H
#define YELVO_PIPELINE_YSTREAMCORE_H

// Receive and send core of a proactor TCP connection, shared by the server
// connection handler and the client connection handler. It owns no socket and
// no lock: the handler posts the reads, calls in on the right thread and holds
// whatever lock its side needs (see each call).
//
// Receiving:
//   int drainInto(ACE_HANDLE h, int& err)
//       Up to three non-blocking recv()s (32,767 bytes each, at most 65,533 in
//       all) appended behind the leftover of earlier drains: the leftover is
//       joined as the bytes arrive (the server's order). Returns the bytes
//       drained (> 0), 0 when the peer closed and nothing was waiting,
//       DRAIN_EMPTY when nothing was waiting (a spurious wake-up: re-arm), or
//       -1 with err = errno on a socket error. A drain of QUICKACK_DRAIN
//       bytes or more sets TCP_QUICKACK, so the ACK leaves at once instead of
//       being delayed (a Nagle sender waits for it).
//   int processDrained(int n, Sink& sink)
//       Cuts the leftover plus the n drained bytes into frames by the header
//       kind, expands each body with the compressor and hands it to
//       sink.deliverBody; an incomplete tail (or one no longer than a header)
//       becomes the new leftover. Raw mode hands the n bytes over as they are.
//   int feed(const char* data, int n, Sink& sink)
//       The same for bytes drained elsewhere (the client drains into its own
//       block and may split on another thread, after the next read is posted):
//       appends them to the leftover, then processes. The caller serialises
//       feed/processDrained calls of one core.
//   int drain(ACE_HANDLE h, char* dst, int capacity, int& err)
//       The bare drain into the caller's buffer, same results as drainInto.
//   Both process calls return 0, or -1 when a header announces a body length
//   below 1 or above MAX_BODY for this header kind: the stream is broken; the
//   caller ends receiving as for a closed peer. A body that does not expand is
//   reported through sink.decompressFailed and skipped; later frames still go.
//   sink.stopped() is asked before each frame, so a connection closed from
//   inside a delivery stops the split at once.
//
// Sending:
//   ACE_Message_Block* buildWire(const char* data, int len, int& why)
//       The bytes for one write: compressed and framed (framed mode) or a copy
//       (raw mode), in a block whose length() is exactly that (a pooled block,
//       see setBlockSource, may have more room behind). Null on failure, with
//       why = WIRE_EMPTY, WIRE_COMPRESS (the codec failed: nothing may be sent),
//       WIRE_TOO_LONG (more than a peer can take) or WIRE_NO_MEMORY.
//       The server calls it under the server mutex (the shared compressor's
//       lock), the client under its own lock.
//
// Set-up (before any I/O): allocate(), setFragmentationType(), setRaw(),
// setCompressor() (not owned; the server's is shared by all its connections),
// setEmptyBody(), setSendLimit() and setBlockSource(). The defaults are the
// proactor TCP handlers' behaviour, except that those handlers take their
// wire blocks from their write tracker (setBlockSource); without a source
// each block is allocated, and its user releases it (the stream framework).
//
// A header that announces an empty body, by the owner's choice:
//   EMPTY_BREAKS (default)  the stream is broken (-1);
//   EMPTY_SKIPPED           consumed through sink.decompressFailed(0), the
//                           connection goes on;
//   EMPTY_DELIVERED         sink.deliverBody(ptr, 0): an empty message. Then
//                           buildWire also frames an empty message as a
//                           header alone.
// setSendLimit(n): buildWire refuses (WIRE_TOO_LONG) a frame longer than n
// bytes, header included; MAX_FRAME by default.

#include <ace/Asynch_IO.h>
#include <ace/Message_Block.h>
#include <ace/OS_NS_errno.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ace/os_include/os_netdb.h>

#include "YCommFactoryConfigData.h"

class CYCompressor;
class CYFragmentor;

// One block of a connection's wire bytes, from its tracker's pool. While its
// write is in flight the block is linked into the tracker's list through
// itself, so tracking a write allocates nothing.
class YWireBlock : public ACE_Message_Block
{
public:
  // sizeClass: the pool's class, or -1 for a block of its own size (not kept).
  YWireBlock(size_t capacity, int sizeClass)
      : ACE_Message_Block(capacity),
        m_prev(nullptr),
        m_next(nullptr),
        m_posted(0),
        m_class(sizeClass),
        m_inFlight(false)
  {
  }

private:
  friend class YWriteTracker;
  YWireBlock* m_prev;
  YWireBlock* m_next;
  size_t m_posted;  // bytes as posted
  int m_class;
  bool m_inFlight;
};

// The blocks of one connection's writes still in flight, their count (the
// handler's pending write count) and their bytes, and the pool the blocks
// come from. A block goes back to the pool when its completion comes (a short
// write re-posted by the handler is still in flight); whatever is left is
// freed with the tracker, once the socket has gone through its close path
// and no operation can use it. Every call may come from any thread: the
// tracker's own lock guards the list and the pool, and no call runs anything
// else under it.
//
// The pool keeps idle blocks by size class, KEEP_BYTES of each class at most
// (512 small blocks: the writes a default count threshold lets be in flight;
// three full batches); beyond that a returned block is freed. The
// classes fit what a connection writes: small batches, a 1 KiB message with
// its header, and exactly a full framed batch (the compress bound of the
// largest batch plus a header), which a power-of-two class would put in a
// 64 KiB block.
class YWriteTracker
{
public:
  enum { CLASSES = 5, KEEP_BYTES = 128 * 1024 };
  static size_t classSize(int sizeClass);

  YWriteTracker() : m_head(nullptr), m_tail(nullptr), m_inFlight(0), m_bytes(0)
  {
    for (int c = 0; c < CLASSES; ++c)
    {
      m_idle[c] = nullptr;
      m_idleCount[c] = 0;
    }
  }
  ~YWriteTracker() { releaseAll(); }

  // An empty block with room for at least size bytes, from the pool when it
  // holds one of that class; a size above every class gets a block of its
  // own. Null when there is no memory.
  YWireBlock* take(size_t size);
  // A block from take() that was never posted.
  void giveBack(YWireBlock* mb);

  // Starts the write of the whole block, which must come from take(). 0, or
  // -1 with err = the system's last error: nothing was started and the
  // block went back.
  int post(ACE_Asynch_Write_Stream& ws, ACE_Message_Block* mb, int& err);
  // The write of this block (from post) has completed: it leaves the list
  // and goes back to the pool. A block not in flight is left alone.
  void completed(ACE_Message_Block* mb);
  int inFlight() const { return m_inFlight.load(); }
  // Bytes of the blocks in flight, as posted.
  std::uint64_t bytes() const { return m_bytes.load(); }
  // Frees the blocks in flight and the pool.
  void releaseAll();

  // For tests: the idle blocks, and their capacity in bytes (of one class,
  // or of all with -1).
  size_t idleBlocks() const;
  size_t idleBytes(int sizeClass = -1) const;

private:
  YWriteTracker(const YWriteTracker&) = delete;
  YWriteTracker& operator=(const YWriteTracker&) = delete;
  // Under m_lock.
  void unlink(YWireBlock* mb);
  void recycle(YWireBlock* mb);

  mutable std::mutex m_lock;
  YWireBlock* m_head;  // in flight, oldest first
  YWireBlock* m_tail;
  YWireBlock* m_idle[CLASSES];  // idle blocks, linked through m_next
  size_t m_idleCount[CLASSES];
  std::atomic<int> m_inFlight;
  std::atomic<std::uint64_t> m_bytes;
};

class YStreamCore
{
public:
  enum
  {
    RECV_CHUNK = 32767,
    DRAIN_CALLS = 3,
    DRAIN_MAX = 2 * RECV_CHUNK - 1,          // 65,533: see drain()
    MAX_FRAME = 65535,                       // header + body a receiver accepts
    LEFTOVER_MAX = MAX_FRAME - 1,            // the longest incomplete frame
    JOIN_SIZE = LEFTOVER_MAX + DRAIN_MAX,    // leftover + one drain
    EXPAND_SIZE = 65535,
    MAX_BATCH = 32767,                       // the largest batch a peer can expand
    QUICKACK_DRAIN = 8192                    // a drain this large acknowledges at once
  };
  enum { DRAIN_EMPTY = -2 };
  enum { WIRE_OK = 0, WIRE_EMPTY, WIRE_COMPRESS, WIRE_TOO_LONG, WIRE_NO_MEMORY };
  enum EmptyBody { EMPTY_BREAKS = 0, EMPTY_SKIPPED, EMPTY_DELIVERED };

  class Sink
  {
  public:
    virtual ~Sink() {}
    virtual void deliverBody(const char* data, unsigned len) = 0;
    virtual void decompressFailed(int result) = 0;
    virtual bool stopped() = 0;
  };

  YStreamCore();
  ~YStreamCore();

  // The join buffer (the others come with first use); false when there is
  // no memory.
  bool allocate();
  void setFragmentationType(FRAGMENTATION_TYPE type);
  int headerLength() const { return m_headerLength; }
  void setRaw(bool raw) { m_raw = raw; }
  bool raw() const { return m_raw; }
  void setCompressor(CYCompressor* compressor) { m_compressor = compressor; }
  void setEmptyBody(EmptyBody e) { m_emptyBody = e; }
  void setSendLimit(int maxFrame) { m_sendLimit = maxFrame; }
  // Wire blocks come from this tracker's pool (not owned); without one each
  // block is allocated and the caller releases it.
  void setBlockSource(YWriteTracker* pool) { m_pool = pool; }

  // Body bound for this header kind.
  int maxBody() const { return MAX_FRAME - m_headerLength; }
  // The packet size threshold a sender packs to: every batch must fit what
  // a peer can expand, so a setting out of 1..MAX_BATCH becomes MAX_BATCH.
  static unsigned sizeThreshold(int configured)
  {
    return configured < 1 || configured > MAX_BATCH ? static_cast<unsigned>(MAX_BATCH)
                                                     : static_cast<unsigned>(configured);
  }

  static int drain(ACE_HANDLE h, char* dst, int capacity, int& err);
  int drainInto(ACE_HANDLE h, int& err);
  int processDrained(int n, Sink& sink);
  int feed(const char* data, int n, Sink& sink);

  ACE_Message_Block* buildWire(const char* data, int len, int& why);

private:
  YStreamCore(const YStreamCore&) = delete;
  YStreamCore& operator=(const YStreamCore&) = delete;

  int split(int total, Sink& sink);
  ACE_Message_Block* buildEmpty(int& why);
  ACE_Message_Block* newBlock(size_t size);
  void dropBlock(ACE_Message_Block* mb);

  CYCompressor* m_compressor;
  CYFragmentor* m_fragmentor;
  int m_headerLength;
  bool m_raw;
  char* m_join;      // JOIN_SIZE: leftover at the front, then the drained bytes
  int m_leftover;    // bytes of leftover at m_join
  char* m_expand;    // EXPAND_SIZE
  char* m_compress;  // compress bound of MAX_BATCH
  unsigned m_compressCap;
  EmptyBody m_emptyBody;
  int m_sendLimit;
  YWriteTracker* m_pool;
};

#endif
