// Starts a proactor TCP server through YCommFactory and exercises it with
// plain socket clients that speak the frame format: each client sends
// messages, the server echoes each one back to its sender, then writes one
// message to all clients. Ends by itself and prints a summary.
//
// Frame format used here (compression off, packing on, the default
// five-digit header): a frame is "%05d" of its body length, then the body;
// the body is a batch of records, each "%05d" of its length, then its bytes.
#include <YCommFactory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
void usage()
{
  std::printf(
      "usage: yelvo_demo [--help] [--clients N] [--messages M] [--port P]\n"
      "Starts a proactor TCP server on 127.0.0.1 through YCommFactory, connects N plain\n"
      "socket clients (default 3) that send M messages each (default 5), lets the server\n"
      "echo them and write one message to all clients, then stops and prints a summary.\n"
      "  --clients N   number of clients, 1 to 100\n"
      "  --messages M  messages per client, 1 to 1000\n"
      "  --port P      first port to try (default 20002; the next 20 are tried too)\n");
}

YComm* g_server = nullptr;
std::atomic<int> g_received{0};
std::atomic<int> g_closed{0};

// Runs on the server's event-loop thread for every message, and once with
// length 0 when a client has gone.
int OnMessage(char* data, unsigned int length, void* handle)
{
  if (length == 0)
  {
    ++g_closed;
    g_server->CloseConnection(handle);
    return 0;
  }
  ++g_received;
  std::string echo = "echo: " + std::string(data, length);
  g_server->Write(reinterpret_cast<unsigned char*>(&echo[0]), static_cast<unsigned>(echo.size()), handle);
  return 0;
}

std::string Header(size_t n)
{
  char h[8];
  std::snprintf(h, sizeof h, "%05u", static_cast<unsigned>(n));
  return std::string(h, 5);
}

std::string Frame(const std::string& msg)
{
  std::string record = Header(msg.size()) + msg;
  return Header(record.size()) + record;
}

struct Client
{
  int fd = -1;
  std::string pending;
  std::vector<std::string> got;

  bool connectTo(int port)
  {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool sendText(const std::string& msg)
  {
    std::string f = Frame(msg);
    return ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
  }
  // Reads frames until n messages are there or the time is up.
  void readMessages(size_t n, int ms)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (got.size() < n && std::chrono::steady_clock::now() < end)
    {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0)
        return;
      pending.append(buf, static_cast<size_t>(k));
      while (pending.size() >= 5)
      {
        size_t len = std::strtoul(pending.substr(0, 5).c_str(), nullptr, 10);
        if (pending.size() < 5 + len)
          break;
        std::string body = pending.substr(5, len);
        pending.erase(0, 5 + len);
        for (size_t p = 0; p + 5 <= body.size();)
        {
          size_t r = std::strtoul(body.substr(p, 5).c_str(), nullptr, 10);
          got.push_back(body.substr(p + 5, r));
          p += 5 + r;
        }
      }
    }
  }
};

bool ParseCount(const char* text, int lo, int hi, int& out)
{
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi)
    return false;
  out = static_cast<int>(v);
  return true;
}
}  // namespace

int main(int argc, char** argv)
{
  int clients = 3;
  int messages = 5;
  int port = 20002;
  for (int i = 1; i < argc; ++i)
  {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
    {
      usage();
      return 0;
    }
    if (std::strcmp(argv[i], "--clients") == 0 && hasValue && ParseCount(argv[i + 1], 1, 100, clients))
      ++i;
    else if (std::strcmp(argv[i], "--messages") == 0 && hasValue && ParseCount(argv[i + 1], 1, 1000, messages))
      ++i;
    else if (std::strcmp(argv[i], "--port") == 0 && hasValue && ParseCount(argv[i + 1], 1, 65515, port))
      ++i;
    else
    {
      std::fprintf(stderr, "bad option: %s\n", argv[i]);
      usage();
      return 2;
    }
  }

  auto t0 = std::chrono::steady_clock::now();
  YCommFactoryConfigData config(CHNL_TCP);
  config.SetCommType(COMM_SERVER);  // proactor (IMPLEMENTATION_TYPE 1) is the TCP default
  config.SetServerAdd("127.0.0.1");
  config.DisableCompression();
  YCommFactory factory;
  for (int tries = 0; tries <= 20 && g_server == nullptr; ++tries)
  {
    config.SetPortNo(port + tries);
    g_server = factory.StartNetwork(&config);
  }
  if (g_server == nullptr)
  {
    std::printf("could not start the TCP server on ports %d to %d\n", port, port + 20);
    return 1;
  }
  port = config.GetPortNo();
  g_server->AsynchRead(OnMessage, true);
  std::printf("proactor TCP server listening on 127.0.0.1:%d\n", port);

  std::vector<Client> peers(static_cast<size_t>(clients));
  int connected = 0;
  for (Client& c : peers)
    connected += c.connectTo(port) ? 1 : 0;

  // Each client sends its messages from its own thread.
  std::vector<std::thread> senders;
  for (size_t i = 0; i < peers.size(); ++i)
    senders.emplace_back([&peers, i, messages] {
      for (int m = 0; m < messages; ++m)
        peers[i].sendText("client " + std::to_string(i) + " message " + std::to_string(m));
    });
  for (std::thread& t : senders)
    t.join();
  for (Client& c : peers)
    c.readMessages(static_cast<size_t>(messages), 5000);

  std::string all = "to every client";
  const int writeAll = g_server->WriteAll(reinterpret_cast<unsigned char*>(&all[0]),
                                          static_cast<unsigned>(all.size()));
  int echoes = 0;
  int broadcasts = 0;
  for (Client& c : peers)
  {
    c.readMessages(static_cast<size_t>(messages) + 1, 5000);
    for (const std::string& m : c.got)
    {
      if (m.rfind("echo: ", 0) == 0)
        ++echoes;
      else if (m == all)
        ++broadcasts;
    }
    ::close(c.fd);
  }
  // The server hears of each client's close once.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_closed.load() < connected && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  g_server->DeInitialize();
  delete g_server;
  g_server = nullptr;

  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  const int expected = clients * messages;
  std::printf("clients connected:        %d of %d\n", connected, clients);
  std::printf("messages at the server:   %d of %d\n", g_received.load(), expected);
  std::printf("echoes at the clients:    %d of %d\n", echoes, expected);
  std::printf("WriteAll result %d, received by %d of %d clients\n", writeAll, broadcasts, clients);
  std::printf("client closes reported:   %d\n", g_closed.load());
  const bool ok = connected == clients && g_received.load() == expected && echoes == expected &&
                  broadcasts == clients && g_closed.load() == clients;
  std::printf("summary: %s in %ld ms\n", ok ? "all exchanges completed" : "some exchanges missing", ms);
  return ok ? 0 : 1;
}
