#ifndef YELVO_TCP_YASYNCHCONNECTOR_H
#define YELVO_TCP_YASYNCHCONNECTOR_H

#include <ace/Asynch_Connector.h>
#include <ace/INET_Addr.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "CYSocketProperties.h"
#include "YComm.h"
#include "YCommFactoryConfigData.h"
#include "core/CY_YELVO_Logger.h"
#include "platform/proactor/YProactorFactory.h"
#include "tcp/YAsynchConnector_Svc_Handler.h"

// Starts the client's connects on its proactor, tunes each connected socket
// and makes its handler and context. One connection at a time: the context
// of the last completed connect, owned here until deleteContext or
// releaseContext.
template <class HANDLER, class LOCK>
class YAsynchConnector : public ACE_Asynch_Connector<HANDLER>
{
  typedef ACE_Asynch_Connector<HANDLER> Base;

public:
  typedef typename HANDLER::Context Context;
  typedef typename HANDLER::Packer Packer;

  YAsynchConnector()
      : m_logLevel(nullptr),
        m_connName(nullptr),
        m_context(nullptr),
        m_connectHandle(ACE_INVALID_HANDLE),
        m_readCallback(nullptr),
        m_writeCallback(nullptr),
        m_compression(true),
        m_compressionType(COMPRESSION_LZO_1Z),
        m_packing(false),
        m_unpacking(false),
        m_fragmentationType(FRAGMENTATION_STRING),
        m_packer(nullptr),
        m_sizeThreshold(32767),
        m_countThreshold(500),
        m_socketProperties(nullptr),
        m_connectState(0),
        m_connectError(0),
        m_outstanding(false),
        m_keepAlive(false),
        m_queuedImpl(1)
  {
  }
  ~YAsynchConnector() override { deleteContext(); }

  using Base::open;
  int open(int passAddresses, int validateNew, ACE_Proactor* proactor)
  {
    // ACE's open takes the proactor second and the validate flag last, so the arguments change
    // places here.
    return Base::open(passAddresses != 0, proactor, validateNew != 0);
  }

  int connect(const ACE_INET_Addr& remote, const ACE_INET_Addr& local = reinterpret_cast<const ACE_INET_Addr&>(ACE_Addr::sap_any),
              int reuse = 1, const void* act = 0) override
  {
    // Raised before the base call because the completion can run on the loop thread before that
    // call returns. Raised afterwards, it could overwrite the completion's false and report a
    // connect outstanding for good.
    m_outstanding = true;
    const int rc = Base::connect(remote, local, reuse, act);
    // A connect that could not be started gets no completion, so the flag is lowered here.
    if (rc == -1)
      m_outstanding = false;
    return rc;
  }
  // A connect was started and its completion has not run yet.
  bool connectOutstanding() const { return m_outstanding.load(); }
  int cancel() override { return Base::cancel(); }

  // Loop thread.
  void handle_connect(const ACE_Asynch_Connect::Result& result) override
  {
    static const char kFn[] =
        "YAsynchConnector<class YAsynchConnector_Svc_Handler,class ACE_Thread_Mutex>::handle_connect";
    struct Done
    {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{m_outstanding};
    if (!result.success() || result.error() != 0 || result.connect_handle() == ACE_INVALID_HANDLE)
    {
      // The socket of a failed connect is ours to close.
      if (result.connect_handle() != ACE_INVALID_HANDLE)
        yelvo_platform::CloseHandle(result.connect_handle());
      log(kFn, YLOG_ERROR, static_cast<int>(result.error()), "Handle connect failed");
      m_connectError = static_cast<int>(result.error());
      m_connectState = -1;
      return;
    }
    const ACE_HANDLE h = result.connect_handle();
    m_connectHandle = h;
    Base::handle_connect(result);
    Context* context = m_context;
    if (context == nullptr || context->getHandler() == nullptr || !context->getHandler()->is_opened())
    {
      log(kFn, YLOG_ERROR, -1, "Handle connect failed");
      m_connectState = -1;
      return;
    }
    linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    ::setsockopt(h, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    int snd = 32767;
    int rcv = 32767;
    if (m_socketProperties != nullptr)
    {
      snd = m_socketProperties->GetSendBufferSize();
      rcv = m_socketProperties->GetReceiveBufferSize();
    }
    ::setsockopt(h, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    ::setsockopt(h, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    if (m_socketProperties != nullptr && m_socketProperties->GetNoDelay())
    {
      int nd = m_socketProperties->GetNoDelaySize();
      ::setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &nd, sizeof nd);
    }
    if (m_keepAlive)
    {
      int on = 1;
      const int rc = ::setsockopt(h, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      if (rc != 0)
        log(kFn, YLOG_ERROR, rc, "Setting KEEPALIVE failed, continuing without keepalive");
    }
    m_connectState = 1;
  }

  // Inside ACE's connect completion.
  HANDLER* make_handler() override
  {
    HANDLER* handler = new (std::nothrow) HANDLER();
    if (handler == nullptr)
      return nullptr;
    Context* context = new (std::nothrow) Context(m_packing, m_unpacking, m_countThreshold, m_sizeThreshold);
    if (context == nullptr)
    {
      delete handler;
      return nullptr;
    }
    context->setHandler(handler);
    context->setPeerLimiter(handler->peerLimiter());
    if (m_readCallback.load() != nullptr)
      handler->setReadCallback(m_readCallback.load());
    if (m_writeCallback.load() != nullptr)
      handler->setWriteCallback(m_writeCallback.load());
    handler->setCompression(m_compression, m_compressionType);
    handler->setFragmentationType(m_fragmentationType);
    handler->setPacker(m_packer);
    handler->setContext(context);
    handler->setConnectionName(m_connName);
    handler->setLogLevel(m_logLevel);
    if (m_socketProperties != nullptr)
    {
      handler->setRaw(m_socketProperties->GetNoDelay());
      context->setNoDelay(m_socketProperties->GetNoDelay());
    }
    handler->setQueuedImpl(m_queuedImpl);
    deleteContext();  // a connection left from before (not expected)
    m_context = context;
    return handler;
  }

  Context* getContext() const { return m_context.load(); }
  ACE_HANDLE getConnectHandle() const { return m_connectHandle.load(); }
  int getConnectStatus() const { return m_connectState.load(); }
  void resetConnectStatus()
  {
    m_connectError = 0;
    m_connectState = 0;
  }
  // The system's code of the last failed connect (0: none, or unknown).
  int connectError() const { return m_connectError.load(); }
  void deleteContext()
  {
    delete m_context.exchange(nullptr);
  }
  // Forgets the context without deleting it; the caller owns it.
  Context* releaseContext()
  {
    m_connectHandle = ACE_INVALID_HANDLE;
    return m_context.exchange(nullptr);
  }

  // Enable false clears the stored callback only; a live connection keeps
  // the one it has.
  void setReadCallback(AsynchReadCallback cb, bool enable)
  {
    if (!enable)
    {
      m_readCallback = nullptr;
      return;
    }
    // Stored for handlers made later, then passed to the current connection if there is one.
    m_readCallback = cb;
    Context* c = m_context.load();
    if (c != nullptr && c->getHandler() != nullptr)
      c->getHandler()->setReadCallback(cb);
  }
  void setWriteCallback(AsynchWriteCallback cb, bool enable)
  {
    if (!enable)
    {
      m_writeCallback = nullptr;
      return;
    }
    m_writeCallback = cb;
    Context* c = m_context.load();
    if (c != nullptr && c->getHandler() != nullptr)
      c->getHandler()->setWriteCallback(cb);
  }
  void setQueuedImpl(int mode) { m_queuedImpl = mode; }

  // These setters only store values. The pointers are kept, not copied, so the level, name, packer
  // and properties must outlive their use here.
  void setLogLevel(YLOG_TYPE* level) { m_logLevel = level; }
  void setConnectionName(const char* name) { m_connName = name; }
  void setCompressionStatus(bool on) { m_compression = on; }
  void setCompressionType(COMPRESSION_TYPE type) { m_compressionType = type; }
  void setDataPackingStatus(bool on) { m_packing = on; }
  void setDataUnPackingStatus(bool on) { m_unpacking = on; }
  void setFragmentationType(FRAGMENTATION_TYPE type) { m_fragmentationType = type; }
  void setPacker(Packer* packer) { m_packer = packer; }
  void setPacketSizeThreshold(unsigned v) { m_sizeThreshold = v; }
  unsigned getPacketSizeThreshold() const { return m_sizeThreshold; }
  void setPacketCountThreshold(unsigned v) { m_countThreshold = v; }
  void setSocketProperties(CYSocketProperties* p) { m_socketProperties = p; }
  bool isNoDelay() const { return m_socketProperties != nullptr && m_socketProperties->GetNoDelay(); }
  void setKeepAlive(bool on) { m_keepAlive = on; }

private:
  void log(const char* fn, int level, int result, const char* text)
  {
    // The level is read atomically through the shared pointer on each call, so a change applies to
    // the next record; -1 stands for no level set.
    const int configured =
        m_logLevel != nullptr ? static_cast<int>(__atomic_load_n(m_logLevel, __ATOMIC_RELAXED)) : -1;
    YLogActivity(fn, m_connName != nullptr ? m_connName : "", result, configured, level, text,
                 static_cast<unsigned>(std::strlen(text)), 0);
  }

  YLOG_TYPE* m_logLevel;
  const char* m_connName;
  std::atomic<Context*> m_context;
  std::atomic<ACE_HANDLE> m_connectHandle;
  std::atomic<AsynchReadCallback> m_readCallback;
  std::atomic<AsynchWriteCallback> m_writeCallback;
  bool m_compression;
  COMPRESSION_TYPE m_compressionType;
  bool m_packing;
  bool m_unpacking;
  FRAGMENTATION_TYPE m_fragmentationType;
  Packer* m_packer;
  unsigned m_sizeThreshold;
  unsigned m_countThreshold;
  CYSocketProperties* m_socketProperties;
  std::atomic<int> m_connectState;
  std::atomic<int> m_connectError;
  std::atomic<bool> m_outstanding;
  bool m_keepAlive;
  int m_queuedImpl;
};

#endif
