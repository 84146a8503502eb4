#ifndef YELVO_TEST_LOG_CAPTURE_H
#define YELVO_TEST_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace yelvo_test
{
// The activity-log lines written from construction on. Lines() writes a
// sentinel record and waits (bounded) until it reaches the file, so every
// record offered before the call is there.
class LogCapture
{
public:
  LogCapture();
  // Each line without its leading CR LF; the sentinel is not included.
  std::vector<std::string> Lines();
  // Lines whose text part (after "Result: <n> ") ends with text.
  std::vector<std::string> LinesWithText(const std::string& text);

private:
  std::string m_path;
  size_t m_start;
  int m_serial;
};
}  // namespace yelvo_test

#endif
