#ifndef YELVO_TEST_PG_CLUSTER_H
#define YELVO_TEST_PG_CLUSTER_H

// A throwaway PostgreSQL 15 cluster for one test process: data and socket in
// a new temporary directory, on a free loopback port, run by an unprivileged
// user when the test runs as root (initdb refuses root). A keeper process
// stops and removes the cluster when the test process ends, however it ends.
//
// Threads: one cluster object is used from one thread. Results: false with
// the reason in *why (initdb's or pg_ctl's own output) when it cannot start.

#include <string>
#include <vector>

namespace yelvo_test
{
class PgCluster
{
public:
  PgCluster() = default;
  ~PgCluster() { Remove(); }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // initdb, then start. extraConf lines go into postgresql.conf.
  bool Create(std::string* why, const std::vector<std::string>& extraConf = {});
  // Stops the server (fast), keeping its data; Start brings it back on the same port.
  bool Stop(std::string* why = nullptr);
  bool Start(std::string* why = nullptr);
  // Stops and removes everything; safe to call twice.
  void Remove();

  // libpq key=value text for a database (and user) of this cluster.
  std::string Conninfo(const std::string& db = "postgres", const std::string& user = "yelvo") const;
  // The same over TCP on 127.0.0.1.
  std::string TcpConninfo(const std::string& db = "postgres", const std::string& user = "yelvo") const;
  // Runs SQL as the cluster's superuser; *out gets the first column of the first row.
  bool Sql(const std::string& sql, std::string* out = nullptr, const std::string& db = "postgres",
           std::string* why = nullptr) const;
  const std::string& Dir() const { return m_dir; }
  const std::string& DataDir() const { return m_data; }
  int Port() const { return m_port; }

private:
  bool startOnce(std::string* why);
  std::string m_dir, m_data;
  int m_port = 0;
  int m_keeperPid = -1;
  int m_keeperFd = -1;
};

// This process's cluster, made at the first call; fails the calling test with
// the reason when it cannot be made.
PgCluster* SharedPgCluster(std::string* why);
}  // namespace yelvo_test

#endif
