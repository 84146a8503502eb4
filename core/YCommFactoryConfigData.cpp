/*
 * Fills, copies and edits one connection's settings: channel, roles, addresses, compression,
 * packing and queue options. The three building constructors first zero the fields, then lay down
 * shared defaults, then the values of their own case; copying goes field by field. Text goes into
 * fixed-size arrays through one helper that stores a text whole or leaves the field empty and logs
 * an ERROR record. That record carries the object's own activity level, so the level has to be set
 * before a text setter runs. The compression name and the scheduling type are derived when the
 * compression type and the concurrency type are set through their setters.
 */
#include "YCommFactoryConfigData.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/CY_YELVO_Logger.h"

namespace
{
// Indexed by the numeric value of COMPRESSION_TYPE, so the order is part of the contract. The 11
// entries cover 0 to 10, the range setCompressionType checks before it looks a name up; a new
// entry needs that bound raised too.
const char* const kCompressionNames[] = {"ZLIB",   "LZO_1",  "LZO_1A", "LZO_1B",
                                         "LZO_1C", "LZO_1F", "LZO_1X", "LZO_1Y",
                                         "LZO_1Z", "LZO_2A", "XCD"};

// The record's level, read as the loggers read it.
int logLevel(const YLOG_TYPE& level) { return __atomic_load_n(&level, __ATOMIC_RELAXED); }

// Clears the field, then copies the text with room for its terminator. A
// text that does not fit is not cut (a cut name may name something else):
// the field stays empty, which the channels refuse, and one ERROR record
// says so.
void copyField(char* field, size_t width, const char* text, const char* setter, int level)
{
  // Zeroing the whole width first supplies the terminator for the copy below and makes a null text
  // mean "empty the field". It also means text must not point into field: it would be wiped before
  // it is read.
  std::memset(field, 0, width);
  if (text == nullptr)
    return;
  const size_t n = std::strlen(text);
  // Strictly less, to keep a byte for the terminator: a 16-byte field takes 15 characters and
  // refuses 16.
  if (n < width)
  {
    std::memcpy(field, text, n);
    return;
  }
  char func[64];
  std::snprintf(func, sizeof func, "YCommFactoryConfigData::%s", setter);
  char line[160];
  const int len = std::snprintf(line, sizeof line,
                                "%s: text of %zu characters does not fit the %zu-byte field (at most %zu "
                                "characters); nothing stored",
                                setter, n, width, width - 1);
  // snprintf returns the length the full text would have had, not what it stored. With the
  // 160-byte line, a result of 200 is therefore passed on as 159; a negative result means a
  // formatting error and nothing is logged.
  if (len > 0)
    YLogActivity(func, nullptr, -1, level, YLOG_ERROR, line,
                 static_cast<unsigned int>(len < static_cast<int>(sizeof line) ? len : sizeof line - 1), 0);
}

// What every text setter does: the whole field, at the record's level.
template <size_t N>
void setText(char (&field)[N], const char* text, const char* setter, const YLOG_TYPE& level)
{
  copyField(field, N, text, setter, logLevel(level));
}
}  // namespace

// Gives the members a known value before a constructor sets its own, since the constructors have
// no initializer lists. A new member belongs here and in copyFrom: the copy constructor does not
// call this method and relies on copyFrom alone.
void YCommFactoryConfigData::clearAll()
{
  m_commType = COMMTYPE(0);
  m_commChannel = COMMCHNNEL(0);
  m_implType = IMPLEMENTATION_TYPE(0);
  m_concurrType = CONCURRENCY_STRATEGY_TYPE(0);
  m_creationType = CREATION_STRATEGY_TYPE(0);
  m_schedulingType = SCHEDULING_STRATEGY_TYPE(0);
  m_pipeType = PIPE_TYPE(0);
  m_dgramType = DGRAM_TYPE(0);
  m_clientNo = 0;
  m_memoryType = MEMORY_TYPE(0);
  m_readWriteImplType = READ_WRITE_IMPL_TYPE(0);
  m_writeType = WRITE_TYPE(0);
  m_readType = READ_TYPE(0);
  m_applicationType = APPLICATION_TYPE(0);
  std::memset(m_serverAdd, 0, sizeof m_serverAdd);
  m_portNo = 0;
  std::memset(m_sourceAdd, 0, sizeof m_sourceAdd);
  std::memset(m_multiCastAddr, 0, sizeof m_multiCastAddr);
  m_sequenceNo = 0;
  m_compression = false;
  std::memset(m_compressionName, 0, sizeof m_compressionName);
  m_compressionType = COMPRESSION_TYPE(0);
  m_fragmentationType = FRAGMENTATION_TYPE(0);
  m_dataPacking = false;
  m_dataUnPacking = false;
  m_packetSendInterval = 0;
  m_packetCountThreshold = 0;
  m_packetSizeThreshold = 0;
  m_socketProperties = nullptr;
  m_priority = 0;
  m_queueCommType = QUEUE_TYPE(0);
  m_msgType = MESSAGE_TYPE(0);
  m_destinationType = DESTINATION_TYPE(0);
  m_queueAction = QUEUE_ACTION(0);
  std::memset(m_queueName, 0, sizeof m_queueName);
  std::memset(m_connectionName, 0, sizeof m_connectionName);
  std::memset(m_subscriberName, 0, sizeof m_subscriberName);
  std::memset(m_msgDescription, 0, sizeof m_msgDescription);
  m_mod = 0;
  m_result = 0;
  m_queueImplType = QUEUE_IMPLEMENTATION_TYPE(0);
  m_tcpQueuedImpl = 0;
  m_tcpServerBackLog = 0;
  m_portAceLocal = 0;
  m_keepAlive = false;
  m_activityLogType = YLOG_TYPE(0);
}

void YCommFactoryConfigData::setCommonDefaults(unsigned int backlog)
{
  m_keepAlive = true;
  // Has to come before the first text setter in each constructor, because the setters hand this
  // level to the logger with their report.
  m_activityLogType = YLOG_WARNING;
  m_compression = true;
  m_dataPacking = true;
  m_dataUnPacking = true;
  m_portAceLocal = 15000;
  m_tcpQueuedImpl = 1;
  m_tcpServerBackLog = backlog;
  std::memset(m_multiCastAddr, 0, sizeof m_multiCastAddr);
}

void YCommFactoryConfigData::setChannelAndDefaultCommon()
{
  // Goes through the setter so that the compression name is filled along with the type.
  setCompressionType(COMPRESSION_LZO_1Z);
  m_fragmentationType = FRAGMENTATION_STRING;
  m_packetSendInterval = 1500;
  m_packetCountThreshold = 500;
  m_packetSizeThreshold = 32767;
}

// A channel that matches no case keeps only the shared defaults; m_commChannel then stays 0 and
// does not record the value asked for.
YCommFactoryConfigData::YCommFactoryConfigData(COMMCHNNEL channel, unsigned int backlog)
{
  clearAll();
  setCommonDefaults(backlog);
  setChannelAndDefaultCommon();

  switch (channel)
  {
    case CHNL_TCP:
    case CHNL_UDP:
    case CHNL_PIPE:
    case CHNL_NONE:
    case CHNL_FILE:
      m_commType = COMM_CLIENT;
      m_commChannel = channel;
      m_implType = (channel == CHNL_TCP || channel == CHNL_UDP) ? IMPL_ASYNCH
                   : (channel == CHNL_PIPE)                     ? IMPL_ONESHOT
                                                                : IMPL_STRATEGY;
      // Assigned directly, not through SetConcurrType, which would derive SCHEDULING_TYPE_1 from
      // the pipe's CONCURRENCY_PROACTIVE.
      m_concurrType = channel == CHNL_PIPE ? CONCURRENCY_PROACTIVE : CONCURRENCY_REACTIVE;
      m_creationType = CREATION_NEW;
      // The table gives 3 for every channel, pipes included.
      m_schedulingType = SCHEDULING_TYPE_3;
      m_pipeType = PIPE_NAMED;
      // TCP matches neither branch and keeps the zero from clearAll.
      if (channel == CHNL_UDP)
        m_dgramType = DGRAM_MULTICAST;
      else if (channel != CHNL_TCP)
        m_dgramType = DGRAM_BROADCAST;
      // CHNL_NONE and CHNL_FILE get no address, so theirs stays empty, though they share the port
      // below.
      if (channel == CHNL_TCP || channel == CHNL_UDP)
        SetServerAdd("127.0.0.1");
      else if (channel == CHNL_PIPE)
        SetServerAdd("\\\\.\\pipe\\yelvo_pipe");
      m_portNo = 20002;
      if (channel == CHNL_TCP)
        m_socketProperties = nullptr;
      break;
    // Only the queue settings are filled in here; the implementation, concurrency, creation and
    // scheduling types stay 0.
    case CHNL_MSMQ:
      m_commType = COMM_CLIENT;
      m_commChannel = channel;
      m_priority = 3;
      m_queueCommType = QUEUE_MSMQ;
      m_msgType = MESSAGE_EXPRESS;
      m_destinationType = DESTINATION_DIRECT;
      m_queueAction = QUEUE_ACTION_RECEIVE;
      m_queueImplType = QUEUE_IMPL_COLLECTOR;
      m_mod = 1;
      m_result = 0;
      SetQueueName(nullptr);
      SetMsgDescription(nullptr);
      SetSourceAdd(nullptr);
      break;
    default:
      break;
  }
}

// The caller supplies the compression and packet values, so setChannelAndDefaultCommon is not
// used. The priority and the queue types have no parameter and stay 0. An address too long for its
// field leaves that field empty, and construction still completes.
YCommFactoryConfigData::YCommFactoryConfigData(
    COMMCHNNEL channel, COMMTYPE role, IMPLEMENTATION_TYPE model,
    CONCURRENCY_STRATEGY_TYPE concurrency, CREATION_STRATEGY_TYPE creation, PIPE_TYPE pipeType,
    DGRAM_TYPE dgramType, const char* serverAddress, int port, const char* sourceAddress,
    int clientNo, MEMORY_TYPE memoryType, READ_WRITE_IMPL_TYPE readWriteImplType,
    WRITE_TYPE writeType, READ_TYPE readType, APPLICATION_TYPE applicationType,
    COMPRESSION_TYPE compressionType, FRAGMENTATION_TYPE fragmentationType, int sendInterval,
    int countThreshold, int sizeThreshold, int sequenceNo, CYSocketProperties* socketProperties,
    unsigned int backlog)
{
  clearAll();
  setCommonDefaults(backlog);
  m_commType = role;
  m_commChannel = channel;
  m_implType = model;
  // There is no scheduling parameter; this call derives it from the concurrency type.
  SetConcurrType(concurrency);
  m_creationType = creation;
  m_pipeType = pipeType;
  m_dgramType = dgramType;
  SetServerAdd(serverAddress);
  m_portNo = port;
  SetSourceAdd(sourceAddress);
  m_clientNo = clientNo;
  m_memoryType = memoryType;
  m_readWriteImplType = readWriteImplType;
  m_writeType = writeType;
  m_readType = readType;
  m_applicationType = applicationType;
  // For a type outside the name table the name stays empty, as clearAll left it.
  setCompressionType(compressionType);
  m_fragmentationType = fragmentationType;
  m_packetSendInterval = sendInterval;
  m_packetCountThreshold = countThreshold;
  m_packetSizeThreshold = sizeThreshold;
  m_sequenceNo = sequenceNo;
  m_socketProperties = socketProperties;
  m_mod = 1;
  m_result = 0;
}

// Fills both the TCP and the queue settings. Unlike the channel constructor called with CHNL_TCP,
// it also sets the datagram type, sequence number 1, the queue fields and a message description.
YCommFactoryConfigData::YCommFactoryConfigData(unsigned int backlog)
{
  clearAll();
  setCommonDefaults(backlog);
  setChannelAndDefaultCommon();
  m_commType = COMM_CLIENT;
  m_commChannel = CHNL_TCP;
  m_implType = IMPL_ASYNCH;
  m_concurrType = CONCURRENCY_REACTIVE;
  m_creationType = CREATION_NEW;
  m_schedulingType = SCHEDULING_TYPE_3;
  m_pipeType = PIPE_NAMED;
  m_dgramType = DGRAM_MULTICAST;
  SetServerAdd("127.0.0.1");
  m_portNo = 20002;
  m_sequenceNo = 1;
  m_socketProperties = nullptr;
  m_priority = 3;
  m_queueCommType = QUEUE_MSMQ;
  m_msgType = MESSAGE_EXPRESS;
  m_destinationType = DESTINATION_DIRECT;
  m_queueAction = QUEUE_ACTION_RECEIVE;
  SetMsgDescription("MSMQ");
  m_mod = 1;
  m_result = 0;
  m_queueImplType = QUEUE_IMPL_COLLECTOR;
  SetSourceAdd(nullptr);
}

YCommFactoryConfigData::YCommFactoryConfigData(const YCommFactoryConfigData& other)
{
  copyFrom(other);
}

YCommFactoryConfigData& YCommFactoryConfigData::operator=(const YCommFactoryConfigData& other)
{
  // Self-assignment is skipped because copyFrom uses memcpy, which is undefined when source and
  // destination overlap.
  if (this != &other)
    copyFrom(other);
  return *this;
}

void YCommFactoryConfigData::copyFrom(const YCommFactoryConfigData& o)
{
  m_commType = o.m_commType;
  m_commChannel = o.m_commChannel;
  m_implType = o.m_implType;
  m_concurrType = o.m_concurrType;
  m_creationType = o.m_creationType;
  // Copied as it stands rather than derived again: a pipe built by the channel constructor holds
  // SCHEDULING_TYPE_3, which SetConcurrType would turn into SCHEDULING_TYPE_1.
  m_schedulingType = o.m_schedulingType;
  m_pipeType = o.m_pipeType;
  m_dgramType = o.m_dgramType;
  m_clientNo = o.m_clientNo;
  m_memoryType = o.m_memoryType;
  m_readWriteImplType = o.m_readWriteImplType;
  m_writeType = o.m_writeType;
  m_readType = o.m_readType;
  m_applicationType = o.m_applicationType;
  // Both arrays have the same size and already hold terminated or empty text, so the setters'
  // length check is not needed.
  std::memcpy(m_serverAdd, o.m_serverAdd, sizeof m_serverAdd);
  m_portNo = o.m_portNo;
  std::memcpy(m_sourceAdd, o.m_sourceAdd, sizeof m_sourceAdd);
  std::memcpy(m_multiCastAddr, o.m_multiCastAddr, sizeof m_multiCastAddr);
  m_sequenceNo = o.m_sequenceNo;
  m_compression = o.m_compression;
  std::memcpy(m_compressionName, o.m_compressionName, sizeof m_compressionName);
  m_compressionType = o.m_compressionType;
  m_fragmentationType = o.m_fragmentationType;
  m_dataPacking = o.m_dataPacking;
  m_dataUnPacking = o.m_dataUnPacking;
  m_packetSendInterval = o.m_packetSendInterval;
  m_packetCountThreshold = o.m_packetCountThreshold;
  m_packetSizeThreshold = o.m_packetSizeThreshold;
  // Only the pointer is copied, so both objects refer to the same properties. The destructor does
  // not release them; their lifetime is the caller's concern.
  m_socketProperties = o.m_socketProperties;
  m_priority = o.m_priority;
  m_queueCommType = o.m_queueCommType;
  m_msgType = o.m_msgType;
  m_destinationType = o.m_destinationType;
  m_queueAction = o.m_queueAction;
  std::memcpy(m_queueName, o.m_queueName, sizeof m_queueName);
  std::memcpy(m_connectionName, o.m_connectionName, sizeof m_connectionName);
  std::memcpy(m_subscriberName, o.m_subscriberName, sizeof m_subscriberName);
  std::memcpy(m_msgDescription, o.m_msgDescription, sizeof m_msgDescription);
  m_mod = o.m_mod;
  m_result = o.m_result;
  m_queueImplType = o.m_queueImplType;
  m_tcpQueuedImpl = o.m_tcpQueuedImpl;
  m_tcpServerBackLog = o.m_tcpServerBackLog;
  m_portAceLocal = o.m_portAceLocal;
  m_keepAlive = o.m_keepAlive;
  m_activityLogType = o.m_activityLogType;
}

YCommFactoryConfigData::~YCommFactoryConfigData() {}

// Keeps the scheduling type in step with the concurrency type, overwriting whatever was there.
// Values other than REACTIVE and THREAD, PROACTIVE among them, get SCHEDULING_TYPE_1.
void YCommFactoryConfigData::SetConcurrType(CONCURRENCY_STRATEGY_TYPE v)
{
  m_concurrType = v;
  if (v == CONCURRENCY_REACTIVE)
    m_schedulingType = SCHEDULING_TYPE_3;
  else if (v == CONCURRENCY_THREAD)
    m_schedulingType = SCHEDULING_TYPE_2;
  else
    m_schedulingType = SCHEDULING_TYPE_1;
}

void YCommFactoryConfigData::setCompressionType(COMPRESSION_TYPE type)
{
  int t = static_cast<int>(type);
  // Keeps the lookup inside the table. A type outside 0 to 10 is still stored below, while the
  // name keeps its previous text.
  if (t >= 0 && t <= 10)
    copyCompressionName(kCompressionNames[t]);
  m_compressionType = type;
}

void YCommFactoryConfigData::copyCompressionName(const char* name)
{
  setText(m_compressionName, name, "copyCompressionName", m_activityLogType);
}

// As with the other text setters, null empties the field, and so does a text that does not fit.
// Nothing is returned, so a caller learns of a refusal from the empty field or the log.
void YCommFactoryConfigData::SetServerAdd(const char* t)
{
  setText(m_serverAdd, t, "SetServerAdd", m_activityLogType);
}
void YCommFactoryConfigData::SetSourceAdd(const char* t)
{
  setText(m_sourceAdd, t, "SetSourceAdd", m_activityLogType);
}
void YCommFactoryConfigData::SetMultiCastAddr(const char* t)
{
  setText(m_multiCastAddr, t, "SetMultiCastAddr", m_activityLogType);
}
void YCommFactoryConfigData::SetQueueName(const char* t)
{
  setText(m_queueName, t, "SetQueueName", m_activityLogType);
}
void YCommFactoryConfigData::SetConnectionName(const char* t)
{
  setText(m_connectionName, t, "SetConnectionName", m_activityLogType);
}
void YCommFactoryConfigData::SetSubscriberName(const char* t)
{
  setText(m_subscriberName, t, "SetSubscriberName", m_activityLogType);
}
void YCommFactoryConfigData::SetMsgDescription(const char* t)
{
  setText(m_msgDescription, t, "SetMsgDescription", m_activityLogType);
}

void YCommFactoryConfigData::SetTCPQueuedImpl(int v) { m_tcpQueuedImpl = v; }

// Returns a new array that the caller must release with delete[], or null when the allocation
// fails. An empty address still gives a text, such as ":20002".
char* YCommFactoryConfigData::GetStringToAddress()
{
  int n = std::snprintf(nullptr, 0, "%s:%d", m_serverAdd, m_portNo);
  char* text = new (std::nothrow) char[static_cast<size_t>(n) + 1];
  if (text != nullptr)
    std::snprintf(text, static_cast<size_t>(n) + 1, "%s:%d", m_serverAdd, m_portNo);
  return text;
}
