#ifndef YELVO_PIPELINE_CYBACKLOGBOUND_H
#define YELVO_PIPELINE_CYBACKLOGBOUND_H

// The per-connection backlog bound every stream transport applies to a peer
// that does not read. No lock of its own: a bound is used under the lock of
// the connection that owns it.

#include <cstdint>

// The most message bytes one stream connection holds queued for a peer that
// does not read (README, flow control). A write past it is refused; one
// ERROR record per episode, which ends once the backlog is below half.
enum : std::uint64_t { CY_BACKLOG_LIMIT = 64ull * 1024 * 1024 };
#define CY_BACKLOG_REFUSED_TEXT "Connection backlog limit reached, message refused"

// The episode state of one connection's backlog bound; under its owner's lock.
class CYBacklogBound
{
public:
  CYBacklogBound() : m_over(false) {}
  // Whether len more bytes fit beside queued. A refusal sets logNow for the
  // first one of an episode only.
  bool admit(std::uint64_t queued, std::uint64_t len, bool& logNow)
  {
    logNow = false;
    if (m_over && queued < CY_BACKLOG_LIMIT / 2)
      m_over = false;
    if (queued + len <= CY_BACKLOG_LIMIT)
      return true;
    logNow = !m_over;
    m_over = true;
    return false;
  }
  bool over() const { return m_over; }

private:
  bool m_over;
};

#endif
