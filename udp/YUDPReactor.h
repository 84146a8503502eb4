#ifndef YELVO_UDP_YUDPREACTOR_H
#define YELVO_UDP_YUDPREACTOR_H

// The datagram endpoint of the reactor UDP variant: unicast, broadcast or
// multicast by DGRAM_TYPE, registered for input with the process-wide
// reactor, whose one loop thread all reactor UDP communicators share.
//
// Wire format (peers rely on it): each datagram that send() makes is the
// compressed payload alone, no header; Write() sends the bytes as given. A
// proactor peer (five-digit records) cannot be paired with this one.
//
// Threads and locks:
//   - handle_input and handle_close run on the reactor's loop thread; the
//     application calls Open, close, Write, WriteAll and Read; the packers
//     call send on the application's thread or the packing-timer thread;
//   - m_lock (recursive) is the compressor's and the packers' lock;
//   - m_ioLock is held around every send and around the socket's close, so
//     no send reaches a closed (or reused) descriptor; never across a
//     callback or a reactor call;
//   - callbacks and flags are atomics.
//
// Ownership: the variant owns the handler. close() first takes the handler
// out of the reactor (which waits for a dispatch in progress on another
// thread), then closes the socket; the handler may be deleted once close()
// has returned.
//
// Failures of its own calls go to ACE_Log_Msg at LM_ERROR. Datagrams that
// cannot be delivered are reported to the activity log instead, as ERROR
// records under the variant's connection name, at most one of each kind per
// second (core/CYLogLimiter.h): a peer sends them at any rate.

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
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

class ACE_Reactor;

class YUDPReactor : public ACE_Event_Handler
{
public:
  typedef CYUDPSvcHandlerContext_T<YUDPReactor*> Context;
  typedef CYDataPacker_T<Context*> Packer;

  enum
  {
    // Largest payload sent or expanded: what a peer receives whole.
    MAX_PAYLOAD = 32767,
    // Datagrams handled per readiness report.
    DRAIN_LIMIT = 32
  };

  // Addresses point into the application's record (not copied). The group
  // is (port, serverAdd). A packing endpoint's size threshold is clamped so
  // that a full batch always fits one datagram.
  YUDPReactor(unsigned short port, char* serverAdd, char* sourceAdd, ACE_Reactor* reactor,
              DGRAM_TYPE kind, COMMTYPE role, bool compression, COMPRESSION_TYPE compressionType,
              bool packing, unsigned interval, unsigned countThreshold, unsigned sizeThreshold);
  ~YUDPReactor() override;

  // Binds (port, host name) (broadcast: INADDR_ANY:port; multicast: the
  // port, joined to the group) and registers for input. -1 when open
  // already, or on any failure.
  int Open();
  // Deregisters, leaves the group, closes the socket; the close result, or
  // 0 when not open. Later sends give -1.
  int close();

  ACE_HANDLE get_handle() const override;
  int handle_input(ACE_HANDLE fd) override;
  int handle_close(ACE_HANDLE fd, ACE_Reactor_Mask mask) override;

  // Nothing fills a synchronous-read queue: -1 at once.
  virtual int Read(unsigned char*& data, unsigned int& length);
  // The bytes as given to (address, own port), every kind. -1 for a null
  // address or data, a length of 0 or above 65,507, or after close.
  virtual int Write(const unsigned char* data, unsigned int length, const char* address);
  // As YUDPProactor::WriteAll.
  virtual int WriteAll(const unsigned char* data, unsigned int length);
  // One compressed datagram to the broadcast or group address; unicast
  // sends nothing (0). -1 after close, above MAX_PAYLOAD compressed, or
  // when the compression or the send fails.
  virtual int send(const char* data, int length);

  void set_read_callback(AsynchReadCallback cb) { m_readCallback.store(cb); }
  // Stored only: this handler never calls it.
  void set_write_callback(AsynchWriteCallback cb) { m_writeCallback.store(cb); }

  // The context's and packers' handler interface.
  void executeCallBack(const char* data, unsigned length);
  int is_other_source(const char* sender) const;
  // The packers' records stay off (level 0, no name).
  int get_log_type() const { return 0; }
  const char* get_connection_name() const { return ""; }

  // For this handler's own activity records: the record's level, read at
  // each record, and the variant's connection name (copied).
  void set_log_type(YLOG_TYPE* level) { m_logLevel.store(level); }
  void set_connection_name(const char* name);

  // For tests.
  bool is_open() const { return m_open.load(); }
  unsigned size_threshold() const { return m_context.getSizeThreshold(); }
  const CYLogLimiter& limiter() const { return m_limiter; }

private:
  YUDPReactor(const YUDPReactor&) = delete;
  YUDPReactor& operator=(const YUDPReactor&) = delete;

  int sendTo(const char* data, size_t n, const ACE_INET_Addr& to);
  void receiveOne(ACE_HANDLE fd, int& result, bool& more);
  void discardSocket();
  void report(const char* text);

  YLock m_lock;
  ACE_SOCK_Dgram* m_socket;
  ACE_SOCK_Dgram_Mcast* m_mcast;  // m_socket, when multicast
  ACE_INET_Addr m_group;
  ACE_INET_Addr m_broadcast;
  bool m_loopback;
  std::atomic<bool> m_open;
  std::atomic<bool> m_closed;
  std::atomic<bool> m_registered;
  unsigned short m_port;
  char* m_serverAdd;
  char* m_sourceAdd;
  std::atomic<AsynchReadCallback> m_readCallback;
  std::atomic<AsynchWriteCallback> m_writeCallback;
  DGRAM_TYPE m_kind;
  bool m_packingClient;
  Context m_context;
  Context* m_contextPtr;
  Packer* m_packer;
  CYCompressor m_compressor;
  char* m_receive;  // loop thread only
  char* m_expand;   // loop thread only
  std::mutex m_ioLock;
  std::atomic<YLOG_TYPE*> m_logLevel;
  // Set once the handler is registered, so guarded.
  std::mutex m_nameLock;
  char m_connName[512];
  CYLogLimiter m_limiter;
};

#endif
