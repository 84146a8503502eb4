/*
 * Runs compression through a library whose functions are looked up by number. Construction
 * resolves the entry points, initialises the library, creates an object and allocates the staging
 * buffer, in that order, and work is accepted only when every step succeeded. Compress and
 * Decompress share one path that stages the input, calls the library and copies the result out,
 * under the codec lock because the staging and output pointers are members.
 */
#include "pipeline/CYXcd.h"

#include <cstring>

#include "platform/xcd/YXcdLibrary.h"

namespace
{
enum Slot
{
  S_INITIALIZE,
  S_SHUTDOWN,
  S_CREATE,
  S_DESTROY,
  S_ALLOCATE,
  S_FREE,
  S_COMPRESS,
  S_UNCOMPRESS,
  S_COUNT
};

// Listed in the order of Slot, since the same index picks the ordinal here and the resolved
// pointer later.
const int kOrdinals[S_COUNT] = {yxcd::ORD_INITIALIZE,     yxcd::ORD_SHUTDOWN, yxcd::ORD_CREATE_OBJECT,
                                yxcd::ORD_DESTROY_OBJECT, yxcd::ORD_ALLOCATE, yxcd::ORD_FREE,
                                yxcd::ORD_COMPRESS,       yxcd::ORD_UNCOMPRESS};

template <typename Fn>
Fn proc(void* const* procs, Slot s)
{
  return reinterpret_cast<Fn>(procs[s]);
}
}  // namespace

CYXcd::CYXcd(int* type, YLock* lock)
    : CYCommonProcess(type, lock), m_object(nullptr), m_staging(nullptr), m_output(nullptr), m_ready(false),
      m_initialised(false)
{
  if (!Resolve())
    return;
  m_initialised = proc<yxcd::InitializeFn>(m_procs, S_INITIALIZE)() == 0;
  if (!m_initialised)
    return;
  m_object = proc<yxcd::CreateObjectFn>(m_procs, S_CREATE)();
  if (m_object)
    m_staging = static_cast<char*>(proc<yxcd::AllocateFn>(m_procs, S_ALLOCATE)(STAGING_SIZE));
  m_ready = m_object != nullptr && m_staging != nullptr;
}

CYXcd::~CYXcd() { Release(); }

bool CYXcd::Resolve()
{
  static_assert(sizeof(m_procs) / sizeof(m_procs[0]) == S_COUNT, "one slot per ordinal");
  for (int i = 0; i < S_COUNT; ++i)
  {
    m_procs[i] = yxcd::GetProcByOrdinal(kOrdinals[i]);
    if (m_procs[i] == nullptr)
      return false;
  }
  return true;
}

// Gives back whatever construction obtained, also when it stopped half-way.
void CYXcd::Release()
{
  // Undoes construction in reverse, with shutdown last. Each test also keeps an unresolved entry
  // from being called, because none of these members is set unless every slot resolved.
  if (m_staging)
    proc<yxcd::FreeFn>(m_procs, S_FREE)(m_staging);
  if (m_object)
    proc<yxcd::DestroyObjectFn>(m_procs, S_DESTROY)(m_object);
  if (m_initialised)
    proc<yxcd::ShutdownFn>(m_procs, S_SHUTDOWN)();
  m_staging = nullptr;
  m_object = nullptr;
  m_initialised = false;
  m_ready = false;
}

int CYXcd::Transform(int slot, const char* src, unsigned len, char* const* dst, unsigned* outLen,
                    bool* fits)
{
  *fits = false;
  if (!m_ready || m_object == nullptr)
    return -1;
  if (len > static_cast<unsigned>(STAGING_SIZE))
    return -1;
  // outLen carries the room at dst on entry and the produced length on return, and it changes only
  // when the output fits.
  const unsigned capacity = *outLen;

  CYCodecGuard guard(m_lock);
  if (len)
    std::memcpy(m_staging, src, len);
  m_output = nullptr;
  unsigned produced = 0;
  const int rc = proc<yxcd::MemoryFn>(m_procs, static_cast<Slot>(slot))(
      m_object, m_staging, len, reinterpret_cast<void**>(&m_output), &produced, yxcd::YXCD_OUTPUT_ALLOCATED);
  *fits = rc == 0 && m_output != nullptr && produced <= capacity;
  if (*fits)
  {
    if (produced)
      std::memcpy(*dst, m_output, produced);
    *outLen = produced;
  }
  // The library's output goes back on failure too.
  proc<yxcd::FreeFn>(m_procs, S_FREE)(m_output);
  m_output = nullptr;
  return rc;
}

int CYXcd::Compress(const char* src, unsigned len, char* dst, unsigned* outLen)
{
  bool fits = false;
  Transform(S_COMPRESS, src, len, &dst, outLen, &fits);
  return fits ? 1 : -1;
}

int CYXcd::Decompress(const char* src, unsigned len, char** dst, unsigned* outLen)
{
  bool fits = false;
  const int rc = Transform(S_UNCOMPRESS, src, len, dst, outLen, &fits);
  // A library success whose output is too big for the caller still counts as a failure here.
  if (rc == 0)
    return fits ? 1 : -1;
  return rc == 1 ? -1 : rc;  // never let a library code read as our success
}
