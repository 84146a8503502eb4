#ifndef YELVO_LOGGER_TEST_UTIL_H
#define YELVO_LOGGER_TEST_UTIL_H

#include <string>
#include <vector>

namespace logger_test
{
// Whole file as bytes ("" when missing).
std::string ReadFile(const std::string& path);

// Splits log bytes into lines on the CR LF that starts each one; the text
// before the first CR LF is returned as element 0.
std::vector<std::string> SplitLines(const std::string& bytes);

// One line taken apart (without its leading CR LF). ok is false when the
// line's structure or its header length does not hold.
struct Line
{
  bool ok = false;
  int level = 0;
  int headerLen = 0;
  std::string conn, stamp, levelName, peer;
  int result = 0;
  std::string text;
};
Line ParseLine(const std::string& line);

// Redirects fd 1 to a file for its lifetime; Text() flushes and reads it.
class StdoutCapture
{
public:
  StdoutCapture();
  ~StdoutCapture();
  std::string Text();

private:
  int m_saved;
  std::string m_path;
};

// Polls until pred() holds or about ms milliseconds passed.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 10000);
void SleepMs(int ms);
}  // namespace logger_test

template <typename Pred>
bool logger_test::WaitFor(Pred pred, int ms)
{
  for (int i = 0; i < ms / 2; ++i)
  {
    if (pred())
      return true;
    SleepMs(2);
  }
  return pred();
}

#endif
