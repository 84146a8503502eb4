#ifndef YELVO_CYFRAGMENTOR_H
#define YELVO_CYFRAGMENTOR_H

#include "YCommFactoryConfigData.h"

// Length header in front of every frame on a byte stream, and in front of every
// record inside a packed batch. The header does not name its kind: both ends
// must be configured alike.
class CYAbstractFragmentor_Impl
{
public:
  explicit CYAbstractFragmentor_Impl(int headerLength) : m_headerLength(headerLength) {}
  virtual ~CYAbstractFragmentor_Impl() {}

  // Writes the header for len at dst and the len bytes of src behind it;
  // returns len + header length, or -1 (nothing written) for a length the
  // header cannot carry.
  virtual int FragmentPacket(char* dst, const char* src, int len) = 0;
  // The payload length the header announces. The four-byte kinds return the
  // unsigned 32-bit value as int, so callers must reject results below 1 and
  // above their buffer.
  virtual int GetPacketLength(const char* header) = 0;

  int GetHeaderLength() const { return m_headerLength; }

protected:
  int m_headerLength;
};

// Five ASCII decimal digits, zero-padded ("%05ld"): 300 is "00300".
class CStringBasedFragmentor : public CYAbstractFragmentor_Impl
{
public:
  enum { HEADER_LENGTH = 5, MAX_LENGTH = 99999 };
  CStringBasedFragmentor() : CYAbstractFragmentor_Impl(HEADER_LENGTH) {}
  int FragmentPacket(char* dst, const char* src, int len) override;
  // atoi of the (at most five) header characters: leading blanks and a sign
  // are accepted, no digits give 0.
  int GetPacketLength(const char* header) override;
};

// Four bytes, most significant first: 300 is 00 00 01 2C. The name does not
// match the byte order; peers rely on the order, so both stay.
class CLittleEndianFragmentor : public CYAbstractFragmentor_Impl
{
public:
  enum { HEADER_LENGTH = 4 };
  CLittleEndianFragmentor() : CYAbstractFragmentor_Impl(HEADER_LENGTH) {}
  int FragmentPacket(char* dst, const char* src, int len) override;
  int GetPacketLength(const char* header) override;
};

// Four bytes, least significant first: 300 is 2C 01 00 00.
class CBigEndianFragmentor : public CYAbstractFragmentor_Impl
{
public:
  enum { HEADER_LENGTH = 4 };
  CBigEndianFragmentor() : CYAbstractFragmentor_Impl(HEADER_LENGTH) {}
  int FragmentPacket(char* dst, const char* src, int len) override;
  int GetPacketLength(const char* header) override;
};

// Holder of one fragmentor: 1 gives the most-significant-first kind, 2 the
// least-significant-first kind, anything else the five-digit kind.
// Read-only after construction, so one holder may serve many threads.
class CYFragmentor
{
public:
  explicit CYFragmentor(FRAGMENTATION_TYPE type);
  ~CYFragmentor();

  int GetHeaderLength() const;
  int FragmentPacket(char* dst, const char* src, int len);
  // As above, but also refuses (-1, nothing written) when header and payload
  // would not fit in capacity bytes at dst.
  int FragmentPacket(char* dst, const char* src, int len, int capacity);
  int GetPacketLength(const char* header);

private:
  CYFragmentor(const CYFragmentor&) = delete;
  CYFragmentor& operator=(const CYFragmentor&) = delete;

  CYAbstractFragmentor_Impl* m_impl;
};

// The five-digit holders that frame and split the records inside packed
// batches, whatever the configured frame kind. One per owning class; the owners
// keep them as class statics, e.g.
//   CYFragmentor& CYActiveUnPacker::s_fragmentor =
//       CYStaticFragmentor(CY_SFRAG_ACTIVE_UNPACKER);
// They exist from load to unload and may be used from any static initialiser.
enum CYStaticFragmentorOwner : int
{
  CY_SFRAG_ACTIVE_UNPACKER = 0,       // CYActiveUnPacker
  CY_SFRAG_TCP_CONNECTOR_CONTEXT = 1, // CYTCPSvcHandlerContext_T<YAsynchConnector_Svc_Handler*>
  CY_SFRAG_TCP_ACCEPTOR_CONTEXT = 2,  // CYTCPSvcHandlerContext_T<YAsynchAcceptor_Svc_Handler*>
  CY_SFRAG_UDP_PROACTOR_CONTEXT = 3,  // CYUDPSvcHandlerContext_T<YUDPProactor*>
  CY_SFRAG_UDP_REACTOR_CONTEXT = 4,   // CYUDPSvcHandlerContext_T<YUDPReactor*>
  CY_SFRAG_OWNER_COUNT = 5
};

// An owner outside the list gets the first holder.
CYFragmentor& CYStaticFragmentor(CYStaticFragmentorOwner owner);

#endif
