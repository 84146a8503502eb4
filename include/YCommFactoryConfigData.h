/*
 * Gathers the settings that select and tune a communicator, together with the enumerations they
 * are drawn from. An application fills a record through the setters and hands it to the factory or
 * a front, which uses values such as the channel and implementation type to choose a class. The
 * inline setters store without checking, so a combination that no class serves shows up when a
 * front is initialised, not when the field is set. The text getters return pointers into the
 * record itself, so it must outlive their use.
 */
#ifndef YELVO_YCOMMFACTORYCONFIGDATA_H
#define YELVO_YCOMMFACTORYCONFIGDATA_H

#include "YExport.h"
#include "CYSocketProperties.h"

// Every exported enumeration has a fixed 32-bit underlying type: the record
// stores whatever value it is given, in or out of the listed range.

enum COMMCHNNEL : int
{
  CHNL_TCP = 1,
  CHNL_UDP = 2,
  CHNL_PIPE = 4,
  CHNL_NONE = 16,
  CHNL_MSMQ = 32,
  CHNL_FILE = 128
};

// The pipe front accepts client and server only; with 4 or 8 the record selects no pipe variant,
// and Initialize falls back to the one already held or gives -1.
enum COMMTYPE : int
{
  COMM_CLIENT = 1,
  COMM_SERVER = 2,
  COMM_ACCEPTOR = 4,
  COMM_COMMUNICATOR = 8
};

// The file front builds an object for IMPL_STRATEGY only and answers -1 for the other two, while
// the pipe front has classes for all three.
enum IMPLEMENTATION_TYPE : int
{
  IMPL_ASYNCH = 1,
  IMPL_STRATEGY = 2,
  IMPL_ONESHOT = 3
};

enum CONCURRENCY_STRATEGY_TYPE : int
{
  CONCURRENCY_REACTIVE = 2,
  CONCURRENCY_PROACTIVE = 3,
  CONCURRENCY_THREAD = 4,
  CONCURRENCY_PROCESS = 5
};

enum CREATION_STRATEGY_TYPE : int
{
  CREATION_NEW = 1,
  CREATION_SINGLETON = 2
};

enum SCHEDULING_STRATEGY_TYPE : int
{
  SCHEDULING_TYPE_1 = 1,
  SCHEDULING_TYPE_2 = 2,
  SCHEDULING_TYPE_3 = 3
};

// No entry is 0, which lets the pipe front use PIPE_TYPE(0) for a null record without matching a
// listed kind.
enum PIPE_TYPE : int
{
  PIPE_NAMED = 1,
  PIPE_USER = 2
};

enum DGRAM_TYPE : int
{
  DGRAM_UNICAST = 1,
  DGRAM_BROADCAST = 2,
  DGRAM_MULTICAST = 3
};

// Zero is a real choice here, ZLIB, so this value can't tell whether compression is on; the
// separate m_compression flag does that.
enum COMPRESSION_TYPE : int
{
  COMPRESSION_ZLIB = 0,
  COMPRESSION_LZO_1 = 1,
  COMPRESSION_LZO_1A = 2,
  COMPRESSION_LZO_1B = 3,
  COMPRESSION_LZO_1C = 4,
  COMPRESSION_LZO_1F = 5,
  COMPRESSION_LZO_1X = 6,
  COMPRESSION_LZO_1Y = 7,
  COMPRESSION_LZO_1Z = 8,
  COMPRESSION_LZO_2A = 9,
  COMPRESSION_XCD = 10
};

enum FRAGMENTATION_TYPE : int
{
  FRAGMENTATION_STRING = 0,
  FRAGMENTATION_MSB_FIRST = 1,
  FRAGMENTATION_LSB_FIRST = 2
};

enum QUEUE_TYPE : int
{
  QUEUE_MSMQ = 1
};

enum MESSAGE_TYPE : int
{
  MESSAGE_EXPRESS = 1,
  MESSAGE_RECOVERABLE = 2
};

// Multicast is 2 here but 3 in DGRAM_TYPE, so a value can't be cast from one list to the other.
enum DESTINATION_TYPE : int
{
  DESTINATION_DIRECT = 1,
  DESTINATION_MULTICAST = 2
};

enum QUEUE_ACTION : int
{
  QUEUE_ACTION_PEEK = 1,
  QUEUE_ACTION_RECEIVE = 2
};

enum QUEUE_IMPLEMENTATION_TYPE : int
{
  QUEUE_IMPL_LABELLED = 1,
  QUEUE_IMPL_COLLECTOR = 2,
  QUEUE_IMPL_COLLECTOR_RECOVERY = 3,
  QUEUE_IMPL_MODULE_ID = 4
};

// Each level is three times the one before, from 3 to 243, so the values keep an order but are not
// consecutive and don't suit a table index.
enum YLOG_TYPE : int
{
  YLOG_FATAL = 3,
  YLOG_ERROR = 9,
  YLOG_WARNING = 27,
  YLOG_INFO = 81,
  YLOG_TRACE = 243
};

// Kinds the library stores and returns without interpreting them.
enum MEMORY_TYPE : int { MEMORY_TYPE_NONE = 0 };
enum READ_WRITE_IMPL_TYPE : int { READ_WRITE_IMPL_NONE = 0 };
enum WRITE_TYPE : int { WRITE_TYPE_NONE = 0 };
enum READ_TYPE : int { READ_TYPE_NONE = 0 };
enum APPLICATION_TYPE : int { APPLICATION_TYPE_NONE = 0 };

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// The record through which an application configures one communicator. The
// library keeps a pointer to it and re-reads fields while it runs.
class YELVO_EXPORT YCommFactoryConfigData
{
public:
  // The widths count the terminating zero: 25 holds 24 characters and 50 holds 49. The file
  // channel takes its path from the server address, so a 30-character path set there loses its
  // last 6 characters and names another file.
  enum { ADDRESS_WIDTH = 25, QUEUE_TEXT_WIDTH = 50, COMPRESSION_NAME_WIDTH = 20 };

  // The argument's type picks the constructor. CHNL_PIPE matches this one, but a bare 4 doesn't
  // convert to the enumeration and goes to the constructor that takes only a backlog, as a backlog
  // of 4.
  YCommFactoryConfigData(COMMCHNNEL channel, unsigned int backlog = 10);
  // Four plain integers in a row, from sendInterval to sequenceNo, are told apart by position
  // alone; swapping two still compiles.
  YCommFactoryConfigData(COMMCHNNEL channel, COMMTYPE role, IMPLEMENTATION_TYPE model,
                         CONCURRENCY_STRATEGY_TYPE concurrency, CREATION_STRATEGY_TYPE creation,
                         PIPE_TYPE pipeType, DGRAM_TYPE dgramType, const char* serverAddress,
                         int port, const char* sourceAddress, int clientNo, MEMORY_TYPE memoryType,
                         READ_WRITE_IMPL_TYPE readWriteImplType, WRITE_TYPE writeType,
                         READ_TYPE readType, APPLICATION_TYPE applicationType,
                         COMPRESSION_TYPE compressionType, FRAGMENTATION_TYPE fragmentationType,
                         int sendInterval, int countThreshold, int sizeThreshold, int sequenceNo,
                         CYSocketProperties* socketProperties, unsigned int backlog = 10);
  YCommFactoryConfigData(unsigned int backlog = 10);
  // A copy has a level field of its own, so a pointer taken from the source with
  // getActivityLogType doesn't follow changes made to the copy.
  YCommFactoryConfigData(const YCommFactoryConfigData& other);
  YCommFactoryConfigData& operator=(const YCommFactoryConfigData& other);
  ~YCommFactoryConfigData();

  void SetCommType(COMMTYPE v) { m_commType = v; }
  COMMTYPE GetCommType() const { return m_commType; }
  void SetCommChannel(COMMCHNNEL v) { m_commChannel = v; }
  COMMCHNNEL GetCommChannel() const { return m_commChannel; }
  void SetImplType(IMPLEMENTATION_TYPE v) { m_implType = v; }
  IMPLEMENTATION_TYPE GetImplType() const { return m_implType; }
  void SetConcurrType(CONCURRENCY_STRATEGY_TYPE v);
  CONCURRENCY_STRATEGY_TYPE GetConcurrType() const { return m_concurrType; }
  void SetCreationType(CREATION_STRATEGY_TYPE v) { m_creationType = v; }
  CREATION_STRATEGY_TYPE GetCreationType() const { return m_creationType; }
  void SetSchedulingType(SCHEDULING_STRATEGY_TYPE v) { m_schedulingType = v; }
  SCHEDULING_STRATEGY_TYPE GetSchedulingType() const { return m_schedulingType; }
  void SetPipeType(PIPE_TYPE v) { m_pipeType = v; }
  PIPE_TYPE GetPipeType() const { return m_pipeType; }
  void SetDgramType(DGRAM_TYPE v) { m_dgramType = v; }
  DGRAM_TYPE GetDgramType() const { return m_dgramType; }
  void SetClientNo(int v) { m_clientNo = v; }
  int GetClientNo() const { return m_clientNo; }
  void SetMemoryType(MEMORY_TYPE v) { m_memoryType = v; }
  MEMORY_TYPE GetMemoryType() const { return m_memoryType; }
  void SetReadWriteImplType(READ_WRITE_IMPL_TYPE v) { m_readWriteImplType = v; }
  READ_WRITE_IMPL_TYPE GetReadWriteImplType() const { return m_readWriteImplType; }
  void SetWriteType(WRITE_TYPE v) { m_writeType = v; }
  WRITE_TYPE GetWriteType() const { return m_writeType; }
  void SetReadType(READ_TYPE v) { m_readType = v; }
  READ_TYPE GetReadType() const { return m_readType; }
  void SetApplicationType(APPLICATION_TYPE v) { m_applicationType = v; }
  APPLICATION_TYPE GetApplicationType() const { return m_applicationType; }

  // Text setters cut at the field width and always keep the terminator; null clears.
  void SetServerAdd(const char* text);
  // Returns the record's own array, not a copy. A later SetServerAdd changes the text under a
  // caller that kept the pointer, and writing through it bypasses the cut at 24 characters.
  char* GetServerAdd() { return m_serverAdd; }
  void SetPortNo(int v) { m_portNo = v; }
  int GetPortNo() const { return m_portNo; }
  void SetSourceAdd(const char* text);
  char* GetSourceAdd() { return m_sourceAdd; }
  void SetMultiCastAddr(const char* text);
  char* GetMultiCastAddr() { return m_multiCastAddr; }
  void SetSequenceNo(int v) { m_sequenceNo = v; }
  int GetSequenceNo() const { return m_sequenceNo; }

  // Switches the flag alone; the type and its name keep their values, so compression can be turned
  // off and on again without setting them anew.
  void EnableCompression() { m_compression = true; }
  void DisableCompression() { m_compression = false; }
  bool GetCompressionStatus() const { return m_compression; }
  void setCompressionType(COMPRESSION_TYPE type);
  void copyCompressionName(const char* name);
  // Returns the name text, while GetCompression_Type below returns the enumeration value; the two
  // spellings are easy to mix up.
  char* GetCompressionType() { return m_compressionName; }
  COMPRESSION_TYPE GetCompression_Type() const { return m_compressionType; }
  void SetFragmentationType(FRAGMENTATION_TYPE v) { m_fragmentationType = v; }
  FRAGMENTATION_TYPE GetFragmentationType() const { return m_fragmentationType; }

  void EnableDataPacking() { m_dataPacking = true; }
  void DisableDataPacking() { m_dataPacking = false; }
  bool GetDataPackingStatus() const { return m_dataPacking; }
  void EnableDataUnPacking() { m_dataUnPacking = true; }
  void DisableDataUnPacking() { m_dataUnPacking = false; }
  bool GetDataUnPackingStatus() const { return m_dataUnPacking; }
  void EnablePackingAndUnpacking() { m_dataPacking = true; m_dataUnPacking = true; }
  void DisablePackingAndUnpacking() { m_dataPacking = false; m_dataUnPacking = false; }
  void SetPacketSendInterval(int v) { m_packetSendInterval = v; }
  int GetPacketSendInterval() const { return m_packetSendInterval; }
  void SetPacketCountThreshold(int v) { m_packetCountThreshold = v; }
  int GetPacketCountThreshold() const { return m_packetCountThreshold; }
  void SetPacketSizeThreshold(int v) { m_packetSizeThreshold = v; }
  int GetPacketSizeThreshold() const { return m_packetSizeThreshold; }
  // Keeps the pointer and copies nothing, so later changes to the object show through the record,
  // and the object must live as long as anything reads it from here.
  void SetSocketProperties(CYSocketProperties* p) { m_socketProperties = p; }
  CYSocketProperties* GetSocketProperties() const { return m_socketProperties; }

  void SetPriority(int v) { m_priority = v; }
  int GetPriority() const { return m_priority; }
  void SetQueueCommType(QUEUE_TYPE v) { m_queueCommType = v; }
  QUEUE_TYPE GetQueueCommType() const { return m_queueCommType; }
  void SetMsgType(MESSAGE_TYPE v) { m_msgType = v; }
  MESSAGE_TYPE GetMsgType() const { return m_msgType; }
  void SetDestinationType(DESTINATION_TYPE v) { m_destinationType = v; }
  DESTINATION_TYPE GetDestinationType() const { return m_destinationType; }
  void SetQueueActionValue(QUEUE_ACTION v) { m_queueAction = v; }
  QUEUE_ACTION GetQueueActionValue() const { return m_queueAction; }
  void SetQueueName(const char* text);
  char* GetQueueName() { return m_queueName; }
  void SetConnectionName(const char* text);
  char* GetConnectionName() { return m_connectionName; }
  void SetSubscriberName(const char* text);
  char* GetSubscriberName() { return m_subscriberName; }
  void SetMsgDescription(const char* text);
  char* GetMsgDescription() { return m_msgDescription; }
  void setMod(int v) { m_mod = v; }
  int GetMod() const { return m_mod; }
  void setResult(int v) { m_result = v; }
  int GetResult() const { return m_result; }
  void SetQueueImplType(QUEUE_IMPLEMENTATION_TYPE v) { m_queueImplType = v; }
  QUEUE_IMPLEMENTATION_TYPE GetQueueImplType() const { return m_queueImplType; }

  // The one virtual member gives each record a vtable pointer, so a memset over the whole object
  // would destroy it. The destructor isn't virtual, which means a derived record must not be
  // deleted through a pointer to this class.
  virtual void SetTCPQueuedImpl(int v);
  int GetTCPQueuedImpl() const { return m_tcpQueuedImpl; }
  void setTCPServerBackLog(unsigned int v) { m_tcpServerBackLog = v; }
  // The stored value is unsigned, so a backlog above 2147483647 comes back negative; 4294967295
  // reads as -1.
  int getTCPServerBackLog() const { return static_cast<int>(m_tcpServerBackLog); }
  void setPort_ace_local(int v) { m_portAceLocal = v; }
  int getPort_ace_local() const { return m_portAceLocal; }
  void setKeepAlive_value(bool on) { m_keepAlive = on; }
  bool getKeepAlive_value() const { return m_keepAlive; }
  // Other threads may read the level while it is being changed, so the store is atomic. Relaxed
  // order is enough because no other field is published with it.
  void setActivityLogType(YLOG_TYPE v) { __atomic_store_n(&m_activityLogType, v, __ATOMIC_RELAXED); }
  // Callers dereference this at every record, so a changed level applies at once.
  YLOG_TYPE* getActivityLogType() { return &m_activityLogType; }

  // "address:port", newly allocated; the caller releases it with delete[].
  char* GetStringToAddress();

private:
  void clearAll();
  void setCommonDefaults(unsigned int backlog);
  void setChannelAndDefaultCommon();
  void copyFrom(const YCommFactoryConfigData& other);

  COMMTYPE m_commType;
  COMMCHNNEL m_commChannel;
  IMPLEMENTATION_TYPE m_implType;
  CONCURRENCY_STRATEGY_TYPE m_concurrType;
  CREATION_STRATEGY_TYPE m_creationType;
  SCHEDULING_STRATEGY_TYPE m_schedulingType;
  PIPE_TYPE m_pipeType;
  DGRAM_TYPE m_dgramType;
  int m_clientNo;
  MEMORY_TYPE m_memoryType;
  READ_WRITE_IMPL_TYPE m_readWriteImplType;
  WRITE_TYPE m_writeType;
  READ_TYPE m_readType;
  APPLICATION_TYPE m_applicationType;
  char m_serverAdd[ADDRESS_WIDTH];
  int m_portNo;
  char m_sourceAdd[ADDRESS_WIDTH];
  char m_multiCastAddr[ADDRESS_WIDTH];
  int m_sequenceNo;
  bool m_compression;
  char m_compressionName[COMPRESSION_NAME_WIDTH];
  COMPRESSION_TYPE m_compressionType;
  FRAGMENTATION_TYPE m_fragmentationType;
  bool m_dataPacking;
  bool m_dataUnPacking;
  int m_packetSendInterval;
  int m_packetCountThreshold;
  int m_packetSizeThreshold;
  CYSocketProperties* m_socketProperties;
  int m_priority;
  QUEUE_TYPE m_queueCommType;
  MESSAGE_TYPE m_msgType;
  DESTINATION_TYPE m_destinationType;
  QUEUE_ACTION m_queueAction;
  char m_queueName[QUEUE_TEXT_WIDTH];
  char m_connectionName[ADDRESS_WIDTH];
  char m_subscriberName[ADDRESS_WIDTH];
  char m_msgDescription[QUEUE_TEXT_WIDTH];
  int m_mod;
  int m_result;
  QUEUE_IMPLEMENTATION_TYPE m_queueImplType;
  int m_tcpQueuedImpl;
  unsigned int m_tcpServerBackLog;
  int m_portAceLocal;
  bool m_keepAlive;
  // Its address is handed out by getActivityLogType, so the record must stay in place while
  // someone still reads through that pointer.
  YLOG_TYPE m_activityLogType;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif
