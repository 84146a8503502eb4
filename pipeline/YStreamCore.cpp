#include "pipeline/YStreamCore.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "pipeline/CYCommonProcess.h"
#include "pipeline/CYCompressor.h"
#include "pipeline/CYFragmentor.h"

YStreamCore::YStreamCore()
    : m_compressor(nullptr),
      m_fragmentor(nullptr),
      m_headerLength(CStringBasedFragmentor::HEADER_LENGTH),
      m_raw(false),
      m_join(nullptr),
      m_leftover(0),
      m_expand(nullptr),
      m_compress(nullptr),
      m_compressCap(CYCompressBound(MAX_BATCH)),
      m_emptyBody(EMPTY_BREAKS),
      m_sendLimit(MAX_FRAME),
      m_pool(nullptr)
{
}

YStreamCore::~YStreamCore()
{
  delete m_fragmentor;
  delete[] m_join;
  delete[] m_expand;
  delete[] m_compress;
}

bool YStreamCore::allocate()
{
  // The expand and compress buffers come with the first frame received or
  // sent, so idle connections hold only the join buffer.
  if (m_join == nullptr)
    m_join = new (std::nothrow) char[JOIN_SIZE];
  if (m_fragmentor == nullptr)
    setFragmentationType(FRAGMENTATION_STRING);
  return m_join != nullptr && m_fragmentor != nullptr;
}

void YStreamCore::setFragmentationType(FRAGMENTATION_TYPE type)
{
  CYFragmentor* f = new (std::nothrow) CYFragmentor(type);
  if (f == nullptr)
    return;
  delete m_fragmentor;
  m_fragmentor = f;
  m_headerLength = f->GetHeaderLength();
}

namespace
{
// A large drain means the peer is streaming: the ACK the kernel would delay
// leaves at once, so a peer's Nagle can release its next segment (with the
// pinned socket buffers one segment is all a sender has in flight). Small
// drains keep the delayed ACK.
int quickAck(ACE_HANDLE h, int total)
{
  if (total >= YStreamCore::QUICKACK_DRAIN)
  {
    int one = 1;
    ::setsockopt(h, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  return total;
}
}  // namespace

// At most three receives; the total stops growing once it reaches one chunk,
// so a drain is at most RECV_CHUNK - 1 + RECV_CHUNK bytes.
int YStreamCore::drain(ACE_HANDLE h, char* dst, int capacity, int& err)
{
  err = 0;
  int total = 0;
  for (int call = 0; call < DRAIN_CALLS && total < RECV_CHUNK; ++call)
  {
    int room = capacity - total;
    if (room <= 0)
      break;
    if (room > RECV_CHUNK)
      room = RECV_CHUNK;
    ssize_t k;
    do
      k = ::recv(h, dst + total, static_cast<size_t>(room), MSG_DONTWAIT);
    while (k < 0 && errno == EINTR);
    if (k < 0)
    {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return total > 0 ? quickAck(h, total) : DRAIN_EMPTY;
      err = errno;
      return -1;
    }
    if (k == 0)
      break;  // the peer closed; what came before it still counts
    total += static_cast<int>(k);
  }
  return quickAck(h, total);
}

int YStreamCore::drainInto(ACE_HANDLE h, int& err)
{
  if (m_join == nullptr)
  {
    err = ENOMEM;
    return -1;
  }
  const int capacity = m_raw ? DRAIN_MAX : JOIN_SIZE - m_leftover;
  char* dst = m_raw ? m_join : m_join + m_leftover;
  return drain(h, dst, capacity, err);
}

int YStreamCore::processDrained(int n, Sink& sink)
{
  if (n <= 0 || m_join == nullptr)
    return 0;
  if (m_raw)
  {
    sink.deliverBody(m_join, static_cast<unsigned>(n));
    return 0;
  }
  return split(m_leftover + n, sink);
}

int YStreamCore::feed(const char* data, int n, Sink& sink)
{
  if (n <= 0 || data == nullptr || m_join == nullptr)
    return 0;
  if (m_raw)
  {
    sink.deliverBody(data, static_cast<unsigned>(n));
    return 0;
  }
  int rc = 0;
  while (n > 0 && rc == 0)
  {
    int room = JOIN_SIZE - m_leftover;
    int take = n < room ? n : room;
    std::memcpy(m_join + m_leftover, data, static_cast<size_t>(take));
    data += take;
    n -= take;
    rc = split(m_leftover + take, sink);
  }
  return rc;
}

int YStreamCore::split(int total, Sink& sink)
{
  const int h = m_headerLength;
  const int bodyMax = maxBody();
  int p = 0;
  int rc = 0;
  m_leftover = 0;
  while (p < total)
  {
    if (sink.stopped())
      return 0;
    if (p + h >= total)
      break;  // no more than a header: wait for the rest
    char header[8] = {0};
    std::memcpy(header, m_join + p, static_cast<size_t>(h));
    const int b = m_fragmentor->GetPacketLength(header);
    if (b == 0 && m_emptyBody != EMPTY_BREAKS)
    {
      p += h;
      if (m_emptyBody == EMPTY_DELIVERED)
        sink.deliverBody(m_join + p, 0);
      else
        sink.decompressFailed(0);
      continue;
    }
    if (b < 1 || b > bodyMax)
    {
      rc = -1;  // the peer's framing cannot be trusted any more
      p = total;
      break;
    }
    if (p + h + b > total)
      break;
    if (m_expand == nullptr)
      m_expand = new (std::nothrow) char[EXPAND_SIZE];
    if (m_expand == nullptr)
    {
      rc = -1;  // no memory: the frame cannot be taken
      p = total;
      break;
    }
    const char* body = m_join + p + h;
    p += h + b;
    const int out = m_compressor != nullptr
                        ? m_compressor->Decompress(m_expand, body, static_cast<unsigned>(b),
                                                   static_cast<unsigned>(EXPAND_SIZE))
                        : 0;
    if (out <= 0)
      sink.decompressFailed(out);
    else
      sink.deliverBody(m_expand, static_cast<unsigned>(out));
  }
  const int rest = total - p;
  if (rest > 0 && rc == 0)
  {
    std::memmove(m_join, m_join + p, static_cast<size_t>(rest));
    m_leftover = rest;
  }
  return rc;
}

ACE_Message_Block* YStreamCore::buildWire(const char* data, int len, int& why)
{
  why = WIRE_OK;
  if (len == 0 && !m_raw && m_emptyBody == EMPTY_DELIVERED)
    return buildEmpty(why);
  if (data == nullptr || len < 1)
  {
    why = WIRE_EMPTY;
    return nullptr;
  }
  if (len > MAX_BATCH)
  {
    why = WIRE_TOO_LONG;
    return nullptr;
  }
  if (m_raw)
  {
    ACE_Message_Block* mb = newBlock(static_cast<size_t>(len));
    if (mb == nullptr)
    {
      why = WIRE_NO_MEMORY;
      return nullptr;
    }
    mb->copy(data, static_cast<size_t>(len));
    return mb;
  }
  if (m_compress == nullptr)
    m_compress = new (std::nothrow) char[m_compressCap];
  if (m_compress == nullptr || m_compressor == nullptr || m_fragmentor == nullptr)
  {
    why = WIRE_NO_MEMORY;
    return nullptr;
  }
  const int c = m_compressor->Compress(m_compress, data, static_cast<unsigned>(len), m_compressCap);
  if (c <= 0 || static_cast<unsigned>(c) > m_compressCap)
  {
    why = WIRE_COMPRESS;
    return nullptr;
  }
  if (c > maxBody() || c + m_headerLength > m_sendLimit)
  {
    why = WIRE_TOO_LONG;
    return nullptr;
  }
  const int framed = c + m_headerLength;
  ACE_Message_Block* mb = newBlock(static_cast<size_t>(framed));
  if (mb == nullptr)
  {
    why = WIRE_NO_MEMORY;
    return nullptr;
  }
  if (m_fragmentor->FragmentPacket(mb->wr_ptr(), m_compress, c, framed) != framed)
  {
    dropBlock(mb);
    why = WIRE_TOO_LONG;
    return nullptr;
  }
  mb->wr_ptr(static_cast<size_t>(framed));
  return mb;
}

// A header announcing 0 bytes, and nothing behind it.
ACE_Message_Block* YStreamCore::buildEmpty(int& why)
{
  if (m_fragmentor == nullptr || m_headerLength > m_sendLimit)
  {
    why = m_fragmentor == nullptr ? WIRE_NO_MEMORY : WIRE_TOO_LONG;
    return nullptr;
  }
  ACE_Message_Block* mb = newBlock(static_cast<size_t>(m_headerLength));
  if (mb == nullptr)
  {
    why = WIRE_NO_MEMORY;
    return nullptr;
  }
  static const char nothing[1] = {0};
  if (m_fragmentor->FragmentPacket(mb->wr_ptr(), nothing, 0, m_headerLength) != m_headerLength)
  {
    dropBlock(mb);
    why = WIRE_TOO_LONG;
    return nullptr;
  }
  mb->wr_ptr(static_cast<size_t>(m_headerLength));
  return mb;
}

ACE_Message_Block* YStreamCore::newBlock(size_t size)
{
  if (m_pool != nullptr)
    return m_pool->take(size);
  ACE_Message_Block* mb = new (std::nothrow) ACE_Message_Block(size);
  if (mb != nullptr && mb->base() == nullptr)
  {
    delete mb;
    mb = nullptr;
  }
  return mb;
}

void YStreamCore::dropBlock(ACE_Message_Block* mb)
{
  if (m_pool != nullptr)
    m_pool->giveBack(static_cast<YWireBlock*>(mb));
  else
    mb->release();
}

// ---------------------------------------------------------------- write tracker

size_t YWriteTracker::classSize(int sizeClass)
{
  static const size_t sizes[CLASSES] = {256, 1024, 4096, 16384,
                                        CYCompressBound(YStreamCore::MAX_BATCH) + CStringBasedFragmentor::HEADER_LENGTH};
  return sizeClass >= 0 && sizeClass < CLASSES ? sizes[sizeClass] : 0;
}

YWireBlock* YWriteTracker::take(size_t size)
{
  int c = 0;
  while (c < CLASSES && classSize(c) < size)
    ++c;
  YWireBlock* mb = nullptr;
  if (c < CLASSES)
  {
    std::lock_guard<std::mutex> guard(m_lock);
    mb = m_idle[c];
    if (mb != nullptr)
    {
      m_idle[c] = mb->m_next;
      mb->m_next = nullptr;
      --m_idleCount[c];
    }
  }
  if (mb != nullptr)
    return mb;
  mb = new (std::nothrow) YWireBlock(c < CLASSES ? classSize(c) : size, c < CLASSES ? c : -1);
  if (mb != nullptr && mb->base() == nullptr)
  {
    delete mb;
    mb = nullptr;
  }
  return mb;
}

void YWriteTracker::giveBack(YWireBlock* mb)
{
  if (mb == nullptr)
    return;
  std::lock_guard<std::mutex> guard(m_lock);
  if (!mb->m_inFlight)
    recycle(mb);
}

int YWriteTracker::post(ACE_Asynch_Write_Stream& ws, ACE_Message_Block* block, int& err)
{
  YWireBlock* mb = static_cast<YWireBlock*>(block);
  {
    // Listed and counted before the write starts: its completion may come first.
    std::lock_guard<std::mutex> guard(m_lock);
    mb->m_posted = mb->length();
    mb->m_inFlight = true;
    mb->m_prev = m_tail;
    mb->m_next = nullptr;
    if (m_tail != nullptr)
      m_tail->m_next = mb;
    else
      m_head = mb;
    m_tail = mb;
    m_bytes += mb->m_posted;
    ++m_inFlight;
  }
  if (ws.write(*mb, mb->length()) == 0)
    return 0;
  err = ACE_OS::last_error();
  completed(mb);
  return -1;
}

void YWriteTracker::completed(ACE_Message_Block* block)
{
  YWireBlock* mb = static_cast<YWireBlock*>(block);
  std::lock_guard<std::mutex> guard(m_lock);
  if (!mb->m_inFlight)
    return;
  unlink(mb);
  m_bytes -= mb->m_posted;
  --m_inFlight;
  recycle(mb);
}

void YWriteTracker::unlink(YWireBlock* mb)
{
  if (mb->m_prev != nullptr)
    mb->m_prev->m_next = mb->m_next;
  else
    m_head = mb->m_next;
  if (mb->m_next != nullptr)
    mb->m_next->m_prev = mb->m_prev;
  else
    m_tail = mb->m_prev;
  mb->m_prev = mb->m_next = nullptr;
  mb->m_inFlight = false;
}

void YWriteTracker::recycle(YWireBlock* mb)
{
  const int c = mb->m_class;
  if (c < 0 || c >= CLASSES || (m_idleCount[c] + 1) * classSize(c) > KEEP_BYTES)
  {
    delete mb;
    return;
  }
  mb->reset();
  mb->m_next = m_idle[c];
  m_idle[c] = mb;
  ++m_idleCount[c];
}

void YWriteTracker::releaseAll()
{
  std::lock_guard<std::mutex> guard(m_lock);
  while (m_head != nullptr)
  {
    YWireBlock* mb = m_head;
    m_head = mb->m_next;
    delete mb;
  }
  m_tail = nullptr;
  m_bytes = 0;
  m_inFlight = 0;
  for (int c = 0; c < CLASSES; ++c)
  {
    while (m_idle[c] != nullptr)
    {
      YWireBlock* mb = m_idle[c];
      m_idle[c] = mb->m_next;
      delete mb;
    }
    m_idleCount[c] = 0;
  }
}

size_t YWriteTracker::idleBlocks() const
{
  std::lock_guard<std::mutex> guard(m_lock);
  size_t n = 0;
  for (int c = 0; c < CLASSES; ++c)
    n += m_idleCount[c];
  return n;
}

size_t YWriteTracker::idleBytes(int sizeClass) const
{
  std::lock_guard<std::mutex> guard(m_lock);
  size_t n = 0;
  for (int c = 0; c < CLASSES; ++c)
    if (sizeClass < 0 || sizeClass == c)
      n += m_idleCount[c] * classSize(c);
  return n;
}
