#ifndef YELVO_CORE_YACCEPTBACKOFF_H
#define YELVO_CORE_YACCEPTBACKOFF_H

// What every acceptor does when an accept fails for lack of descriptors
// (EMFILE, ENFILE): accepting pauses for RETRY_MS and is tried again then,
// never at once (which would spin while the descriptors stay exhausted), and
// one report is made per episode. The episode ends at the next accept that
// succeeds.
//
// The owner keeps one per acceptor and calls it under its own lock or from
// its loop thread; the flags are atomic, so a close on another thread may
// reset them. The owner makes the report (its
// own log route) with TEXT, and sets the retry its own way (a proactor or
// reactor timer, or a bounded sleep on an accept thread).

#include <atomic>
#include <cerrno>

class YAcceptBackoff
{
public:
  enum { RETRY_MS = 100 };
  static const char* text() { return "Out of descriptors, accept paused for 100 ms"; }

  // An accept error that calls for the pause.
  static bool starved(int err) { return err == EMFILE || err == ENFILE; }

  YAcceptBackoff() : m_starved(false), m_retryScheduled(false) {}

  // A starved accept: true for the first of its episode (the report is due).
  bool reportDue() { return !m_starved.exchange(true); }
  // An accept succeeded: the episode is over.
  void accepted() { m_starved = false; }

  // The retry: due while none is set; set, and fired (or cancelled).
  bool retryDue() const { return !m_retryScheduled.load(); }
  void retrySet() { m_retryScheduled = true; }
  void retryFired() { m_retryScheduled = false; }

  void reset()
  {
    m_starved = false;
    m_retryScheduled = false;
  }

private:
  std::atomic<bool> m_starved;
  std::atomic<bool> m_retryScheduled;
};

#endif
