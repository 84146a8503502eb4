// Child program of the queue-channel tests. Each mode works on the store named
// on its command line and reports on stdout, one line per event.
//   queue_helper send <store> <queue> <label> <count> <msgtype>
//       ("sent <n>" after every 500 writes, "done" at the end)
//   queue_helper recv <store> <queue> <label> <mode> <action> <mod> <result> <count> <idle-ms> [delay-ms] [stop-ms]
//       (stop-ms: de-initialise that long after the start, whatever came)
//   queue_helper start <store> <queue>
//   queue_helper hold <store> <ms>
//       holds the store's write lock from a plain SQLite connection, or on a
//       PostgreSQL store the messages table from a plain session ("held")
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "YCommFactory.h"
#include "core/YLibrary.h"
#include "platform/mq/YMQTest.h"

namespace
{
// Written by the read callback on the receiver's worker and polled by the main thread in run,
// hence atomic, like g_last.
std::atomic<int> g_count{0};
std::atomic<long long> g_last{0};
// Plain int, because it is set before the receiver starts and not changed afterwards.
int g_delay = 0;

long long nowMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int onRead(char* data, unsigned int length, void*)
{
  // One line at a time: the main thread's "ready" may come meanwhile.
  flockfile(stdout);
  std::fwrite(data, 1, length, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
  ++g_count;
  g_last = nowMs();
  if (g_delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(g_delay));
  return 0;
}

// At namespace scope so that it outlives the communicators made in run, which are started with a
// pointer to it.
YCommFactoryConfigData g_record(CHNL_MSMQ);

// Fills the one shared record with defaults; the send and recv modes then overwrite what their
// arguments set. A process can therefore hold only one configuration at a time.
YCommFactoryConfigData* record(COMMTYPE role, const char* queue, const char* label)
{
  YCommFactoryConfigData* r = &g_record;
  r->SetCommType(role);
  r->SetQueueCommType(QUEUE_MSMQ);
  r->SetQueueName(queue);
  r->SetMsgDescription(label);
  r->SetServerAdd("127.0.0.1");
  r->SetMsgType(MESSAGE_EXPRESS);
  r->SetQueueImplType(QUEUE_IMPL_LABELLED);
  r->SetQueueActionValue(QUEUE_ACTION_RECEIVE);
  r->setActivityLogType(YLOG_ERROR);
  return r;
}

int run(int argc, char** argv)
{
  std::string mode = argv[1];
  if (ymq_set_store_path(argv[2]) != 0)
    return 3;
  if (mode == "send" && argc >= 7)
  {
    YCommFactoryConfigData* r = record(COMM_SERVER, argv[3], argv[4]);
    r->SetMsgType(static_cast<MESSAGE_TYPE>(std::atoi(argv[6])));
    YComm* c = YCommFactory().StartNetwork(r);
    if (c == nullptr)
      return 4;
    int n = std::atoi(argv[5]);
    for (int i = 0; i < n; ++i)
    {
      std::string body = "m|" + std::to_string(i) + "|";
      if (c->Write(reinterpret_cast<unsigned char*>(&body[0]), static_cast<unsigned>(body.size())) != 0)
        return 5;
      if ((i + 1) % 500 == 0)
      {
        std::printf("sent %d\n", i + 1);
        std::fflush(stdout);
      }
    }
    delete c;
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
  }
  if (mode == "recv" && argc >= 11)
  {
    YCommFactoryConfigData* r = record(COMM_CLIENT, argv[3], argv[4]);
    r->SetQueueImplType(static_cast<QUEUE_IMPLEMENTATION_TYPE>(std::atoi(argv[5])));
    r->SetQueueActionValue(static_cast<QUEUE_ACTION>(std::atoi(argv[6])));
    r->setMod(std::atoi(argv[7]));
    r->setResult(std::atoi(argv[8]));
    int want = std::atoi(argv[9]);
    int idle = std::atoi(argv[10]);
    if (argc >= 12)
      g_delay = std::atoi(argv[11]);
    long long stop = argc >= 13 ? std::atoll(argv[12]) : 0;
    long long started = nowMs();
    YComm* c = YCommFactory().StartNetwork(r);
    if (c == nullptr)
      return 4;
    g_last = nowMs();
    if (c->AsynchRead(onRead, true) != 0)
      return 5;
    std::printf("ready\n");
    std::fflush(stdout);
    while (g_count < want && nowMs() - g_last < idle && (stop == 0 || nowMs() - started < stop))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    delete c;
    return 0;
  }
  if (mode == "hold" && argc >= 4 && argv[2][0] != '/')
  {
    PGconn* pg = PQconnectdb(argv[2]);
    auto exec = [&](const char* sql) {
      PGresult* r = PQexec(pg, sql);
      bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      return ok;
    };
    if (PQstatus(pg) != CONNECTION_OK || !exec("BEGIN") ||
        !exec("LOCK TABLE yelvo_mq.messages IN ACCESS EXCLUSIVE MODE"))
    {
      PQfinish(pg);
      return 8;
    }
    std::printf("held\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    exec("ROLLBACK");
    PQfinish(pg);
    std::printf("released\n");
    std::fflush(stdout);
    return 0;
  }
  if (mode == "hold" && argc >= 4)
  {
    sqlite3* db = nullptr;
    std::string file = std::string(argv[2]) + "/queues.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      return 7;
    sqlite3_busy_timeout(db, 30000);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return 8;
    std::printf("held\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::printf("released\n");
    std::fflush(stdout);
    return 0;
  }
  if (mode == "start" && argc >= 4)
  {
    YCommFactoryConfigData* r = record(COMM_CLIENT, argv[3], "S");
    YComm* c = YCommFactory().StartNetwork(r);
    std::printf("%s\n", c != nullptr ? "ok" : "fail");
    std::fflush(stdout);
    delete c;
    return c != nullptr ? 0 : 6;
  }
  return 2;
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc < 3)
    return 2;
  yelvo_library_init();
  int rc = run(argc, argv);
  yelvo_library_fini();
  return rc;
}
