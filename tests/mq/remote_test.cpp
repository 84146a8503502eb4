// Queues of other computers: two computers on one machine (YELVO_MQ_COMPUTER),
// each with its own throwaway PostgreSQL cluster or sharing one, reached
// through the libpq service file.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "mq_util.h"
#include "support/log_capture.h"
#include "support/pg_cluster.h"
#include "support/test_support.h"

namespace
{
const char* kAlpha = "alpha,10.77.0.1";
const char* kBeta = "beta,10.77.0.2";
const char* kToBeta = "DIRECT=TCP:10.77.0.2\\private$\\";
const char* kToAlpha = "DIRECT=TCP:10.77.0.1\\private$\\";

size_t linesWith(const std::vector<std::string>& lines, const std::string& text)
{
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// The bodies of a queue of a cluster, in receive order.
std::vector<std::string> bodies(const yelvo_test::PgCluster& pg, const std::string& queue)
{
  std::string out;
  std::string q = "SELECT coalesce(string_agg(convert_from(m.body, 'UTF8'), ',' ORDER BY m.priority DESC, m.seq), '')"
                  " FROM yelvo_mq.messages m JOIN yelvo_mq.queues q ON q.id = m.queue_id"
                  " WHERE q.name_key = '" + queue + "' AND m.journal = 0";
  EXPECT_TRUE(pg.Sql(q, &out));
  std::vector<std::string> v;
  size_t at = 0;
  while (!out.empty() && at <= out.size())
  {
    size_t end = out.find(',', at);
    if (end == std::string::npos)
      end = out.size();
    v.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return v;
}

bool waitFor(const std::function<bool()>& done, int seconds)
{
  for (int i = 0; i < seconds * 50; ++i)
  {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to)
{
  std::vector<std::string> v;
  for (int i = from; i < to; ++i)
    v.push_back(prefix + std::to_string(i));
  return v;
}

class Remote : public ::testing::Test
{
protected:
  void SetUp() override
  {
    alarm(150);
    serviceFile = yelvo_test::TestDirectory() + "/pg_service.conf";
    ::setenv("PGSERVICEFILE", serviceFile.c_str(), 1);
    ::setenv("YELVO_MQ_COMPUTER", kAlpha, 1);
  }
  void TearDown() override
  {
    ymq_shutdown();
    ::unsetenv("YELVO_MQ_COMPUTER");
    ::unsetenv("PGSERVICEFILE");
    alarm(0);
  }
  // A cluster of its own for a computer.
  yelvo_test::PgCluster* cluster(std::vector<std::string> conf = {})
  {
    clusters.emplace_back(new yelvo_test::PgCluster);
    std::string why;
    EXPECT_TRUE(clusters.back()->Create(&why, conf)) << "PostgreSQL cluster: " << why;
    return clusters.back().get();
  }
  // Where the service file sends a computer's address.
  void serve(const std::string& address, const std::string& conninfo)
  {
    std::ofstream f(serviceFile, std::ios::app);
    f << "[yelvo-" << address << "]\n";
    size_t at = 0;
    while (at < conninfo.size())
    {
      size_t end = conninfo.find(' ', at);
      if (end == std::string::npos)
        end = conninfo.size();
      f << conninfo.substr(at, end - at) << "\n";
      at = end + 1;
    }
  }
  // Runs the helper as beta; its exit status.
  int beta(const std::string& store, std::vector<std::string> args, const std::string& out = "")
  {
    args.insert(args.begin(), store);
    int pid = mqt::SpawnEnv({{"YELVO_MQ_COMPUTER", kBeta}}, args, out);
    return pid > 0 ? mqt::WaitChild(pid, 90) : -1;
  }
  QUEUEHANDLE openTo(const std::string& format)
  {
    HRESULT hr = 0;
    QUEUEHANDLE h = mqt::Open(mqt::W(format), MQ_SEND_ACCESS, &hr);
    EXPECT_EQ(MQ_OK, hr) << format;
    return h;
  }
  void sendRange(QUEUEHANDLE h, const std::string& prefix, int from, int to, int delivery = 0)
  {
    for (int i = from; i < to; ++i)
    {
      mqt::Msg m;
      m.body = prefix + std::to_string(i);
      m.delivery = delivery;
      ASSERT_EQ(MQ_OK, mqt::Send(h, m));
    }
  }

  std::string serviceFile;
  std::vector<std::unique_ptr<yelvo_test::PgCluster>> clusters;
};
}  // namespace

TEST_F(Remote, TwoComputersWithTheirOwnClustersSendBothWays)
{
  yelvo_test::PgCluster* a = cluster();
  yelvo_test::PgCluster* b = cluster();
  ASSERT_TRUE(a && b && a->Port() && b->Port());
  serve("10.77.0.1", a->Conninfo());
  serve("10.77.0.2", b->Conninfo());
  ASSERT_EQ(0, ymq_set_store_path(a->Conninfo().c_str()));
  ASSERT_FALSE(mqt::Create("inbox").empty());
  ASSERT_EQ(0, beta(b->Conninfo(), {"create", "inbox"}));

  // alpha to beta: the send returns before anything reached beta's store.
  QUEUEHANDLE h = openTo(std::string(kToBeta) + "inbox");
  ASSERT_NE(nullptr, h);
  sendRange(h, "a", 0, 200, 1);
  EXPECT_EQ(MQ_OK, MQCloseQueue(h));  // waits, bounded, for them to leave
  EXPECT_TRUE(waitFor([&] { return bodies(*b, "inbox").size() == 200; }, 30));
  EXPECT_EQ(numbered("a", 0, 200), bodies(*b, "inbox"));
  EXPECT_EQ(0, ymq_test::OutgoingCount());

  // beta to alpha, from beta's process; alpha receives as from any local queue.
  std::string out = yelvo_test::TestDirectory() + "/beta-sent";
  ASSERT_EQ(0, beta(b->Conninfo(), {"sendto", std::string(kToAlpha) + "inbox", "150", "b", "0"}, out));
  EXPECT_EQ(150u, mqt::ReadLines(out).size());
  QUEUEHANDLE r = mqt::Open(mqt::FormatOf("inbox"), MQ_RECEIVE_ACCESS);
  ASSERT_NE(nullptr, r);
  mqt::RecvProps p;
  std::vector<std::string> got;
  while (got.size() < 150 && mqt::Receive(r, 20000, MQ_ACTION_RECEIVE, nullptr, &p) == MQ_OK)
    got.push_back(p.Body());
  EXPECT_EQ(numbered("b", 0, 150), got);
  MQCloseQueue(r);
  // Beta's process left nothing behind in its outgoing queue.
  std::string n;
  ASSERT_TRUE(b->Sql("SELECT count(*) FROM yelvo_mq.outgoing", &n));
  EXPECT_EQ("0", n);
}

TEST_F(Remote, SharedDatabaseDeliversInPlaceAndMulticastsToEveryComputer)
{
  yelvo_test::PgCluster* pg = cluster();
  ASSERT_TRUE(pg && pg->Port());
  // beta makes "kept" (multicast 234.1.1.1:8001, Everyone may send) with three messages.
  ASSERT_EQ(0, beta(pg->Conninfo(), {"persist", "kept"}));
  ASSERT_EQ(0, ymq_set_store_path(pg->Conninfo().c_str()));
  std::u16string mine = mqt::Create("mine");
  ASSERT_FALSE(mine.empty());
  std::u16string group = mqt::W("234.1.1.1:8001");
  MQPROPVARIANT v{};
  v.vt = VT_LPWSTR;
  v.pwszVal = &group[0];
  QUEUEPROPID ids[1] = {PROPID_Q_MULTICAST_ADDRESS};
  MQQUEUEPROPS props{1, ids, &v, nullptr};
  ASSERT_EQ(MQ_OK, MQSetQueueProperties(mine.c_str(), &props));

  // Same name on this computer is another queue.
  EXPECT_TRUE(mqt::FormatOf("kept").empty());
  HRESULT hr = 0;
  // Missing there: refused at once, since the store knows.
  mqt::Open(mqt::W(std::string(kToBeta) + "nosuch"), MQ_SEND_ACCESS, &hr);
  EXPECT_EQ(MQ_ERROR_QUEUE_NOT_FOUND, hr);

  QUEUEHANDLE h = openTo(std::string(kToBeta) + "kept");
  ASSERT_NE(nullptr, h);
  sendRange(h, "here", 0, 2);
  MQCloseQueue(h);
  EXPECT_EQ(0, ymq_test::OutgoingCount());  // no second hop
  std::string n;
  ASSERT_TRUE(pg->Sql("SELECT count(*) FROM yelvo_mq.outgoing", &n));
  EXPECT_EQ("0", n);

  QUEUEHANDLE m = openTo("MULTICAST=234.1.1.1:8001");
  ASSERT_NE(nullptr, m);
  sendRange(m, "mc", 0, 1);
  MQCloseQueue(m);
  std::vector<std::string> kept = bodies(*pg, "kept");
  ASSERT_EQ(6u, kept.size());
  EXPECT_EQ(1, std::count(kept.begin(), kept.end(), "mc0"));
  EXPECT_EQ(1, std::count(kept.begin(), kept.end(), "here0"));
  EXPECT_EQ(std::vector<std::string>{"mc0"}, bodies(*pg, "mine"));
}

TEST_F(Remote, DestinationStoppedForFiveSecondsLosesAndRepeatsNothing)
{
  yelvo_test::PgCluster* b = cluster();
  ASSERT_TRUE(b && b->Port());
  serve("10.77.0.2", b->Conninfo());
  ASSERT_EQ(0, beta(b->Conninfo(), {"create", "inbox"}));
  // This computer's store is SQLite: it sends to remote queues all the same.
  std::string dir = yelvo_test::TestDirectory() + "/sqlite";
  ASSERT_EQ(0, ymq_set_store_path(dir.c_str()));
  yelvo_test::LogCapture log;
  QUEUEHANDLE h = openTo(std::string(kToBeta) + "inbox");
  ASSERT_NE(nullptr, h);
  sendRange(h, "m", 0, 300, 1);
  ASSERT_TRUE(waitFor([&] { return bodies(*b, "inbox").size() >= 100; }, 30));
  std::string why;
  ASSERT_TRUE(b->Stop(&why)) << why;
  sendRange(h, "m", 300, 600, 1);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  sendRange(h, "m", 600, 700, 0);
  ASSERT_TRUE(b->Start(&why)) << why;
  sendRange(h, "m", 700, 900, 1);
  EXPECT_TRUE(waitFor([&] { return bodies(*b, "inbox").size() >= 900; }, 60));
  EXPECT_EQ(numbered("m", 0, 900), bodies(*b, "inbox"));
  EXPECT_TRUE(waitFor([&] { return ymq_test::OutgoingCount() == 0; }, 30));
  MQCloseQueue(h);
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(1u, linesWith(lines, "Message queue forwarding to 10.77.0.2 : destination not reachable"));
  EXPECT_EQ(1u, linesWith(lines, "Message queue forwarding to 10.77.0.2 resumed"));
}

TEST_F(Remote, KilledForwardersNeitherLoseNorRepeatAMessage)
{
  yelvo_test::PgCluster* b = cluster();
  ASSERT_TRUE(b && b->Port());
  serve("10.77.0.2", b->Conninfo());
  ASSERT_EQ(0, beta(b->Conninfo(), {"create", "inbox"}));
  std::string dir = yelvo_test::TestDirectory() + "/sqlite";
  std::mt19937 rnd(static_cast<unsigned>(::getpid()));
  std::vector<std::string> accepted;
  const int rounds = 20;
  for (int round = 0; round < rounds; ++round)
  {
    std::string prefix = "r" + std::to_string(round) + "-";
    std::string out = yelvo_test::TestDirectory() + "/round" + std::to_string(round);
    int pid = mqt::SpawnEnv({{"YELVO_MQ_COMPUTER", kAlpha}},
                            {dir, "sendto", std::string(kToBeta) + "inbox", "100000", prefix, "1"}, out);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rnd() % 300));
    ::kill(pid, SIGKILL);
    mqt::WaitChild(pid, 30);
    // Every message the sender was told was accepted.
    for (const std::string& line : mqt::ReadLines(out))
      accepted.push_back(prefix + line);
  }
  // A later process of the same user takes up what the killed ones left.
  int pid = mqt::SpawnEnv({{"YELVO_MQ_COMPUTER", kAlpha}}, {dir, "drain", "-"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, mqt::WaitChild(pid, 90));
  std::vector<std::string> got = bodies(*b, "inbox");
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size()) << "a message arrived twice";
  for (const std::string& a : accepted)
    EXPECT_EQ(1u, unique.count(a)) << a << " was accepted and is missing";
  // Each sender's messages arrived in the order sent.
  std::map<std::string, long> last;
  for (const std::string& body : got)
  {
    size_t dash = body.find('-');
    long n = std::atol(body.c_str() + dash + 1);
    std::string who = body.substr(0, dash);
    if (last.count(who))
    {
      EXPECT_EQ(last[who] + 1, n) << body;
    }
    last[who] = n;
  }
  EXPECT_GT(accepted.size(), 0u);
}

TEST_F(Remote, MissingQueueAndRefusedSenderGoToTheDeadLetterQueue)
{
  yelvo_test::PgCluster* b = cluster();
  ASSERT_TRUE(b && b->Port());
  serve("10.77.0.2", b->Conninfo());
  ASSERT_EQ(0, beta(b->Conninfo(), {"create", "closed"}));
  ASSERT_EQ(0, beta(b->Conninfo(), {"create", "open"}));
  // Only its owner may send to "closed": nobody from another computer.
  ASSERT_TRUE(b->Sql("UPDATE yelvo_mq.queues SET dacl = 'S-1-22-1-0:983103' WHERE name_key = 'closed'"));
  std::string dir = yelvo_test::TestDirectory() + "/sqlite";
  ASSERT_EQ(0, ymq_set_store_path(dir.c_str()));
  yelvo_test::LogCapture log;
  QUEUEHANDLE missing = openTo(std::string(kToBeta) + "nosuch");
  QUEUEHANDLE closed = openTo(std::string(kToBeta) + "closed");
  QUEUEHANDLE open = openTo(std::string(kToBeta) + "open");
  ASSERT_TRUE(missing && closed && open);
  for (int i = 0; i < 3; ++i)
  {
    sendRange(missing, "missing", i, i + 1);
    sendRange(closed, "closed", i, i + 1);
    sendRange(open, "open", i, i + 1);
  }
  MQCloseQueue(missing);
  MQCloseQueue(closed);
  MQCloseQueue(open);
  EXPECT_TRUE(waitFor([&] { return ymq_test::OutgoingCount() == 0; }, 30));
  EXPECT_EQ(numbered("open", 0, 3), bodies(*b, "open"));
  EXPECT_TRUE(bodies(*b, "closed").empty());
  // The dead-letter queue is read like any other queue.
  QUEUEHANDLE r = mqt::Open(mqt::FormatOf("yelvo_deadletter"), MQ_RECEIVE_ACCESS);
  ASSERT_NE(nullptr, r);
  mqt::RecvProps p;
  std::vector<std::string> dead;
  while (mqt::Receive(r, 0, MQ_ACTION_RECEIVE, nullptr, &p) == MQ_OK)
    dead.push_back(p.Body());
  MQCloseQueue(r);
  std::sort(dead.begin(), dead.end());
  EXPECT_EQ((std::vector<std::string>{"closed0", "closed1", "closed2", "missing0", "missing1", "missing2"}),
            dead);
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(1u, linesWith(lines, "10.77.0.2\\private$\\nosuch : no such queue"));
  EXPECT_EQ(1u, linesWith(lines, "10.77.0.2\\private$\\closed : the queue's access list refuses"));
  EXPECT_EQ(2u, linesWith(lines, "ERROR"));
}

TEST_F(Remote, SenderThroughTls)
{
  std::string certs = yelvo_test::TestDirectory() + "/certs";
  ASSERT_EQ(0, ::mkdir(certs.c_str(), 0755));
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
                    certs + "/server.key -out " + certs + "/server.crt >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  yelvo_test::PgCluster* b = cluster();
  ASSERT_TRUE(b && b->Port());
  // The server's key must belong to the server's user; then only TLS is let in over TCP.
  std::string key = b->Dir() + "/server.key", crt = b->Dir() + "/server.crt";
  ASSERT_EQ(0, std::system(("cp " + certs + "/server.key " + key + " && cp " + certs + "/server.crt " + crt +
                            " && chmod 600 " + key + (::geteuid() == 0 ? " && chown 65534:65534 " + key + " " + crt : ""))
                               .c_str()));
  {
    std::ofstream conf(b->DataDir() + "/postgresql.conf", std::ios::app);
    conf << "ssl = on\nssl_cert_file = '" << crt << "'\nssl_key_file = '" << key << "'\n";
    std::ofstream hba(b->DataDir() + "/pg_hba.conf", std::ios::trunc);
    hba << "local all all trust\nhostssl all all 127.0.0.1/32 trust\n";
  }
  std::string why;
  ASSERT_TRUE(b->Stop(&why)) << why;
  ASSERT_TRUE(b->Start(&why)) << why;
  ASSERT_EQ(0, beta(b->Conninfo(), {"create", "inbox"}));
  serve("10.77.0.2", b->TcpConninfo() + " sslmode=require");
  std::string dir = yelvo_test::TestDirectory() + "/sqlite";
  ASSERT_EQ(0, ymq_set_store_path(dir.c_str()));
  QUEUEHANDLE h = openTo(std::string(kToBeta) + "inbox");
  ASSERT_NE(nullptr, h);
  sendRange(h, "tls", 0, 20, 1);
  EXPECT_TRUE(waitFor([&] { return bodies(*b, "inbox").size() == 20; }, 30));
  EXPECT_EQ(numbered("tls", 0, 20), bodies(*b, "inbox"));
  std::string n;
  ASSERT_TRUE(b->Sql("SELECT count(*) FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid)"
                     " WHERE s.ssl AND a.client_addr = '127.0.0.1'", &n));
  EXPECT_EQ("1", n);  // the forwarder's connection, still open
  MQCloseQueue(h);
  // Without TLS the server lets nobody in over TCP.
  PGconn* plain = PQconnectdb((b->TcpConninfo() + " sslmode=disable").c_str());
  EXPECT_NE(CONNECTION_OK, PQstatus(plain));
  PQfinish(plain);
}
