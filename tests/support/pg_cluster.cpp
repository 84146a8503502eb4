/*
 * Builds and runs a PostgreSQL server by launching its command-line tools as child processes, and
 * queries it through libpq. Create makes a private directory, forks the keeper shell that will
 * tear it down, then runs initdb, extends the configuration and starts the server through
 * startOnce. The pipe end in m_keeperFd stands for the cluster's lifetime: Remove closes it and
 * waits for the keeper. Stop and Start leave the keeper and the data in place, and return false
 * once m_dir is empty.
 */
#include "support/pg_cluster.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace
{
const char* kBin = "/usr/lib/postgresql/15/bin/";
// Must agree with the 65534 literals in asOwner: Create gives the directory to this id, and the
// programs write there under it.
const uid_t kNobody = 65534;

// The cluster's programs run as nobody when we are root.
std::vector<std::string> asOwner(const std::vector<std::string>& argv)
{
  if (::geteuid() != 0)
    return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Runs argv in dir with output into logFile; the exit status, -1 when it could not run.
int run(const std::vector<std::string>& argv, const std::string& dir, const std::string& logFile)
{
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid == 0)
  {
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child leaves through _exit, so it neither runs the parent's atexit handlers nor flushes
    // copied stdio buffers. 126 means the log or directory failed, 127 that execv did.
    if (fd < 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
  {
  }
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string& file)
{
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binding to port 0 lets the kernel pick. The port is free again after the close, so another
// process may take it before the server does; Create's retries cover that.
int freePort()
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}
}  // namespace

namespace yelvo_test
{
bool PgCluster::Create(std::string* why, const std::vector<std::string>& extraConf)
{
  std::string dummy;
  if (why == nullptr)
    why = &dummy;
  Remove();
  std::string templ = "/tmp/yelvo-pg-XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr)
  {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  m_dir = templ;
  m_data = m_dir + "/data";
  // mkdtemp gives access to the owner alone, so under root the directory must change hands before
  // initdb can write in it.
  if (::geteuid() == 0 && ::chown(m_dir.c_str(), kNobody, kNobody) != 0)
  {
    *why = std::string("chown: ") + std::strerror(errno);
    return false;
  }
  // The keeper removes the cluster when this process ends, whatever ends it.
  int p[2];
  // Close-on-exec matters: a server that inherited the write end would hold the pipe open, and the
  // keeper would never see end of file.
  if (::pipe2(p, O_CLOEXEC) != 0)
  {
    *why = "pipe";
    return false;
  }
  std::string stop;
  for (const std::string& a : asOwner({std::string(kBin) + "pg_ctl", "-D", m_data, "-m", "immediate", "stop"}))
    stop += "'" + a + "' ";
  // cat blocks until the last write end closes, which the kernel does even after SIGKILL. The
  // semicolons let rm run even when the stop fails, for example with no server up.
  std::string script = "cat >/dev/null; " + stop + ">/dev/null 2>&1; rm -rf '" + m_dir + "'";
  pid_t keeper = ::fork();
  if (keeper == 0)
  {
    ::setsid();
    ::dup2(p[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir("/") != 0)
      ::_exit(1);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[0]);
  if (keeper < 0)
  {
    ::close(p[1]);
    *why = "fork";
    return false;
  }
  m_keeperPid = keeper;
  m_keeperFd = p[1];

  std::string log = m_dir + "/initdb.log";
  int rc = run(asOwner({std::string(kBin) + "initdb", "-D", m_data, "-U", "yelvo", "--auth=trust",
                        "-E", "UTF8", "--locale=C", "--no-sync"}),
               m_dir, log);
  if (rc != 0)
  {
    *why = "initdb failed (" + std::to_string(rc) + "): " + slurp(log);
    return false;
  }
  {
    // Appended after initdb's settings, with extraConf last: PostgreSQL takes the last value given
    // for a name, so a caller's line wins.
    std::ofstream conf(m_data + "/postgresql.conf", std::ios::app);
    conf << "listen_addresses = '127.0.0.1'\n"
         << "unix_socket_directories = '" << m_dir << "'\n"
         << "fsync = off\nshared_buffers = 16MB\nmax_connections = 200\n";
    for (const std::string& line : extraConf)
      conf << line << "\n";
    if (!conf)
    {
      *why = "cannot write postgresql.conf";
      return false;
    }
  }
  // Each attempt takes a new port. After a retry that succeeds, *why still holds the earlier
  // failure, so go by the return value.
  for (int attempt = 0; attempt < 5; ++attempt)
  {
    m_port = freePort();
    if (startOnce(why))
      return true;
  }
  return false;
}

bool PgCluster::startOnce(std::string* why)
{
  std::string log = m_dir + "/pg_ctl.log";
  // The port is passed here and not written to postgresql.conf, so Start after Stop reuses m_port.
  int rc = run(asOwner({std::string(kBin) + "pg_ctl", "-D", m_data, "-l", m_dir + "/server.log",
                        "-w", "-t", "60", "-o", "-p " + std::to_string(m_port), "start"}),
               m_dir, log);
  if (rc != 0 && why != nullptr)
    *why = "pg_ctl start failed (" + std::to_string(rc) + "): " + slurp(log) + slurp(m_dir + "/server.log");
  return rc == 0;
}

bool PgCluster::Start(std::string* why) { return !m_dir.empty() && startOnce(why); }

bool PgCluster::Stop(std::string* why)
{
  if (m_dir.empty())
    return false;
  std::string log = m_dir + "/pg_ctl.log";
  int rc = run(asOwner({std::string(kBin) + "pg_ctl", "-D", m_data, "-m", "fast", "-w", "stop"}),
               m_dir, log);
  if (rc != 0 && why != nullptr)
    *why = "pg_ctl stop failed: " + slurp(log);
  return rc == 0;
}

void PgCluster::Remove()
{
  // Close before waiting: the keeper exits only after end of file, so the reverse order would
  // hang. Once waitpid returns, its script has finished.
  if (m_keeperFd >= 0)
  {
    ::close(m_keeperFd);
    m_keeperFd = -1;
  }
  if (m_keeperPid > 0)
  {
    int status;
    while (::waitpid(m_keeperPid, &status, 0) < 0 && errno == EINTR)
    {
    }
    m_keeperPid = -1;
  }
  m_dir.clear();
  m_data.clear();
}

std::string PgCluster::Conninfo(const std::string& db, const std::string& user) const
{
  return "host=" + m_dir + " port=" + std::to_string(m_port) + " dbname=" + db + " user=" + user;
}

std::string PgCluster::TcpConninfo(const std::string& db, const std::string& user) const
{
  return "host=127.0.0.1 port=" + std::to_string(m_port) + " dbname=" + db + " user=" + user;
}

bool PgCluster::Sql(const std::string& sql, std::string* out, const std::string& db,
                    std::string* why) const
{
  PGconn* c = PQconnectdb(Conninfo(db).c_str());
  bool ok = c != nullptr && PQstatus(c) == CONNECTION_OK;
  if (ok)
  {
    PGresult* r = PQexec(c, sql.c_str());
    ExecStatusType s = PQresultStatus(r);
    // For several statements in one string, PQexec returns the last result it ran, so *out comes
    // from that one.
    ok = s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    if (ok && out != nullptr)
      *out = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    if (!ok && why != nullptr)
      *why = PQresultErrorMessage(r);
    PQclear(r);
  }
  else if (why != nullptr)
    *why = c ? PQerrorMessage(c) : "no memory";
  if (c)
    PQfinish(c);
  return ok;
}

PgCluster* SharedPgCluster(std::string* why)
{
  static PgCluster* shared = nullptr;
  // A failure is remembered: later calls return null with the same reason instead of running
  // initdb again.
  static std::string failure;
  if (shared == nullptr && failure.empty())
  {
    PgCluster* c = new PgCluster;
    if (c->Create(&failure))
    {
      shared = c;
      std::atexit([] { shared->Remove(); });
    }
    else
      delete c;
  }
  if (shared == nullptr && why != nullptr)
    *why = failure;
  return shared;
}
}  // namespace yelvo_test
