#ifndef YELVO_UDP_YUDPPROACTOR_H
#define YELVO_UDP_YUDPPROACTOR_H

// The datagram endpoint of the proactor UDP variant. Unicast, broadcast or
// multicast by DGRAM_TYPE; reads and writes complete on the one loop thread
// that every proactor UDP communicator shares.
//
// Wire format (peers rely on it): each datagram that send() makes is one
// record, "%05d" of the compressed length N and then the N bytes; a received
// datagram may hold several records back to back. Write() sends the bytes as
// given. A reactor peer (bare payloads) cannot be paired with this one.
//
// Threads and locks:
//   - the application calls open, close, set_asynch_read, Write, WriteAll
//     and Read; the packers call send on the application's thread or on the
//     packing-timer thread; completions run on the shared loop thread;
//   - m_lock (recursive) is the compressor's and the packers' lock;
//   - m_ioLock guards the socket against close: every operation is posted
//     under it after a check of the closed flag, so nothing is posted on a
//     closed (or reused) descriptor. It is never held across a callback;
//   - callbacks and flags are atomics.
//
// Ownership and lifetime: the variant makes the handler and, once it has
// closed it, hands it back with Release(). The handler counts its operations
// in flight; it is deleted by Release() when none is, or else by its last
// completion, never under a completion. close() cancels every pending
// operation (each completes with ECANCELED) and waits, bounded, for them,
// unless it runs on the loop thread itself.
//
// Results: 0 or -1, as each operation says; failures write ERROR records to
// the activity log with the configured level read at each record, at most one
// of each kind per second (a peer's bad datagrams come at any rate; the rest
// are counted, see core/CYLogLimiter.h).

#include <ace/Asynch_IO.h>
#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>
#include <ace/SOCK_Dgram.h>
#include <ace/SOCK_Dgram_Mcast.h>

#include <atomic>
#include <mutex>

#include "YComm.h"
#include "YCommFactoryConfigData.h"
#include "core/CYLogLimiter.h"
#include "core/YLock.h"
#include "pipeline/CYCompressor.h"
#include "pipeline/CYDataPacker_T.h"
#include "pipeline/CYSvcHandlerContext_T.h"

class ACE_Proactor;

class YUDPProactor : public ACE_Handler
{
public:
  typedef CYUDPSvcHandlerContext_T<YUDPProactor*> Context;
  typedef CYDataPacker_T<Context*> Packer;

  enum
  {
    // The most a peer receives in one datagram (what it can read whole).
    MAX_RECORD = 32767,
    HEADER = 5,
    // Largest compressed payload of one record.
    MAX_PAYLOAD = MAX_RECORD - HEADER,
    // How long close() waits for its cancelled operations to complete.
    CLOSE_WAIT_MS = 2000
  };

  // Addresses point into the application's record (not copied); serverAdd
  // is written when empty (see open). A packing endpoint's size threshold is
  // clamped so that a full batch always fits one record.
  YUDPProactor(unsigned short port, char* multicastAdd, char* serverAdd, char* sourceAdd,
               ACE_Proactor* proactor, DGRAM_TYPE kind, COMMTYPE role, bool compression,
               COMPRESSION_TYPE compressionType, bool packing, unsigned interval,
               unsigned countThreshold, unsigned sizeThreshold);

  // Opens the socket and both operations; a second call returns 0. An empty
  // serverAdd becomes the host name when it has at most 24 characters, else
  // its dotted IPv4 address. No read is posted yet.
  int open();
  // Cancels every operation, leaves the group, closes the socket once, then
  // waits (bounded) for the cancelled operations; later sends give -1 and no
  // callback runs. The close result, or 0 when nothing was open.
  int close();
  // Hands the closed handler back: deleted now when nothing is in flight,
  // else by its last completion. The caller must not touch it afterwards.
  void Release();

  // Installs the read callback (null removes it). A client posts its first
  // read at the first non-null callback; a server never reads.
  void set_asynch_read(AsynchReadCallback callback);
  void set_write_callback(AsynchWriteCallback callback) { m_writeCallback.store(callback); }
  void set_log_type(YLOG_TYPE* level) { m_logLevel.store(level); }
  // Copied: the handler may outlive its variant.
  void set_connection_name(const char* name);

  void handle_read_dgram(const ACE_Asynch_Read_Dgram::Result& result) override;
  void handle_write_dgram(const ACE_Asynch_Write_Dgram::Result& result) override;

  // Nothing fills a synchronous-read queue: -1 at once.
  virtual int Read(unsigned char*& data, unsigned int& length);
  // The bytes as given to (address, own port), every kind. -1 for a null
  // address or data, a length of 0 or above 65,507, an address that is not
  // IPv4, or after close.
  virtual int Write(const unsigned char* data, unsigned int length, const char* address);
  // Through the packer: 0 sent or queued (and where nothing is sent by
  // design: unicast, a client with packing on); -1 refused or not sent.
  virtual int WriteAll(const unsigned char* data, unsigned int length);
  // One record to the broadcast or group address; unicast sends nothing (0).
  // -1 after close, for a compressed length above MAX_PAYLOAD, or when the
  // compression or the send fails.
  virtual int send(const char* data, int length);

  // The context's and packers' handler interface.
  void executeCallBack(const char* data, unsigned length);
  int is_other_source(const char* sender) const;
  int get_log_type() const;
  const char* get_connection_name() const { return m_connName; }

  // For tests.
  ACE_HANDLE get_handle() const;
  bool is_open() const { return m_open.load(); }
  int in_flight() const { return m_inFlight.load(); }
  bool read_posted() const { return m_readStarted.load(); }
  Packer* packer() const { return m_packer; }
  unsigned size_threshold() const { return m_context.getSizeThreshold(); }
  const CYLogLimiter& limiter() const { return m_limiter; }

  // Largest size threshold whose batch fits one record.
  static unsigned ClampSizeThreshold(unsigned threshold, bool compression);

private:
  ~YUDPProactor() override;  // through Release() only
  YUDPProactor(const YUDPProactor&) = delete;
  YUDPProactor& operator=(const YUDPProactor&) = delete;

  int initiate_read_dgram();
  int post_write(ACE_Message_Block* mb, const ACE_INET_Addr& to, const char* funcName);
  void walk(const char* data, size_t n);
  void finish_op();
  void log(const char* funcName, int result, const char* text);
  int resolve_server_address();
  void deleteSocket();

  YLock m_lock;
  ACE_SOCK_Dgram* m_socket;
  ACE_SOCK_Dgram_Mcast* m_mcast;  // m_socket, when multicast
  ACE_Asynch_Read_Dgram m_reader;
  ACE_Asynch_Write_Dgram m_writer;
  ACE_INET_Addr m_group;
  ACE_INET_Addr m_broadcast;
  bool m_loopback;
  std::atomic<bool> m_open;
  std::atomic<bool> m_closed;
  unsigned short m_port;
  const char* m_completionKey;
  const char* m_act;
  char* m_multicastAdd;
  char* m_sourceAdd;
  char* m_serverAdd;
  std::atomic<AsynchReadCallback> m_readCallback;
  std::atomic<AsynchWriteCallback> m_writeCallback;
  DGRAM_TYPE m_kind;
  COMMTYPE m_role;
  bool m_packingClient;
  Context m_context;
  Context* m_contextPtr;
  Packer* m_packer;
  CYCompressor m_compressor;
  std::atomic<YLOG_TYPE*> m_logLevel;
  char m_connName[512];
  std::atomic<bool> m_readStarted;
  CYLogLimiter m_limiter;
  bool m_opsOpen;  // reader and writer opened (under m_ioLock)
  char* m_expand;  // expanded record, used on the loop thread only
  // The one read block, re-posted after each datagram (one read is posted
  // at a time); released with the handler.
  ACE_Message_Block* m_readBlock;

  std::mutex m_ioLock;
  std::mutex m_lifeLock;
  std::atomic<int> m_inFlight;
  bool m_released;
};

#endif
