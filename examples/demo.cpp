// A proactor TCP server and a proactor TCP client, in two processes, built
// through YCommFactory with the default record: the client sends messages,
// the server echoes each one back to its sender, the client checks every echo.
// Ends by itself and prints what was sent and received with a short summary.
#include <YCommFactory.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Settings of one run, filled by parseArgs. The initial values are what a run without arguments
// uses; an option given twice keeps its last value.
struct Options
{
  std::string role = "both";
  std::string address = "127.0.0.1";
  int port = 20002;
  int messages = 10;
  int size = 64;
  std::string codec = "default";
  bool packing = true;
  // Descriptor on which a server reports its port; -1 means nobody is waiting for it. runBoth
  // passes it to its child through --ready-fd.
  int readyFd = -1;
};

struct CodecName
{
  const char* name;
  int type;  // -1: compression off
};
// Names accepted by --codec with the number that configure casts to COMPRESSION_TYPE. "default"
// and "lzo1z" both give 8. The same table checks the option and applies it, so a new codec needs
// one new row here, plus its name in the usage text.
const CodecName kCodecs[] = {{"none", -1},   {"zlib", 0},   {"lzo1", 1},  {"lzo1a", 2},
                             {"lzo1b", 3},   {"lzo1c", 4},  {"lzo1f", 5}, {"lzo1x", 6},
                             {"lzo1y", 7},   {"lzo1z", 8},  {"lzo2a", 9}, {"xcd", 10},
                             {"default", 8}};

void usage()
{
  std::printf(
      "usage: yelvo_demo [options]\n"
      "Starts a proactor TCP server in a child process and a proactor TCP client in this\n"
      "one, both through YCommFactory; the client sends messages, the server echoes them.\n"
      "  --address A     server address (default 127.0.0.1)\n"
      "  --port P        first port to try (default 20002; the server tries the next 20 too)\n"
      "  --messages N    messages to send, 1 to 100000 (default 10)\n"
      "  --size S        bytes per message, 1 to 32000 (default 64)\n"
      "  --codec C       none, zlib, lzo1, lzo1a, lzo1b, lzo1c, lzo1f, lzo1x, lzo1y, lzo1z,\n"
      "                  lzo2a, xcd or default (LZO_1Z, compression on)\n"
      "  --packing on|off  batch messages (default on)\n"
      "  --role both|server|client  run both sides (default), or one side only\n"
      "  --help          this text\n");
}

// Accepts a whole decimal number from lo to hi, both included. Empty text and trailing characters
// fail: "12x" stops at the x, so *end is not the terminator. A number too big for long comes back
// from strtol clamped to its limit and then fails the range test. On failure out keeps its old
// value.
bool parseInt(const char* text, int lo, int hi, int& out)
{
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi)
    return false;
  out = static_cast<int>(v);
  return true;
}

// Returns -1 when the run should go on; otherwise the process exit code: 0 after --help, 2 after a
// bad option. Options read before a bad one have already been stored in o.
int parseArgs(int argc, char** argv, Options& o)
{
  for (int i = 1; i < argc; ++i)
  {
    std::string a = argv[i];
    if (a == "--help" || a == "-h")
    {
      usage();
      return 0;
    }
    // Every option from here on takes a value, so an unknown name in last place is also reported
    // as lacking one.
    if (i + 1 >= argc)
    {
      std::fprintf(stderr, "yelvo_demo: %s needs a value\n", a.c_str());
      return 2;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--role")
    {
      o.role = v;
      ok = o.role == "both" || o.role == "server" || o.role == "client";
    }
    else if (a == "--address")
      o.address = v;
    else if (a == "--port")
      ok = parseInt(v, 1, 65535, o.port);
    else if (a == "--messages")
      ok = parseInt(v, 1, 100000, o.messages);
    else if (a == "--size")
      ok = parseInt(v, 1, 32000, o.size);
    else if (a == "--codec")
    {
      o.codec = v;
      // Assume the name is unknown until one table row matches it.
      ok = false;
      for (const CodecName& c : kCodecs)
        ok = ok || o.codec == c.name;
    }
    else if (a == "--packing")
    {
      ok = std::strcmp(v, "on") == 0 || std::strcmp(v, "off") == 0;
      o.packing = std::strcmp(v, "on") == 0;
    }
    else if (a == "--ready-fd")
      ok = parseInt(v, 0, 1 << 20, o.readyFd);
    else
      ok = false;
    if (!ok)
    {
      std::fprintf(stderr, "yelvo_demo: bad option %s %s\n", a.c_str(), v);
      usage();
      return 2;
    }
  }
  return -1;
}

// The record both sides use: the defaults, plus the demo's options.
void configure(YCommFactoryConfigData& c, const Options& o, COMMTYPE role, int port)
{
  // The port is set anew on each call, which lets runServer reuse one record while it tries
  // successive ports.
  c.SetCommType(role);
  c.SetServerAdd(o.address.c_str());
  c.SetPortNo(port);
  for (const CodecName& k : kCodecs)
    if (o.codec == k.name)
    {
      if (k.type < 0)
        c.DisableCompression();
      else
      {
        c.EnableCompression();
        c.setCompressionType(COMPRESSION_TYPE(k.type));
      }
    }
  if (o.packing)
    c.EnablePackingAndUnpacking();
  else
    c.DisablePackingAndUnpacking();
}

// Fetches the text of the last error as a string. Error hands over an array that the caller must
// delete, so it is copied first. Without an object there is nothing to ask, and the reader is sent
// to the log directory.
std::string errorText(YComm* comm)
{
  if (comm == nullptr)
    return "see ./YELVOLOGS";
  char* text = nullptr;
  comm->Error(text);
  std::string s = text ? text : "";
  delete[] text;
  return s;
}

// Cuts long messages for the terminal: 64 bytes print as the first 40 and three dots, while 40 or
// fewer print whole.
std::string preview(const char* data, unsigned len)
{
  std::string s(data, len > 40 ? 40 : len);
  return len > 40 ? s + "..." : s;
}

// ---- server -----------------------------------------------------------------

YComm* g_server = nullptr;
// These counters are atomic because OnServerMessage changes them on the loop thread while
// runServer reads them on its own.
std::atomic<int> g_serverReceived{0};
std::atomic<long> g_serverBytes{0};
std::atomic<int> g_serverClosed{0};

// Runs on the server's loop thread for each message, and once with length 0
// when the client has gone.
int OnServerMessage(char* data, unsigned int length, void* handle)
{
  if (length == 0)
  {
    // This count is what ends the wait in runServer, so the server stops after the first client
    // that leaves.
    ++g_serverClosed;
    g_server->CloseConnection(handle);
    return 0;
  }
  ++g_serverReceived;
  g_serverBytes += length;
  g_server->Write(reinterpret_cast<unsigned char*>(data), length, handle);
  return 0;
}

// Returns 0 only when a client came and left before the deadline. g_server must be set before
// AsynchRead, because the callback uses it to answer.
int runServer(const Options& o)
{
  YCommFactory factory;
  YCommFactoryConfigData config(CHNL_TCP);
  int port = o.port;
  // Tries up to 21 ports and keeps the first that starts. From 20002 the last try is 20022; from
  // 65530 it stops at 65535. When all fail, port is one past the last try, hence port - 1 in the
  // message.
  for (; port < o.port + 21 && port <= 65535; ++port)
  {
    configure(config, o, COMM_SERVER, port);
    g_server = factory.StartNetwork(&config);
    if (g_server != nullptr)
      break;
  }
  if (g_server == nullptr)
  {
    std::fprintf(stderr, "server: could not listen on %s:%d..%d (see ./YELVOLOGS)\n",
                 o.address.c_str(), o.port, port - 1);
    return 1;
  }
  g_server->AsynchRead(OnServerMessage, true);
  std::printf("server: listening on %s:%d\n", o.address.c_str(), port);
  std::fflush(stdout);
  if (o.readyFd >= 0)
  {
    // The port goes out only after the server has started and its callback is registered, so a
    // client that waits for this line finds both in place. The newline marks the end of the number
    // for the reader in runBoth.
    std::string ready = std::to_string(port) + "\n";
    if (::write(o.readyFd, ready.data(), ready.size()) < 0)
      std::perror("server: ready pipe");
    ::close(o.readyFd);
  }

  // Serve until the client has gone (or a minute has passed).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_serverClosed.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before DeInitialize, so that a close reported during the server's own shutdown cannot
  // pass for a client that left.
  const bool clientLeft = g_serverClosed.load() > 0;
  g_server->DeInitialize();
  delete g_server;
  std::printf("server: received and echoed %d messages (%ld bytes); client %s\n",
              g_serverReceived.load(), g_serverBytes.load(), clientLeft ? "closed" : "never closed");
  return clientLeft ? 0 : 1;
}

// ---- client -----------------------------------------------------------------

std::mutex g_echoLock;
// Echoes in order of arrival, guarded by g_echoLock: OnEcho appends on the receive thread while
// runClient counts and compares.
std::vector<std::string> g_echoes;

// Runs on the client's receive thread for each echo; length 0 means the
// server has gone.
int OnEcho(char* data, unsigned int length, void*)
{
  if (length == 0)
    return 0;
  // The bytes are copied into a string here, so nothing depends on data after the callback
  // returns.
  std::lock_guard<std::mutex> guard(g_echoLock);
  g_echoes.emplace_back(data, length);
  return 0;
}

// Builds a message of exactly size bytes that can be predicted from i. The head is 15 characters
// for six-digit numbers, so message 0 continues with 'p' (15 % 26) and message 1 with 'q'. A size
// below the head's length cuts it: size 10 gives "message 00".
std::string makeMessage(int i, int size)
{
  char head[32];
  std::snprintf(head, sizeof head, "message %06d ", i);
  std::string m = head;
  while (static_cast<int>(m.size()) < size)
    m += static_cast<char>('a' + (m.size() + i) % 26);
  m.resize(static_cast<size_t>(size));
  return m;
}

// Returns 0 only when every message came back unchanged and in its place, so a single failed write
// already makes the run fail.
int runClient(const Options& o, int port)
{
  YCommFactory factory;
  YCommFactoryConfigData config(CHNL_TCP);
  configure(config, o, COMM_CLIENT, port);
  YComm* client = factory.StartNetwork(&config);
  if (client == nullptr)
  {
    std::fprintf(stderr, "client: could not connect to %s:%d (see ./YELVOLOGS)\n",
                 o.address.c_str(), port);
    return 1;
  }
  // Registered before the first write, so that the callback is there when the first echo arrives.
  client->AsynchRead(OnEcho, true);
  std::printf("client: connected to %s:%d, codec %s, packing %s\n", o.address.c_str(), port,
              o.codec == "none" ? "off" : config.GetCompressionType(), o.packing ? "on" : "off");

  std::vector<std::string> sent;
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < o.messages; ++i)
  {
    sent.push_back(makeMessage(i, o.size));
    std::string& m = sent.back();
    int rc = client->WriteAll(reinterpret_cast<unsigned char*>(&m[0]), static_cast<unsigned>(m.size()));
    // A failed write is counted and the loop goes on. Of the successful ones only the first three
    // and the last are printed, with dots in between: ten messages show 0, 1, 2 and 9.
    if (rc == -1)
    {
      ++failed;
      std::fprintf(stderr, "client: write %d failed: %s\n", i, errorText(client).c_str());
    }
    else if (i < 3 || i == o.messages - 1)
      std::printf("client: sent     %s\n", preview(m.data(), static_cast<unsigned>(m.size())).c_str());
    else if (i == 3)
      std::printf("client: ...\n");
  }

  // The 30 seconds start after the last write, so a long sending phase does not use them up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t got = 0;
  while (std::chrono::steady_clock::now() < deadline)
  {
    {
      std::lock_guard<std::mutex> guard(g_echoLock);
      got = g_echoes.size();
    }
    // Failed writes bring no echo, so they are not waited for. With 10 messages and 2 failures, 8
    // echoes end the wait.
    if (static_cast<int>(got) >= o.messages - failed)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Covers sending and waiting together, measured from before the first write; the 2 ms polling
  // step limits its precision.
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  int matched = 0;
  {
    std::lock_guard<std::mutex> guard(g_echoLock);
    for (size_t i = 0; i < g_echoes.size(); ++i)
    {
      const std::string& e = g_echoes[i];
      if (i < 3 || i + 1 == g_echoes.size())
        std::printf("client: received %s\n", preview(e.data(), static_cast<unsigned>(e.size())).c_str());
      else if (i == 3)
        std::printf("client: ...\n");
      // The echo at position i must equal message i, so a lost or swapped message shows up as a
      // mismatch even if its bytes are intact.
      if (i < sent.size() && e == sent[i])
        ++matched;
    }
    got = g_echoes.size();
  }
  client->DeInitialize();
  delete client;

  std::printf("summary: %d sent, %zu echoed back, %d identical and in order, %d failed writes, %.1f ms\n",
              o.messages - failed, got, matched, failed, ms);
  return matched == o.messages ? 0 : 1;
}

// ---- both -------------------------------------------------------------------

int runBoth(const Options& o, char** argv)
{
  // The child writes its port into ready[1] and the parent reads it from ready[0].
  int ready[2];
  if (::pipe(ready) != 0)
  {
    std::perror("pipe");
    return 1;
  }
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child < 0)
  {
    std::perror("fork");
    return 1;
  }
  if (child == 0)
  {
    ::close(ready[0]);
    // Named strings, because args holds only pointers into them and they must live until execv.
    std::string port = std::to_string(o.port), messages = std::to_string(o.messages),
                size = std::to_string(o.size), fd = std::to_string(ready[1]);
    const char* args[] = {argv[0], "--role", "server", "--address", o.address.c_str(), "--port",
                          port.c_str(), "--codec", o.codec.c_str(), "--packing",
                          o.packing ? "on" : "off", "--ready-fd", fd.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(args));
    // Reached only if execv failed. Leaving through _exit skips the exit handlers and stream
    // buffers inherited from the parent.
    std::perror("exec");
    ::_exit(127);
  }
  ::close(ready[1]);

  // The server writes its port once it listens.
  std::string line;
  // Read byte by byte up to the newline. If the child dies first, the read returns 0 because the
  // parent has closed its own write end; line then stays empty and no client is started.
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n')
    line += c;
  ::close(ready[0]);
  int port = 0;
  int rc = 1;
  if (!line.empty() && parseInt(line.c_str(), 1, 65535, port))
    rc = runClient(o, port);
  else
    std::fprintf(stderr, "client: the server did not start\n");

  // Waits for the server even when the client failed; the server's own 60-second deadline bounds
  // its wait for a client.
  int status = 0;
  ::waitpid(child, &status, 0);
  // A server killed by a signal counts as failed, as does one with a nonzero exit code.
  const bool serverOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("demo %s\n", rc == 0 && serverOk ? "passed" : "FAILED");
  return rc == 0 && serverOk ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv)
{
  // Both processes write to one terminal; whole lines keep their output readable.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  int rc = parseArgs(argc, argv, o);
  if (rc >= 0)
    return rc;
  if (o.role == "server")
    return runServer(o);
  // A client alone uses the given port as it is; it does not search upwards, so it needs the port
  // the server printed.
  if (o.role == "client")
    return runClient(o, o.port);
  return runBoth(o, argv);
}
