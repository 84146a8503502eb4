/*
 * Reads the activity log back by file offset. The constructor notes how long the file is, and each
 * read returns the lines beyond that offset and then moves it on, so a line is handed out once. A
 * sentinel record logged by the reader itself shows when the file has caught up.
 */
#include "support/log_capture.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/CY_YELVO_Logger.h"

namespace
{
std::string readAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

yelvo_test::LogCapture::LogCapture() : m_start(0), m_serial(0)
{
  // Idle flushes come quickly, so lines reach the file soon after they are logged.
  CY_YELVO_Logger::set_queue_timeout_for_test(ACE_Time_Value(0, 20000));
  CY_YELVO_Logger* logger = CY_YELVO_Logger::instance();
  if (logger != nullptr)
    m_path = logger->get_LogFilePath();
  m_start = readAll(m_path).size();
}

std::vector<std::string> yelvo_test::LogCapture::Lines()
{
  std::ostringstream s;
  // The serial changes with each call, so the sentinel of an earlier call on this object cannot
  // end the wait.
  s << "log-capture-sentinel-" << ++m_serial << "-" << this;
  const std::string sentinel = s.str();
  YLogActivity("LogCapture", "SENTINEL", 0, YLOG_ERROR, YLOG_ERROR, sentinel.data(),
               static_cast<unsigned>(sentinel.size()), 0);
  std::string bytes;
  // Waits for about 10 seconds at most (1000 x 10 ms), then goes on with what the file holds.
  for (int i = 0; i < 1000; ++i)
  {
    bytes = readAll(m_path);
    if (bytes.find(sentinel) != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> lines;
  bytes = bytes.size() > m_start ? bytes.substr(m_start) : std::string();
  size_t pos = 0;
  // CR LF comes before a record, not after it, so the last line runs to the end: "\r\nA\r\nB"
  // gives A and B.
  while ((pos = bytes.find("\r\n", pos)) != std::string::npos)
  {
    size_t next = bytes.find("\r\n", pos + 2);
    std::string line = bytes.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (line.find(sentinel) == std::string::npos)
      lines.push_back(line);
    pos = pos + 2;
  }
  m_start += bytes.size();
  return lines;
}

// Reads through Lines(), so lines that do not match are used up too and a later call will not see
// them.
std::vector<std::string> yelvo_test::LogCapture::LinesWithText(const std::string& text)
{
  std::vector<std::string> out;
  for (const std::string& line : Lines())
    if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
      out.push_back(line);
  return out;
}
