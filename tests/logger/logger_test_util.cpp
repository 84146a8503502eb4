/*
 * Reads log output back for the logger tests and takes it apart. Raw bytes come from a file or
 * from captured stdout, SplitLines cuts them into lines, and ParseLine checks one line's layout
 * and fills a Line. Two small helpers report failure by returning false, so parsing stops at the
 * first field that does not fit.
 */
#include "logger_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

std::string logger_test::ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> logger_test::SplitLines(const std::string& bytes)
{
  std::vector<std::string> out;
  std::string::size_type pos = 0;
  std::string::size_type next = bytes.find("\r\n");
  out.push_back(bytes.substr(0, next));
  // A trailing CR LF yields an empty last element: "a\r\n" gives "a" and "".
  while (next != std::string::npos)
  {
    pos = next + 2;
    next = bytes.find("\r\n", pos);
    out.push_back(bytes.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
  }
  return out;
}

namespace
{
bool takeField(const std::string& s, std::string::size_type& pos, std::string& out)
{
  std::string::size_type tab = s.find('\t', pos);
  if (tab == std::string::npos)
    return false;
  out = s.substr(pos, tab - pos);
  pos = tab + 1;
  return true;
}

bool toInt(const std::string& s, int& v)
{
  // For an empty field strtol would leave end on the terminator, and the field would pass as 0.
  if (s.empty())
    return false;
  char* end = nullptr;
  long x = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0')
    return false;
  v = static_cast<int>(x);
  return true;
}
}  // namespace

// Takes "3\t11\tc\ts\tINFO\tp\t\tResult: 0 done" as level 3 and an 11 byte header of four
// tab-ended fields, then result 0 and text "done". Fields read before a failed check stay filled,
// so look at ok first.
logger_test::Line logger_test::ParseLine(const std::string& s)
{
  Line l;
  std::string::size_type pos = 0;
  std::string f;
  if (!takeField(s, pos, f) || !toInt(f, l.level))
    return l;
  if (!takeField(s, pos, f) || !toInt(f, l.headerLen))
    return l;
  // Keeps header.back() and the later compare at rest within the string.
  if (l.headerLen <= 0 || pos + static_cast<size_t>(l.headerLen) > s.size())
    return l;
  std::string header = s.substr(pos, static_cast<size_t>(l.headerLen));
  std::string::size_type rest = pos + static_cast<size_t>(l.headerLen);
  if (header.back() != '\t')
    return l;
  std::string::size_type hp = 0;
  if (!takeField(header, hp, l.conn) || !takeField(header, hp, l.stamp) ||
      !takeField(header, hp, l.levelName) || !takeField(header, hp, l.peer) || hp != header.size())
    return l;
  static const std::string kResult = "\tResult: ";
  if (s.compare(rest, kResult.size(), kResult) != 0)
    return l;
  rest += kResult.size();
  std::string::size_type space = s.find(' ', rest);
  if (space == std::string::npos || !toInt(s.substr(rest, space - rest), l.result))
    return l;
  l.text = s.substr(space + 1);
  l.ok = true;
  return l;
}

logger_test::StdoutCapture::StdoutCapture() : m_saved(-1), m_path("captured_stdout.txt")
{
  std::fflush(stdout);
  m_saved = ::dup(1);
  int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
}

logger_test::StdoutCapture::~StdoutCapture()
{
  // Buffered text must reach the file before fd 1 is switched back.
  std::fflush(stdout);
  ::dup2(m_saved, 1);
  ::close(m_saved);
  ::unlink(m_path.c_str());
}

std::string logger_test::StdoutCapture::Text()
{
  std::fflush(stdout);
  return ReadFile(m_path);
}

void logger_test::SleepMs(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }
