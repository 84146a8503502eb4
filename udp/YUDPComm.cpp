/*
 * Carries datagram traffic over a proactor or a reactor handler, chosen by the configuration's
 * implementation type. The front object owns one variant, and the variant owns one handler; calls
 * pass down that chain and -1 comes back up it. Initialize has to come first: it retires the
 * previous handler, builds and opens a new one, and then joins the loop through the base class.
 * What the two variants share is a template, and small overloads picked by handler type bridge the
 * calls that differ. DeInitialize closes the handler but keeps the object, which releaseHandler
 * frees later.
 */
#include "udp/YUDPComm.h"

#include <ace/Guard_T.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "udp/YUDPProactor.h"
#include "udp/YUDPReactor.h"

namespace
{
// The handler arguments both models share.
struct HandlerArgs
{
  unsigned short port;
  DGRAM_TYPE kind;
  COMMTYPE role;
  bool compression;
  COMPRESSION_TYPE compressionType;
  bool packing;
  unsigned interval;
  unsigned count;
  unsigned size;
};

// Negative settings become 0, so -5 gives 0 and 20 stays 20. A bare cast would turn -5 into a huge
// threshold or interval.
unsigned nonNegative(int v) { return v > 0 ? static_cast<unsigned>(v) : 0u; }

// false for a port no socket can have.
bool readArgs(YCommFactoryConfigData* config, HandlerArgs& a)
{
  // Checked as an int before narrowing: 70000 cast to a 16-bit unsigned short would silently
  // become port 4464. Port 0 passes. On false nothing in a has been set, so the caller must not
  // use it.
  const int port = config->GetPortNo();
  if (port < 0 || port > 65535)
    return false;
  a.port = static_cast<unsigned short>(port);
  a.kind = config->GetDgramType();
  a.role = config->GetCommType();
  a.compression = config->GetCompressionStatus();
  a.compressionType = config->GetCompression_Type();
  a.packing = config->GetDataPackingStatus();
  a.interval = nonNegative(config->GetPacketSendInterval());
  a.count = nonNegative(config->GetPacketCountThreshold());
  a.size = nonNegative(config->GetPacketSizeThreshold());
  return true;
}

}  // namespace

// ---- front ----

YUDPComm::YUDPComm(YCommFactoryConfigData* config) { m_config = config; }

YUDPComm::~YUDPComm() { retireVariant(); }

// Harmless when repeated, since the pointer is nulled. The variant's DeInitialize may already have
// run through the front's own DeInitialize, so it has to bear a second call.
void YUDPComm::retireVariant()
{
  if (m_impl == nullptr)
    return;
  // Closes the handler and gives the loop user back; a variant that never
  // joined a loop leaves nothing.
  m_impl->DeInitialize();
  delete m_impl;
  m_impl = nullptr;
}

int YUDPComm::Initialize(YCommFactoryConfigData* config)
{
  // A null argument keeps the configuration from the constructor or the last call; a non-null one
  // replaces it for later calls too.
  if (config != nullptr)
    m_config = config;
  if (m_config == nullptr)
    return -1;
  switch (m_config->GetImplType())
  {
    case IMPL_ASYNCH:
      // The old variant goes before the new one is made, so its handler is closed by the time the
      // new handler opens, perhaps on the same port.
      retireVariant();
      m_impl = new (std::nothrow) YUDPComm_Asynch();
      break;
    case IMPL_STRATEGY:
      retireVariant();
      m_impl = new (std::nothrow) YUDPComm_Strategy();
      break;
    case IMPL_ONESHOT:
      retireVariant();
      // A plain YComm_Impl is installed just to hold the error code. Initialize still fails, but
      // m_impl is not null afterwards.
      m_impl = new (std::nothrow) YComm_Impl();
      if (m_impl != nullptr)
        m_impl->SetError(YERR_NOT_IMPLEMENTED);
      return -1;
    // An unknown type keeps the present variant and initialises it again; with none present, the
    // null check below returns -1. That check also catches a failed allocation above.
    default:
      break;
  }
  if (m_impl == nullptr)
    return -1;
  return m_impl->Initialize(m_config);
}

int YUDPComm::DeInitialize() { return m_impl != nullptr ? m_impl->DeInitialize() : -1; }

// ---- handler operations that differ by model ----

namespace
{
int openHandler(YUDPProactor* h) { return h->open(); }
int openHandler(YUDPReactor* h) { return h->Open(); }
void setReadCallback(YUDPProactor* h, AsynchReadCallback cb) { h->set_asynch_read(cb); }
void setReadCallback(YUDPReactor* h, AsynchReadCallback cb) { h->set_read_callback(cb); }
// The proactor handler may still have completions to run: it frees itself
// after the last. The reactor handler is out of the reactor once closed.
void freeHandler(YUDPProactor* h) { h->Release(); }
void freeHandler(YUDPReactor* h) { delete h; }
void beforeOpen(YUDPProactor* h, YCommFactoryConfigData* config) { h->set_log_type(config->getActivityLogType()); }
void beforeOpen(YUDPReactor* h, YCommFactoryConfigData* config) { h->set_log_type(config->getActivityLogType()); }
void afterStart(YUDPProactor* h, const char* name) { h->set_connection_name(name); }
void afterStart(YUDPReactor* h, const char* name) { h->set_connection_name(name); }
// The pointer serves only to pick the overload and is not dereferenced.
const char* initName(YUDPProactor*) { return "YUDPComm_Asynch::Initialize"; }
const char* initName(YUDPReactor*) { return "YUDPComm_Strategy::Initialize"; }
// The group each handler joins: the reactor's is the server address.
const char* groupOf(YUDPProactor*, YCommFactoryConfigData* c) { return c->GetMultiCastAddr(); }
const char* groupOf(YUDPReactor*, YCommFactoryConfigData* c) { return c->GetServerAdd(); }
}  // namespace

// ---- what both variants share ----

template <class Handler>
template <class F>
int YUDPVariant_T<Handler>::setUpOnce(F f)
{
  // Quick exit without the lock once set-up is done. The flag is tested again under the lock,
  // because another thread may have finished in between, and it is set after f() so that nobody
  // skips ahead of an unfinished set-up. A lock that cannot be taken returns -1 without running f.
  if (m_setUpDone.value() != 0)
    return 0;
  ACE_Guard<ACE_Thread_Mutex> guard(m_setUpLock);
  if (!guard.locked())
    return -1;
  if (m_setUpDone.value() == 0)
  {
    f();
    m_setUpDone = 1;
  }
  return 0;
}

template <class Handler>
void YUDPVariant_T<Handler>::releaseHandler()
{
  if (m_handler == nullptr)
    return;
  // Close comes before freeing for both models. After retire or DeInitialize the handler has been
  // closed already, so its close() must tolerate being called again.
  m_handler->close();
  freeHandler(m_handler);
  m_handler = nullptr;
}

template <class Handler>
bool YUDPVariant_T<Handler>::retire(YCommFactoryConfigData* config)
{
  // DeInitialize runs while the handler still exists and takes the base class out of the loop
  // before the handler is freed. The result is true in every case; callers use the call for its
  // place ahead of readArgs, so a configuration refused there leaves no handler behind.
  if (m_handler != nullptr)
  {
    DeInitialize();
    releaseHandler();
  }
  m_config = config;
  return true;
}

// Takes ownership of fresh. The caller must have run retire first, as m_handler is overwritten
// here without being freed.
template <class Handler>
int YUDPVariant_T<Handler>::start(YCommFactoryConfigData* config, Handler* fresh)
{
  if (fresh == nullptr)
    return -1;
  m_handler = fresh;
  beforeOpen(m_handler, config);
  const int rc = openHandler(m_handler);
  // Saved at once, before the calls below can change errno, so that the failure report names the
  // error of the open.
  const int err = errno;
  // Set even when the open failed: the handler stays in m_handler, and the next DeInitialize or
  // retire still closes it.
  m_closed = false;
  if (rc == -1)
  {
    char target[96];
    if (config->GetDgramType() == DGRAM_MULTICAST)
      std::snprintf(target, sizeof target, "%s:%d (group %s)", config->GetServerAdd(), config->GetPortNo(),
                    groupOf(m_handler, config));
    else
      InetTarget(config, target, sizeof target);
    return FailInitialize(config, initName(m_handler), "Open datagram socket on", target, err);
  }
  // Drops an error left by an earlier attempt; the base class can still record its own below.
  ClearError();
  // Completions or events that nothing runs: not initialised.
  if (YComm_Impl::Initialize(config) == -1)
  {
    m_handler->close();
    m_closed = true;
    return -1;
  }
  afterStart(m_handler, m_connectionName);
  return 0;
}

template <class Handler>
int YUDPVariant_T<Handler>::DeInitialize()
{
  // m_closed keeps a handler from being closed twice here. The base class's DeInitialize runs
  // either way, so the loop is given back even after an explicit Close().
  if (m_handler != nullptr && !m_closed)
  {
    m_handler->close();
    m_closed = true;
  }
  return YComm_Impl::DeInitialize();
}

template <class Handler>
int YUDPVariant_T<Handler>::Read(unsigned char*& data, unsigned int& length, void*)
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->Read(data, length);
  // The error is recorded straight after the failing call, before other work can disturb it.
  // Without a handler the method returns -1 and records nothing.
  if (rc == -1)
    RecordLastError();
  return rc;
}

template <class Handler>
int YUDPVariant_T<Handler>::Write(unsigned char* const data, unsigned int length, char* address)
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->Write(data, length, address);
  if (rc == -1)
    RecordLastError();
  return rc;
}

template <class Handler>
int YUDPVariant_T<Handler>::Close()
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->close();
  // Set even if close() failed, so a later DeInitialize does not try again.
  m_closed = true;
  if (rc == -1)
    RecordLastError();
  return rc;
}

template <class Handler>
int YUDPVariant_T<Handler>::WriteAll(unsigned char* const data, unsigned int length)
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->WriteAll(data, length);
  if (rc == -1)
    RecordLastError();
  return rc;
}

template <class Handler>
int YUDPVariant_T<Handler>::AsynchRead(AsynchReadCallback callback, bool)
{
  // The callback is stored in the handler alone. Set it after Initialize, and again after each
  // further one, because start installs a new handler; with no handler the call still returns 0
  // and the callback is dropped.
  if (m_handler != nullptr)
    setReadCallback(m_handler, callback);
  return 0;
}

template <class Handler>
int YUDPVariant_T<Handler>::AsynchWrite(AsynchWriteCallback callback, bool)
{
  if (m_handler != nullptr)
    m_handler->set_write_callback(callback);
  return 0;
}

// The member definitions live in this source file, so a further handler type needs its own line
// here, as well as its overloads above.
template class YUDPVariant_T<YUDPProactor>;
template class YUDPVariant_T<YUDPReactor>;

// ---- proactor variant ----

int YUDPComm_Asynch::Initialize(YCommFactoryConfigData* config)
{
  // The order matters: null is ruled out before config is used, and a port that CheckPort refuses
  // stops the call before the ACE singletons are touched or the running handler is retired.
  if (config == nullptr || CheckPort(config, "YUDPComm_Asynch::Initialize") == -1 || setUpOnce([this] {
        proactor(ACE_Proactor::instance());
        thread_manager(ACE_Thread_Manager::instance());
      }) != 0)
    return -1;
  HandlerArgs a;
  if (!retire(config) || !readArgs(config, a))
    return -1;
  // Unicast never packs.
  return start(config, new (std::nothrow) YUDPProactor(
                           a.port, config->GetMultiCastAddr(), config->GetServerAdd(),
                           config->GetSourceAdd(), proactor(), a.kind, a.role, a.compression,
                           a.compressionType, a.kind == DGRAM_UNICAST ? false : a.packing, a.interval,
                           a.count, a.size));
}

// ---- reactor variant ----

int YUDPComm_Strategy::Initialize(YCommFactoryConfigData* config)
{
  if (config == nullptr || CheckPort(config, "YUDPComm_Strategy::Initialize") == -1 || setUpOnce([this] {
        reactor(ACE_Reactor::instance());
        thread_manager(ACE_Thread_Manager::instance());
      }) != 0)
    return -1;
  HandlerArgs a;
  if (!retire(config) || !readArgs(config, a))
    return -1;
  // Unicast: packing, interval and both thresholds pass as 0.
  const bool unicast = a.kind == DGRAM_UNICAST;
  // For example, unicast with packing on and an interval of 50 passes false, 0, 0, 0, while other
  // kinds pass the settings as read. The proactor variant differs: for unicast it switches off
  // packing alone and still passes the interval and thresholds.
  return start(config, new (std::nothrow) YUDPReactor(
                           a.port, config->GetServerAdd(), config->GetSourceAdd(), reactor(), a.kind,
                           a.role, a.compression, a.compressionType, unicast ? false : a.packing,
                           unicast ? 0u : a.interval, unicast ? 0u : a.count, unicast ? 0u : a.size));
}
