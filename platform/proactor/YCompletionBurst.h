#ifndef YELVO_PLATFORM_YCOMPLETIONBURST_H
#define YELVO_PLATFORM_YCOMPLETIONBURST_H

namespace yelvo_platform
{
// A burst of operations started by one thread that is not a loop thread
// (the server's send task starting its writes for a batch of commands).
// While one lives on the thread, the completions it queues wake no sleeping
// loop thread; when the outermost one ends, each proactor that was owed a
// wake-up gets one. One wake-up for the burst instead of one per write.
// Completions are still delivered only on loop threads; a loop thread that
// is awake takes them as before. Scopes nest.
class YCompletionBurst
{
 public:
  YCompletionBurst();
  ~YCompletionBurst();

 private:
  YCompletionBurst(const YCompletionBurst&) = delete;
  YCompletionBurst& operator=(const YCompletionBurst&) = delete;
};

}  // namespace yelvo_platform

#endif
