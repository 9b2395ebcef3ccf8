// Whole-process figures of the agent (build/kelo-bot) publishing to
// build/kelo-broker over TLS on 127.0.0.1, one measure per run:
//
//   kelo_agent_bench latency [--count=100] [--gap-ms=300]
//       The real local journald (started when none runs), the agent following
//       it with a match on a fresh SYSLOG_IDENTIFIER, and `journalctl -f` on
//       the same match. One systemd-cat writes `count` uniquely numbered lines
//       `gap-ms` apart; each is timed from the write to its arrival at a
//       subscriber of the broker, and to journalctl printing it.
//   kelo_agent_bench idle [--seconds=60]
//       The agent following a directory journal that nothing writes to, once
//       its few entries are published: CPU time, voluntary context switches
//       (every thread) and private anonymous memory over the window.
//   kelo_agent_bench backlog [--seconds=60] [--entries=20000]
//       The agent started on a directory journal of `entries` seeded entries:
//       anonymous memory and messages received, sampled every second.
//   kelo_agent_bench throughput --journal=DIR [--entries=100000] [--repeat=3]
//       The whole journal DIR end to end, the pace lifted: the agent (quiet)
//       to kelo-broker over TLS, once with unary publishing (one call in
//       flight) and once over the publish stream, each timed from its start
//       until the broker has acknowledged every entry (from the agent's
//       /metrics; a subscriber is attached); and, side by side,
//       systemd-journal-upload --follow=no sending the same journal to
//       systemd-journal-remote over HTTPS, timed from its start to its exit,
//       and once more over plain HTTP; for both, journal-upload's CPU time
//       per entry over its whole run (its rusage, user and system).
//       Runs alternate; medians are reported. Also the CPU time and voluntary
//       context switches per entry of the agent and of kelo-broker, by thread.
//   kelo_agent_bench nats --journal=DIR [--entries=100000] [--nodes=1] [--fleet=200] [--streams=2000]
//       [--stream-seconds=120] [--idle=10000] [--upload=0] [--gzip=0] [--sink-gzip=0] [--nats-connections=N]
//       kelo-broker as a gateway in front of JetStream (`nodes` nats-servers,
//       the stream replicated on all of them, file storage): the agent over
//       the publish stream, timed from its start until it has every entry
//       acknowledged, that is stored by JetStream (from its /metrics); then
//       `fleet` concurrent unary publishers
//       (one call in flight each, as agents without the stream) through the
//       same gateway. Between the two, kelo-sink -o export (a durable
//       subscriber made before the agent shipped) drains what the agent
//       stored through the same gateway, timed from its start until it has
//       written every entry, with its CPU per entry. Then `streams` agents
//       with the publish stream (kelo_publish_load streams), each at 10
//       messages a second for `stream-seconds`, with another client's Publish
//       timed all along, and `idle` publish streams held open for 20 s: the
//       gateway's threads and resident memory sampled every second. With
//       --upload=1, journal-upload sends the same journal right after the
//       agent (as in throughput), for the ratio within the run; with
//       --gzip=1 the agent compresses (kelo_link_client.compression: gzip),
//       with --sink-gzip=1 kelo-sink asks for compressed deliveries;
//       --nats-connections=N is the gateway's -nats-connections (0: its
//       default).
//
// Every measure also takes --broker-cpus=LIST (a taskset list): the agent
// and journal-upload keep the cores the bench was started on, and everything
// else (kelo-broker, systemd-journal-remote, nats-server, kelo-sink, the load
// clients and the bench's own subscriber) runs on LIST, so that the agent's
// figures on few cores are not capped by the broker sharing them.
//
// Output: human-readable lines, and one "RESULT name value" line per figure
// for the driver (bench/run_bench.py).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/entries.h"
#include "pubsub/client.h"
#include "testsupport/http.h"
#include "testsupport/journal_fixture.h"
#include "testsupport/nats_fixture.h"
#include "testsupport/process.h"

namespace kelo::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Subprocess;
using testsupport::TempDir;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "kelo_agent_bench: %s\n", why.c_str());
  std::exit(1);
}

void Result(const std::string& name, double value) {
  std::printf("RESULT %s %.6g\n", name.c_str(), value);
  std::fflush(stdout);
}

// --broker-cpus: the cores the bench was started on, kept for the agent and
// journal-upload (a taskset list), once the bench and every other process it
// starts have moved to the cores named; empty without the option.
std::string agent_cpus;

// A taskset list ("2,3" or "12-14,6") as a CPU set; dies on anything else.
cpu_set_t ParseCpuList(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream parts(list);
  for (std::string part; std::getline(parts, part, ',');) {
    const size_t dash = part.find('-');
    int lo = -1, hi = -1;
    try {
      lo = std::stoi(part.substr(0, dash));
      hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    } catch (const std::exception&) {
      lo = -1;
    }
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) Die("bad CPU list " + list);
    for (int cpu = lo; cpu <= hi; ++cpu) CPU_SET(cpu, &set);
  }
  if (CPU_COUNT(&set) == 0) Die("bad CPU list " + list);
  return set;
}

// Moves this process to `list` before it starts any thread, so that
// kelo-broker, journal-remote, nats-server, the subscriber and the load
// clients all run there, and keeps the cores it had for the agent and
// journal-upload (OnAgentCores).
void PinBrokerSide(const std::string& list) {
  cpu_set_t mine;
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) Die(std::string("sched_getaffinity: ") + std::strerror(errno));
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) agent_cpus += (agent_cpus.empty() ? "" : ",") + std::to_string(cpu);
  }
  const cpu_set_t broker = ParseCpuList(list);
  if (::sched_setaffinity(0, sizeof broker, &broker) != 0) {
    Die("sched_setaffinity " + list + ": " + std::strerror(errno));
  }
}

// `argv` run on the agent's cores (taskset execs the program, so the pid is
// the program's); as it is without --broker-cpus.
std::vector<std::string> OnAgentCores(std::vector<std::string> argv) {
  if (!agent_cpus.empty()) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", agent_cpus});
  return argv;
}

// Options of the form --name=value.
std::map<std::string, std::string> ParseOptions(int argc, char** argv, int first) {
  std::map<std::string, std::string> opts;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--") || a.find('=') == std::string::npos) Die("bad option " + a);
    opts[a.substr(2, a.find('=') - 2)] = a.substr(a.find('=') + 1);
  }
  return opts;
}

long Opt(const std::map<std::string, std::string>& o, const std::string& name, long def) {
  auto it = o.find(name);
  return it == o.end() ? def : std::stol(it->second);
}

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Percentile(v, 50);
}

// ---------------------------------------------------------------------------
// The stage: TLS material, a kelo-broker, a subscriber, an agent.

class Stage {
 public:
  Stage() {
    const std::string script = std::string(KELO_SOURCE_DIR) + "/scripts/make-test-certs";
    auto r = testsupport::Run({"/bin/bash", script, dir_.path()});
    if (r.status != 0) Die("make-test-certs: " + r.err);
  }

  ~Stage() {
    if (sub_) sub_->Cancel();
    if (client_) (void)client_->Disconnect();
    if (reader_.joinable()) reader_.join();
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(5s);
    }
    if (broker_) {
      broker_->Signal(SIGTERM);
      broker_->Wait(5s);
    }
  }

  // `extra` go after the listen, certificate and key options (e.g. -nats).
  void StartBroker(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {testsupport::BinaryPath("kelo-broker"), "-listen", "127.0.0.1:0", "-cert",
                                     dir_.Join("server.pem"), "-key", dir_.Join("server.key")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    broker_ = std::make_unique<Subprocess>(argv);
    if (!broker_->WaitForStdout("listening on ", 10s)) Die("kelo-broker did not start: " + broker_->Stderr());
    const std::string out = broker_->Stdout();
    port_ = std::stoi(out.substr(out.rfind(':') + 1));
  }

  // Subscribes to "bench"; `on_message` runs on the reading thread with the
  // arrival time of each message.
  void Subscribe(std::function<void(Clock::time_point, const std::string&)> on_message) {
    client_ = std::make_unique<pubsub::Client>("localhost:" + std::to_string(port_),
                                               pubsub::ClientOptions{.bundle_file = dir_.Join("ca.pem")});
    if (auto err = client_->Connect()) Die("subscriber: " + err.text());
    auto sub = client_->Subscribe("bench");
    if (!sub.ok()) Die("subscribe: " + sub.error().text());
    sub_ = sub.value();
    reader_ = std::thread([this, on_message = std::move(on_message)] {
      protocol::Message msg;
      while (sub_->stream->Read(&msg)) on_message(Clock::now(), msg.payload());
      (void)sub_->stream->Finish();
    });
  }

  // Starts the agent with the given `uploader.log.journal` body (indented by
  // six spaces).
  // `window_yaml`, `log_yaml` and `link_yaml` add keys to `window`, `log` and
  // `kelo_link_client`.
  void StartAgent(const std::string& journal_yaml, const std::string& window_yaml = "",
                  const std::string& log_yaml = "", const std::string& link_yaml = "") {
    dir_.WriteFile("config.yaml", "kelo_link_client:\n  host: localhost\n  port: " + std::to_string(port_) +
                                      "\n" + link_yaml + "uploader:\n  log:\n    journal:\n" + journal_yaml +
                                      "    window:\n      max_batch: 100\n" + window_yaml +
                                      "    upload_topic: bench\n" + log_yaml);
    Subprocess::Options o;
    o.env["SSL_CERT_FILE"] = dir_.Join("ca.pem");
    // KELO_BENCH_AGENT_WRAP: a command put before the agent's, e.g. a profiler
    // ("heaptrack -o /tmp/agent"); split at spaces.
    std::vector<std::string> argv;
    if (!agent_cpus.empty()) argv = OnAgentCores({});
    if (const char* wrap = std::getenv("KELO_BENCH_AGENT_WRAP")) {
      std::istringstream words(wrap);
      for (std::string w; words >> w;) argv.push_back(w);
    }
    for (const std::string& a : {testsupport::BinaryPath("kelo-bot"), std::string("-cp"), dir_.path()}) {
      argv.push_back(a);
    }
    agent_ = std::make_unique<Subprocess>(argv, o);
  }

  Subprocess& agent() { return *agent_; }
  Subprocess& broker() { return *broker_; }
  pid_t broker_pid() const { return broker_->pid(); }
  int port() const { return port_; }
  // Ends the agent (SIGTERM) and waits for it.
  void StopAgent() {
    agent_->Signal(SIGTERM);
    agent_->Wait(10s);
    agent_.reset();
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<Subprocess> broker_;
  int port_ = 0;
  std::unique_ptr<pubsub::Client> client_;
  std::shared_ptr<pubsub::Subscription> sub_;
  std::thread reader_;
  std::unique_ptr<Subprocess> agent_;
};

// ---------------------------------------------------------------------------
// Process figures from /proc.

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The number after "key:" in a /proc status-like text (kB for memory).
long long Field(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos) at = text.starts_with(key + ":") ? 0 : std::string::npos;
  else ++at;
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + key.size() + 1);
}

struct ThreadSample {
  std::string name;
  uint64_t run_ns = 0;
  long long voluntary = 0;
};

// Every thread of `pid`: name, CPU time and voluntary context switches.
std::map<int, ThreadSample> SampleThreads(pid_t pid) {
  std::map<int, ThreadSample> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string t = base + "/" + e->d_name;
    ThreadSample s;
    s.name = Slurp(t + "/comm");
    if (!s.name.empty() && s.name.back() == '\n') s.name.pop_back();
    s.run_ns = std::strtoull(Slurp(t + "/schedstat").c_str(), nullptr, 10);
    s.voluntary = Field(Slurp(t + "/status"), "voluntary_ctxt_switches");
    out[std::atoi(e->d_name)] = s;
  }
  closedir(d);
  return out;
}

// The whole process's CPU time so far (user and system, every thread, those
// that ended too), in seconds, from /proc/PID/stat.
double ProcessCpuSeconds(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime field 14, stime field 15.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return NAN;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What the open TCP connections of `pid` have sent (and the peer
// acknowledged) and received, in bytes: the kernel's counts of each, as
// `ss -ti` shows them, so TLS records and all, what crossed the wire.
struct WireBytes {
  uint64_t sent = 0, received = 0;
};
WireBytes TcpBytes(pid_t pid) {
  const testsupport::RunResult ss = testsupport::Run({"/usr/bin/ss", "-tinpH", "state", "established"});
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  WireBytes bytes;
  bool mine = false;
  std::istringstream lines(ss.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
      mine = line.find(owner) != std::string::npos;  // a socket's first line names its process
      continue;
    }
    if (!mine) continue;
    const auto number = [&](const char* key) -> uint64_t {
      const size_t at = line.find(key);
      return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + std::strlen(key), nullptr, 10);
    };
    bytes.sent += number(" bytes_acked:");
    bytes.received += number(" bytes_received:");
  }
  return bytes;
}

// Anonymous resident memory of `pid` in KiB (smaps_rollup "Anonymous").
long long AnonKiB(pid_t pid) { return Field(Slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Anonymous"); }

// ---------------------------------------------------------------------------
// latency

// Reads lines from `fd` on its own thread, handing each with its arrival time.
class LineReader {
 public:
  LineReader(int fd, std::function<void(Clock::time_point, const std::string&)> on_line)
      : thread_([fd, on_line = std::move(on_line)] {
          std::string buf;
          char chunk[4096];
          for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            const auto now = Clock::now();
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
              on_line(now, buf.substr(0, nl));
              buf.erase(0, nl + 1);
            }
          }
          ::close(fd);
        }) {}
  ~LineReader() { thread_.join(); }

 private:
  std::thread thread_;
};

// Starts argv with the given descriptors as stdin and stdout (-1: /dev/null).
pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// The probe number in a text holding "kelo-bench-probe-N:", or -1.
int ProbeNumber(const std::string& text) {
  const size_t at = text.find("kelo-bench-probe-");
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + 17);
}

int Latency(const std::map<std::string, std::string>& opts) {
  const int count = static_cast<int>(Opt(opts, "count", 100));
  const auto gap = std::chrono::milliseconds(Opt(opts, "gap-ms", 300));
  if (auto err = testsupport::EnsureLocalJournald()) Die(err.text());
  const std::string tag = testsupport::UniqueJournalTag("kelo-bench");

  // Arrival times by probe number (index count: the warm-up probe).
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> written(count + 1), at_agent(count + 1), at_journalctl(count + 1);
  std::vector<bool> got_agent(count + 1), got_journalctl(count + 1);
  auto record = [&](std::vector<Clock::time_point>& when, std::vector<bool>& got, Clock::time_point t,
                    const std::string& text) {
    const int i = ProbeNumber(text);
    if (i < 0 || i > count) return;
    std::lock_guard lock(mu);
    if (!got[i]) {
      got[i] = true;
      when[i] = t;
    }
    cv.notify_all();
  };

  Stage stage;
  stage.StartBroker();
  stage.Subscribe([&](Clock::time_point t, const std::string& payload) {
    record(at_agent, got_agent, t, payload);
  });
  stage.StartAgent("      matches:\n        syslog_identifier: " + tag + "\n");

  int jpipe[2];
  if (::pipe2(jpipe, O_CLOEXEC) != 0) Die("pipe");
  const pid_t journalctl = Spawn({"/usr/bin/journalctl", "-f", "-n", "0", "-o", "cat", "--no-pager",
                                  "SYSLOG_IDENTIFIER=" + tag},
                                 -1, jpipe[1]);
  ::close(jpipe[1]);
  auto jreader = std::make_unique<LineReader>(jpipe[0], [&](Clock::time_point t, const std::string& line) {
    record(at_journalctl, got_journalctl, t, line);
  });

  int wpipe[2];
  if (::pipe2(wpipe, O_CLOEXEC) != 0) Die("pipe");
  const pid_t cat = Spawn({"/usr/bin/systemd-cat", "-t", tag}, wpipe[0], -1);
  ::close(wpipe[0]);
  auto write_probe = [&](int i) {
    const std::string line = "kelo-bench-probe-" + std::to_string(i) + ": latency probe " + tag + "\n";
    {
      std::lock_guard lock(mu);
      written[i] = Clock::now();
    }
    if (::write(wpipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) Die("write to systemd-cat");
  };
  auto wait_for = [&](int i, Clock::duration timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return got_agent[i] && got_journalctl[i]; });
  };

  // Warm-up: repeat until both the agent and journalctl see a probe, which
  // also tells that both are following.
  bool ready = false;
  for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
    write_probe(count);
    ready = wait_for(count, 1s);
  }
  if (!ready) Die("the agent or journalctl never saw the warm-up probe; agent stderr:\n" + stage.agent().Stderr());

  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    next += gap;
    std::this_thread::sleep_until(next);
    write_probe(i);
  }
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] {
      return std::count(got_agent.begin(), got_agent.end(), true) == count + 1 &&
             std::count(got_journalctl.begin(), got_journalctl.end(), true) == count + 1;
    });
  }
  ::close(wpipe[1]);
  ::kill(journalctl, SIGTERM);
  ::waitpid(journalctl, nullptr, 0);
  ::waitpid(cat, nullptr, 0);
  jreader.reset();

  std::vector<double> agent_ms, jctl_ms, diff_ms;
  int lost_agent = 0, lost_jctl = 0;
  {
    std::lock_guard lock(mu);
    for (int i = 0; i < count; ++i) {
      auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - written[i]).count(); };
      if (got_agent[i]) agent_ms.push_back(ms(at_agent[i])); else ++lost_agent;
      if (got_journalctl[i]) jctl_ms.push_back(ms(at_journalctl[i])); else ++lost_jctl;
      if (got_agent[i] && got_journalctl[i]) diff_ms.push_back(ms(at_agent[i]) - ms(at_journalctl[i]));
    }
  }
  // Each probe on its own, for telling pacing from notification delays.
  for (int i = 0; i < count; ++i) {
    auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - written[i]).count(); };
    std::fprintf(stderr, "probe %3d: journalctl %8.2f ms, agent %8.2f ms\n", i,
                 got_journalctl[i] ? ms(at_journalctl[i]) : NAN, got_agent[i] ? ms(at_agent[i]) : NAN);
  }
  std::sort(agent_ms.begin(), agent_ms.end());
  std::sort(jctl_ms.begin(), jctl_ms.end());
  std::vector<double> diff_sorted = diff_ms;
  std::sort(diff_sorted.begin(), diff_sorted.end());
  std::printf("latency over %d probes, %lld ms apart (ms)      p50      p90      p99      max\n", count,
              static_cast<long long>(gap.count()));
  auto row = [](const char* who, const std::vector<double>& v) {
    std::printf("  %-40s %8.2f %8.2f %8.2f %8.2f\n", who, Percentile(v, 50), Percentile(v, 90), Percentile(v, 99),
                v.empty() ? NAN : v.back());
  };
  row("agent, write -> broker subscriber", agent_ms);
  row("journalctl -f, write -> printed", jctl_ms);
  row("agent minus journalctl, same entry", diff_sorted);
  for (const char* p : {"p50", "p90", "p99"}) {
    const double q = std::atof(p + 1);
    Result(std::string("latency_agent_") + p + "_ms", Percentile(agent_ms, q));
    Result(std::string("latency_journalctl_") + p + "_ms", Percentile(jctl_ms, q));
    Result(std::string("latency_diff_") + p + "_ms", Percentile(diff_sorted, q));
  }
  Result("latency_lost_agent", lost_agent);
  Result("latency_lost_journalctl", lost_jctl);
  return 0;
}

// ---------------------------------------------------------------------------
// idle

// Writes `n` seeded entries into dir/bench.journal.
void WriteEntries(const std::string& dir, size_t n, uint64_t seed) {
  EntryGenerator gen(seed);
  for (size_t done = 0; done < n;) {
    std::vector<testsupport::JournalFixtureEntry> batch;
    for (; done < n && batch.size() < 5000; ++done) batch.push_back(gen.Next());
    if (auto err = testsupport::WriteJournal(dir, batch, "bench.journal")) Die(err.text());
  }
}

int Idle(const std::map<std::string, std::string>& opts) {
  const long seconds = Opt(opts, "seconds", 60);
  std::atomic<int> received{0};
  Stage stage;
  const std::string journal = stage.dir().Join("journal");
  ::mkdir(journal.c_str(), 0755);
  constexpr int kEntries = 10;
  WriteEntries(journal, kEntries, 7);
  stage.StartBroker();
  stage.Subscribe([&](Clock::time_point, const std::string&) { ++received; });
  stage.StartAgent("      path: " + journal + "\n");
  const auto deadline = Clock::now() + 20s;
  while (received < kEntries && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  if (received < kEntries) Die("the agent did not publish the idle journal's entries: " + stage.agent().Stderr());
  std::this_thread::sleep_for(2s);  // the last publish pause and the publish log settle

  const pid_t pid = stage.agent().pid();
  const auto before = SampleThreads(pid);
  const auto t0 = Clock::now();
  long long anon_max = 0;
  for (long s = 0; s < seconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s + 1));
    anon_max = std::max(anon_max, AnonKiB(pid));
  }
  const auto after = SampleThreads(pid);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");

  uint64_t cpu_ns = 0;
  long long vol = 0;
  std::printf("idle for %.1f s: per thread (voluntary switches/s, CPU ms)\n", elapsed);
  for (const auto& [tid, a] : after) {
    auto b = before.find(tid);
    const uint64_t run = a.run_ns - (b == before.end() ? 0 : b->second.run_ns);
    const long long v = a.voluntary - (b == before.end() ? 0 : b->second.voluntary);
    cpu_ns += run;
    vol += v;
    std::printf("  %-18s %7.2f/s %8.2f ms\n", a.name.c_str(), static_cast<double>(v) / elapsed,
                static_cast<double>(run) / 1e6);
  }
  const double cpu_s = static_cast<double>(cpu_ns) / 1e9;
  std::printf("  total: CPU %.4f s (%.4f%% of a core), %.2f wakeups/s, anonymous %lld KiB (max %lld), RSS %lld KiB\n",
              cpu_s, 100 * cpu_s / elapsed, static_cast<double>(vol) / elapsed, AnonKiB(pid), anon_max,
              Field(status, "VmRSS"));
  Result("idle_seconds", elapsed);
  Result("idle_cpu_s", cpu_s);
  Result("idle_cpu_pct", 100 * cpu_s / elapsed);
  Result("idle_wakeups_per_s", static_cast<double>(vol) / elapsed);
  Result("idle_anon_kib", static_cast<double>(anon_max));
  Result("idle_rss_kib", static_cast<double>(Field(status, "VmRSS")));
  return 0;
}

// ---------------------------------------------------------------------------
// backlog

int Backlog(const std::map<std::string, std::string>& opts) {
  const long seconds = Opt(opts, "seconds", 60);
  const long entries = Opt(opts, "entries", 20000);
  std::atomic<int> received{0};
  Stage stage;
  const std::string journal = stage.dir().Join("journal");
  ::mkdir(journal.c_str(), 0755);
  WriteEntries(journal, static_cast<size_t>(entries), 11);
  stage.StartBroker();
  stage.Subscribe([&](Clock::time_point, const std::string&) { ++received; });
  stage.StartAgent("      path: " + journal + "\n");
  const auto deadline = Clock::now() + 20s;
  while (received == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (received == 0) Die("the agent published nothing: " + stage.agent().Stderr());

  const pid_t pid = stage.agent().pid();
  const auto t0 = Clock::now();
  const int r0 = received;
  std::vector<double> anon;
  std::vector<int> counts;
  for (long s = 0; s < seconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s + 1));
    anon.push_back(static_cast<double>(AnonKiB(pid)));
    counts.push_back(received);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rate = (counts.back() - r0) / elapsed;
  // Memory: the second half against the first, so that start-up growth
  // (allocator arenas, gRPC buffers) does not read as a leak.
  const size_t half = anon.size() / 2;
  const double first = Median(std::vector<double>(anon.begin() + 1, anon.begin() + half));
  const double second = Median(std::vector<double>(anon.begin() + half, anon.end()));
  const auto [mn, mx] = std::minmax_element(anon.begin() + 1, anon.end());
  std::printf("backlog of %ld entries, %.1f s: %d messages (%.3f/s); anonymous KiB: first half median %.0f, "
              "second half median %.0f, min %.0f, max %.0f\n",
              entries, elapsed, counts.back() - r0, rate, first, second, *mn, *mx);
  std::printf("  anonymous KiB per second:");
  for (double a : anon) std::printf(" %.0f", a);
  std::printf("\n");
  Result("backlog_rate_per_s", rate);
  Result("backlog_anon_first_kib", first);
  Result("backlog_anon_second_kib", second);
  Result("backlog_anon_min_kib", *mn);
  Result("backlog_anon_max_kib", *mx);
  return 0;
}

// ---------------------------------------------------------------------------
// throughput

// Whether `payload` ends an entry's text (and so counts one entry).
bool EndsEntry(const std::string& payload) {
  if (payload.empty() || payload.back() != '}') return false;
  const size_t at = payload.rfind("\"MonotonicTimestamp\":");
  return at != std::string::npos && payload.size() - at <= 45;
}

// Prints `who`'s CPU time and voluntary context switches per entry, in all
// and by thread name, since `before`; returns the CPU microseconds per entry.
double PrintPerEntry(const char* who, const std::map<int, ThreadSample>& after,
                     const std::map<int, ThreadSample>& before, double entries) {
  std::map<std::string, std::pair<uint64_t, long long>> by_name;
  uint64_t cpu_ns = 0;
  long long switches = 0;
  for (const auto& [tid, a] : after) {
    auto b = before.find(tid);
    const uint64_t run = a.run_ns - (b == before.end() ? 0 : b->second.run_ns);
    const long long v = a.voluntary - (b == before.end() ? 0 : b->second.voluntary);
    by_name[a.name].first += run;
    by_name[a.name].second += v;
    cpu_ns += run;
    switches += v;
  }
  std::printf("  %-12s %7.1f us CPU, %5.2f switches", who, static_cast<double>(cpu_ns) / 1e3 / entries,
              static_cast<double>(switches) / entries);
  for (const auto& [name, figures] : by_name) {
    if (static_cast<double>(figures.first) / 1e3 / entries < 0.5) continue;
    std::printf("; %s %.1f us, %.2f", name.c_str(), static_cast<double>(figures.first) / 1e3 / entries,
                static_cast<double>(figures.second) / entries);
  }
  // The busiest threads one by one (threads that share a name, as the
  // agent's do, are told apart only so): CPU, then sleeps per 100,000 entries.
  std::vector<std::pair<uint64_t, long long>> threads;
  for (const auto& [tid, a] : after) {
    auto b = before.find(tid);
    threads.emplace_back(a.run_ns - (b == before.end() ? 0 : b->second.run_ns),
                         a.voluntary - (b == before.end() ? 0 : b->second.voluntary));
  }
  std::sort(threads.rbegin(), threads.rend());
  std::printf("\n  %-12s busiest threads (us CPU, sleeps per 100,000 entries):", "");
  for (size_t i = 0; i < threads.size() && i < 5; ++i) {
    if (static_cast<double>(threads[i].first) / 1e3 / entries < 0.2) break;
    std::printf(" %.1f us %.0f;", static_cast<double>(threads[i].first) / 1e3 / entries,
                static_cast<double>(threads[i].second) * 1e5 / entries);
  }
  std::printf("\n");
  return static_cast<double>(cpu_ns) / 1e3 / entries;
}

// What one run of the whole journal took.
struct Shipped {
  // From the agent's start until the broker has acknowledged every entry.
  double seconds = 0;
  // The agent's whole-process CPU time (/proc/PID/stat) over the steady part
  // of the run, from the moment a fifth of the entries were acknowledged to
  // the moment four fifths were, divided by the entries acknowledged in
  // between (microseconds); and the rate over that window.
  double steady_cpu_us_per_entry = 0;
  double steady_per_s = 0;
  // What the agent's connection to the broker carried, once every entry was
  // acknowledged.
  WireBytes wire;
  // The agent's messages sent and not yet acknowledged
  // (kelo_stream_messages_in_flight) at each look at its /metrics in the
  // steady window: the median and the most (the window holds 4,096).
  double in_flight_median = 0, in_flight_max = 0;
  // Requests (publish calls, or stream requests) the agent recorded in the
  // steady window (kelo_publish_duration_seconds_count), per entry
  // acknowledged in it.
  double steady_requests_per_entry = 0;
};

// Ships the whole journal once with the agent, watching the agent's
// kelo_entries_published_total (entries acknowledged by the broker) on its
// /metrics; the agent is left running for the caller's figures. `link_yaml`
// adds keys to `kelo_link_client`.
Shipped ShipOnce(Stage& stage, const std::string& journal, long entries, const std::string& link_yaml) {
  const int metrics_port = testsupport::FreePort();
  const auto t0 = Clock::now();
  stage.StartAgent("      path: " + journal + "\n", "      messages_per_second: 100000000\n", "    quiet: true\n",
                   link_yaml + "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: " +
                       std::to_string(metrics_port) + "\n");
  const std::string mark = "\nkelo_entries_published_total ";
  const std::string in_flight_mark = "\nkelo_stream_messages_in_flight ";
  std::vector<double> in_flight;
  // The window's two ends: entries acknowledged, CPU seconds, time.
  struct Mark {
    long published = -1;
    double cpu = 0;
    Clock::time_point at;
    long requests = 0;
  } from, to;
  const std::string requests_mark = "\nkelo_publish_duration_seconds_count ";
  const auto requests = [&](const std::string& body) {
    const size_t r = body.find(requests_mark);
    return r == std::string::npos ? 0 : std::atol(body.c_str() + r + requests_mark.size());
  };
  for (const auto deadline = t0 + 600s;;) {
    const auto page = testsupport::HttpGet(metrics_port, "/metrics");
    const size_t at = page.body.find(mark);
    const long published = at == std::string::npos ? 0 : std::atol(page.body.c_str() + at + mark.size());
    if (from.published >= 0 && to.published < 0) {
      const size_t f = page.body.find(in_flight_mark);
      if (f != std::string::npos) in_flight.push_back(std::atof(page.body.c_str() + f + in_flight_mark.size()));
    }
    if (from.published < 0 && published >= entries / 5) {
      from = {published, ProcessCpuSeconds(stage.agent().pid()), Clock::now(), requests(page.body)};
    } else if (from.published >= 0 && to.published < 0 && published >= entries * 4 / 5) {
      to = {published, ProcessCpuSeconds(stage.agent().pid()), Clock::now(), requests(page.body)};
    }
    if (published >= entries) break;
    if (Clock::now() > deadline) Die("the agent published " + std::to_string(published) + " entries");
    // Each /metrics answer costs the agent a few hundred microseconds: looked
    // at every 50 ms, then every 5 ms near the end, for the time.
    std::this_thread::sleep_for(published >= entries * 9 / 10 ? 5ms : 50ms);
  }
  Shipped run;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.wire = TcpBytes(stage.agent().pid());
  if (!in_flight.empty()) {
    run.in_flight_median = Median(in_flight);
    run.in_flight_max = *std::max_element(in_flight.begin(), in_flight.end());
  }
  if (from.published >= 0 && to.published > from.published) {
    const double n = static_cast<double>(to.published - from.published);
    run.steady_cpu_us_per_entry = (to.cpu - from.cpu) * 1e6 / n;
    run.steady_per_s = n / std::chrono::duration<double>(to.at - from.at).count();
    run.steady_requests_per_entry = static_cast<double>(to.requests - from.requests) / n;
  }
  return run;
}

// One run of systemd-journal-upload over the whole journal: entries a second,
// from its start to its exit, and the CPU time (user and system) its whole
// run spent per entry, from its rusage.
struct Upload {
  double per_s = 0;
  double cpu_us_per_entry = 0;
};

// Sends the whole journal DIR with systemd-journal-upload --follow=no to a
// systemd-journal-remote on this machine, over HTTPS or (`tls` false) plain
// HTTP. `run` names the output.
Upload UploadOnce(Stage& stage, const std::string& journal, long entries, int run, bool tls = true) {
  const int port = testsupport::FreePort();
  const std::string out = stage.dir().Join("remote-" + std::to_string(run) + (tls ? "" : "-http"));
  ::mkdir(out.c_str(), 0755);
  std::vector<std::string> remote_argv{"/lib/systemd/systemd-journal-remote",
                                       (tls ? "--listen-https=127.0.0.1:" : "--listen-http=127.0.0.1:") +
                                           std::to_string(port),
                                       // One output file: by default it splits by sending host and wants a folder.
                                       "--split-mode=none", "--output=" + out + "/remote.journal"};
  std::vector<std::string> upload_argv{"/lib/systemd/systemd-journal-upload",
                                       (tls ? "--url=https://localhost:" : "--url=http://localhost:") +
                                           std::to_string(port)};
  if (tls) {
    remote_argv.push_back("--key=" + stage.dir().Join("server.key"));
    remote_argv.push_back("--cert=" + stage.dir().Join("server.pem"));
    upload_argv.push_back("--key=" + stage.dir().Join("server.key"));
    upload_argv.push_back("--cert=" + stage.dir().Join("server.pem"));
    upload_argv.push_back("--trust=" + stage.dir().Join("ca.pem"));
  }
  upload_argv.insert(upload_argv.end(), {"-D", journal, "--follow=no"});
  Subprocess remote(remote_argv);
  // journal-remote says nothing when it listens: wait for the port.
  for (const auto until = Clock::now() + 10s; !testsupport::PortOpen(port);) {
    if (Clock::now() > until || !remote.Running()) Die("systemd-journal-remote did not listen: " + remote.Stderr());
    std::this_thread::sleep_for(10ms);
  }
  // journal-upload is the only child reaped between the two readings
  // (journal-remote is reaped after), so the difference is its whole run.
  struct rusage before {}, after {};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const auto u0 = Clock::now();
  auto up = testsupport::Run(OnAgentCores(upload_argv), {}, 600s);
  const double upload_s = std::chrono::duration<double>(Clock::now() - u0).count();
  ::getrusage(RUSAGE_CHILDREN, &after);
  remote.Signal(SIGTERM);
  remote.Wait(10s);
  if (up.status != 0) Die("systemd-journal-upload failed: " + up.err);
  const auto seconds = [](const struct rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return {.per_s = static_cast<double>(entries) / upload_s,
          .cpu_us_per_entry = (seconds(after) - seconds(before)) * 1e6 / static_cast<double>(entries)};
}

int Throughput(const std::map<std::string, std::string>& opts) {
  auto it = opts.find("journal");
  if (it == opts.end()) Die("throughput needs --journal=DIR");
  const std::string journal = it->second;
  const long entries = Opt(opts, "entries", 100000);
  const int repeat = static_cast<int>(Opt(opts, "repeat", 3));
  // Which runs: any of unary, stream, unary-gzip, stream-gzip (the two with
  // kelo_link_client.compression: gzip) and upload (journal-upload), by name.
  const std::string modes_wanted =
      opts.count("modes") ? opts.at("modes") : "unary,stream,unary-gzip,stream-gzip,upload";
  const auto wanted = [&](const std::string& m) { return ("," + modes_wanted + ",").find("," + m + ",") != std::string::npos; };
  Stage stage;
  stage.StartBroker();
  // A subscriber, so that the broker hands every message on; it may fall
  // behind a fast agent (kelo-broker drops for a subscriber 4,096 messages
  // behind), so the time is taken from the agent's own count.
  std::atomic<long> received{0};
  stage.Subscribe([&](Clock::time_point, const std::string& payload) {
    if (EndsEntry(payload)) ++received;
  });

  struct Mode {
    const char* name;
    const char* link_yaml;
    std::vector<double> rates, agent_cpu_us, broker_cpu_us, steady_cpu_us, steady_rates, wire_sent, wire_received;
  };
  Mode modes[] = {{"unary", ""},
                  {"stream", "  stream: true\n"},
                  {"unary-gzip", "  compression: gzip\n"},
                  {"stream-gzip", "  stream: true\n  compression: gzip\n"}};
  std::vector<double> upload_rates, upload_cpu_us, upload_http_cpu_us;
  const double n = static_cast<double>(entries);
  for (int r = 0; r < repeat; ++r) {
    for (Mode& m : modes) {
      if (!wanted(m.name)) continue;
      const auto broker_before = SampleThreads(stage.broker_pid());
      received = 0;
      const Shipped shipped = ShipOnce(stage, journal, entries, m.link_yaml);
      const double agent_s = shipped.seconds;
      // What each process spent per entry: CPU and voluntary context switches
      // (hand-overs between threads and waits for the other side), by thread.
      std::printf("run %d, %s, per entry:\n", r + 1, m.name);
      m.agent_cpu_us.push_back(PrintPerEntry("agent", SampleThreads(stage.agent().pid()), {}, n));
      m.broker_cpu_us.push_back(PrintPerEntry("kelo-broker", SampleThreads(stage.broker_pid()), broker_before, n));
      stage.StopAgent();
      m.rates.push_back(n / agent_s);
      m.steady_cpu_us.push_back(shipped.steady_cpu_us_per_entry);
      m.steady_rates.push_back(shipped.steady_per_s);
      m.wire_sent.push_back(static_cast<double>(shipped.wire.sent) / n);
      m.wire_received.push_back(static_cast<double>(shipped.wire.received) / n);
      std::printf("run %d: agent (%s) %.0f entries/s (%.2f s); steady window: %.1f us CPU per entry acknowledged, "
                  "%.0f entries/s, %.0f requests per 100,000 entries, messages in flight median %.0f, most %.0f; on "
                  "the wire per entry %.0f bytes sent, %.1f received; the subscriber got %ld\n",
                  r + 1, m.name, m.rates.back(), agent_s, shipped.steady_cpu_us_per_entry, shipped.steady_per_s,
                  shipped.steady_requests_per_entry * 1e5, shipped.in_flight_median, shipped.in_flight_max,
                  m.wire_sent.back(), m.wire_received.back(), received.load());
    }
    if (!wanted("upload")) continue;

    const Upload https = UploadOnce(stage, journal, entries, r);
    const Upload http = UploadOnce(stage, journal, entries, r, false);
    upload_rates.push_back(https.per_s);
    upload_cpu_us.push_back(https.cpu_us_per_entry);
    upload_http_cpu_us.push_back(http.cpu_us_per_entry);
    std::printf("run %d: journal-upload %.0f entries/s, %.1f us CPU per entry (whole run); plain HTTP %.0f entries/s, "
                "%.1f us\n",
                r + 1, https.per_s, https.cpu_us_per_entry, http.per_s, http.cpu_us_per_entry);
    std::fflush(stdout);
  }
  Result("throughput_agent_per_s", Median(modes[0].rates));
  Result("throughput_agent_cpu_us_per_entry", Median(modes[0].agent_cpu_us));
  Result("throughput_agent_steady_cpu_us_per_entry", Median(modes[0].steady_cpu_us));
  Result("throughput_broker_cpu_us_per_entry", Median(modes[0].broker_cpu_us));
  Result("throughput_stream_per_s", Median(modes[1].rates));
  Result("throughput_stream_cpu_us_per_entry", Median(modes[1].agent_cpu_us));
  Result("throughput_stream_steady_cpu_us_per_entry", Median(modes[1].steady_cpu_us));
  Result("throughput_stream_steady_per_s", Median(modes[1].steady_rates));
  Result("throughput_stream_broker_cpu_us_per_entry", Median(modes[1].broker_cpu_us));
  for (const Mode& m : modes) {
    if (!wanted(m.name) || m.rates.empty()) continue;
    std::string key = std::string("throughput_mode_") + m.name;
    std::replace(key.begin(), key.end(), '-', '_');
    Result(key + "_per_s", Median(m.rates));
    Result(key + "_cpu_us_per_entry", Median(m.agent_cpu_us));
    Result(key + "_steady_cpu_us_per_entry", Median(m.steady_cpu_us));
    Result(key + "_steady_per_s", Median(m.steady_rates));
    Result(key + "_broker_cpu_us_per_entry", Median(m.broker_cpu_us));
    Result(key + "_wire_bytes_per_entry", Median(m.wire_sent));
    Result(key + "_wire_bytes_back_per_entry", Median(m.wire_received));
  }
  Result("throughput_upload_per_s", Median(upload_rates));
  Result("throughput_upload_cpu_us_per_entry", Median(upload_cpu_us));
  Result("throughput_upload_http_cpu_us_per_entry", Median(upload_http_cpu_us));
  return 0;
}

// ---------------------------------------------------------------------------
// nats

// A process's threads and resident memory, sampled every second on a thread
// of its own until Stop.
class GatewayWatch {
 public:
  explicit GatewayWatch(pid_t pid) : pid_(pid), thread_([this](std::stop_token stop) { Run(stop); }) {}
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }
  void Print(const char* what) const {
    std::printf("%s: threads %.0f to %.0f; resident %.1f MiB at the start, %.1f MiB at most, %.1f MiB at the end\n",
                what, threads_min, threads_max, rss_first_kib / 1024.0, rss_max_kib / 1024.0, rss_last_kib / 1024.0);
  }
  double threads_min = 1e9, threads_max = 0, rss_first_kib = -1, rss_last_kib = 0, rss_max_kib = 0;

 private:
  void Run(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    do {
      const std::string status = Slurp("/proc/" + std::to_string(pid_) + "/status");
      const double threads = static_cast<double>(Field(status, "Threads"));
      const double rss = static_cast<double>(Field(status, "VmRSS"));
      threads_min = std::min(threads_min, threads);
      threads_max = std::max(threads_max, threads);
      if (rss_first_kib < 0) rss_first_kib = rss;
      rss_last_kib = rss;
      rss_max_kib = std::max(rss_max_kib, rss);
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, 1s, [] { return false; });
    } while (!stop.stop_requested());
  }

  const pid_t pid_;
  std::jthread thread_;
};

int Nats(const std::map<std::string, std::string>& opts) {
  auto it = opts.find("journal");
  if (it == opts.end()) Die("nats needs --journal=DIR");
  const std::string journal = it->second;
  const long entries = Opt(opts, "entries", 100000);
  const int nodes = static_cast<int>(Opt(opts, "nodes", 1));
  const int fleet = static_cast<int>(Opt(opts, "fleet", 200));
  if (nodes != 1 && nodes != 3) Die("--nodes must be 1 or 3");

  std::unique_ptr<testsupport::NatsServer> solo;
  std::unique_ptr<testsupport::NatsCluster> cluster;
  std::string urls;
  if (nodes == 1) {
    solo = std::make_unique<testsupport::NatsServer>("solo");
    if (!solo->Start()) Die("nats-server did not start");
    urls = solo->url();
  } else {
    cluster = std::make_unique<testsupport::NatsCluster>();
    if (!cluster->Start()) Die("the NATS cluster did not start");
    urls = cluster->urls();
  }
  Stage stage;
  const int gw_metrics = testsupport::FreePort();
  std::vector<std::string> gateway_args = {"-nats", urls, "-nats-replicas", std::to_string(nodes), "-nats-timeout",
                                           "10s", "-diagnostics", "127.0.0.1:" + std::to_string(gw_metrics)};
  if (const long connections = Opt(opts, "nats-connections", 0); connections > 0) {
    gateway_args.insert(gateway_args.end(), {"-nats-connections", std::to_string(connections)});
  }
  stage.StartBroker(gateway_args);
  // The stream is made once JetStream answers (a cluster elects its leaders
  // first): warm up with one publish.
  pubsub::Client warm("localhost:" + std::to_string(stage.port()),
                      pubsub::ClientOptions{.bundle_file = stage.dir().Join("ca.pem")});
  if (auto err = warm.Connect()) Die("warm-up: " + err.text());
  protocol::Message m;
  m.set_topic("warm-up");
  const auto until = Clock::now() + 30s;
  while (!warm.Publish(m).ok()) {
    if (Clock::now() > until) Die("the gateway never stored a message");
    std::this_thread::sleep_for(200ms);
  }
  const double n = static_cast<double>(entries);
  // nats-server: the one the gateway talks to first (all of them share the
  // stream's work when it is replicated).
  const pid_t nats_pid = solo ? solo->process()->pid() : cluster->server(0).process()->pid();
  const auto gw_before = SampleThreads(stage.broker_pid());
  const auto nats_before = SampleThreads(nats_pid);
  // A cluster's other two servers, which replicate every message.
  std::vector<std::pair<pid_t, std::map<int, ThreadSample>>> peers_before;
  for (int i = 1; cluster && i < 3; ++i) {
    const pid_t pid = cluster->server(i).process()->pid();
    peers_before.emplace_back(pid, SampleThreads(pid));
  }
  // Timed until JetStream has stored every entry: the agent counts an entry
  // published once the gateway acknowledged it, which it does only for what
  // JetStream stored.
  // The durable subscriber kelo-sink drains with below, made before the
  // entries are stored (a new durable subscription starts at its making).
  std::vector<std::string> sink_argv = {testsupport::BinaryPath("kelo-sink"), "-target",
                                        "localhost:" + std::to_string(stage.port()), "-topic", "bench", "-ca",
                                        stage.dir().Join("ca.pem"), "-durable", "bench-sink", "-o", "export"};
  if (Opt(opts, "sink-gzip", 0) != 0) sink_argv.insert(sink_argv.end(), {"-compression", "gzip"});
  {
    const pid_t made = Spawn(sink_argv, -1, -1);
    if (!stage.broker().WaitForStderr("consumer bench-sink (durable)", 10s)) Die("kelo-sink did not subscribe");
    ::kill(made, SIGTERM);
    ::waitpid(made, nullptr, 0);
  }
  // Where the agent's messages wait while it ships: JetStream's answers the
  // gateway awaits (sampled every 20 ms), and how long JetStream took to
  // answer each publish (the gateway's histogram, mean over the run).
  const auto gw_figure = [&](const std::string& page, const std::string& name) {
    const size_t at = page.find("\n" + name + " ");
    return at == std::string::npos ? 0.0 : std::atof(page.c_str() + at + name.size() + 2);
  };
  const std::string gw_page0 = testsupport::HttpGet(gw_metrics, "/metrics").body;
  std::vector<double> pending;
  std::atomic<bool> shipping{true};
  std::thread pending_watch([&] {
    while (shipping) {
      pending.push_back(gw_figure(testsupport::HttpGet(gw_metrics, "/metrics").body,
                                  "kelo_broker_jetstream_publishes_pending"));
      std::this_thread::sleep_for(20ms);
    }
  });
  const Shipped shipped =
      ShipOnce(stage, journal, entries, Opt(opts, "gzip", 0) != 0 ? "  stream: true\n  compression: gzip\n"
                                                                 : "  stream: true\n");
  const double agent_s = shipped.seconds;
  shipping = false;
  pending_watch.join();
  {
    const std::string gw_page1 = testsupport::HttpGet(gw_metrics, "/metrics").body;
    const std::string h = "kelo_broker_jetstream_publish_duration_seconds";
    const double count = gw_figure(gw_page1, h + "_count") - gw_figure(gw_page0, h + "_count");
    const double sum = gw_figure(gw_page1, h + "_sum") - gw_figure(gw_page0, h + "_sum");
    std::printf("gateway: JetStream publishes awaiting an answer median %.0f, most %.0f; JetStream answered %.0f "
                "publishes in %.2f ms on average\n",
                pending.empty() ? 0.0 : Median(pending),
                pending.empty() ? 0.0 : *std::max_element(pending.begin(), pending.end()), count,
                count > 0 ? sum / count * 1e3 : 0.0);
  }
  std::printf("agent through the gateway, steady window: %.0f entries/s, %.1f us CPU per entry; messages in flight "
              "median %.0f, most %.0f\n",
              shipped.steady_per_s, shipped.steady_cpu_us_per_entry, shipped.in_flight_median, shipped.in_flight_max);
  Result("nats_stream_steady_per_s", shipped.steady_per_s);
  std::printf("agent over the stream through the gateway, %d node(s), per entry:\n", nodes);
  const double cpu = PrintPerEntry("agent", SampleThreads(stage.agent().pid()), {}, n);
  Result("nats_gateway_cpu_us_per_entry", PrintPerEntry("gateway", SampleThreads(stage.broker_pid()), gw_before, n));
  const double first_server = PrintPerEntry("nats-server", SampleThreads(nats_pid), nats_before, n);
  Result("nats_server_cpu_us_per_entry", first_server);
  if (cluster) {
    double all = first_server;
    for (const auto& [pid, before] : peers_before) all += PrintPerEntry("nats-server", SampleThreads(pid), before, n);
    Result("nats_cluster_cpu_us_per_entry", all);
  }
  stage.StopAgent();
  std::printf("agent over the stream through the gateway, %d node(s): %.0f entries/s (%.2f s)\n", nodes,
              n / agent_s, agent_s);
  Result("nats_stream_per_s", n / agent_s);
  Result("nats_stream_cpu_us_per_entry", cpu);
  if (Opt(opts, "upload", 0) != 0) {
    // journal-upload on the same journal in the same run, for the ratio.
    const double upload = UploadOnce(stage, journal, entries, 0).per_s;
    std::printf("journal-upload, same run: %.0f entries/s; the agent through the gateway at %.2f of it\n", upload,
                n / agent_s / upload);
    Result("nats_upload_per_s", upload);
  }

  {
    // kelo-sink drains the backlog into a pipe read here; an entry of the
    // export form begins with its __CURSOR line.
    int fds[2];
    if (::pipe(fds) != 0) Die("pipe");
    const auto gw0 = SampleThreads(stage.broker_pid());
    const auto t0 = Clock::now();
    const pid_t sink = Spawn(sink_argv, -1, fds[1]);
    ::close(fds[1]);
    const std::string mark = "\n__CURSOR=";
    std::string tail = "\n";
    long written = 0;
    char chunk[1 << 16];
    while (written < entries) {
      const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
      if (got <= 0) Die("kelo-sink ended after " + std::to_string(written) + " entries");
      std::string text = tail + std::string(chunk, static_cast<size_t>(got));
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++written;
      tail = text.substr(text.size() - std::min(text.size(), mark.size() - 1));
    }
    const double sink_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("kelo-sink -o export through the gateway, per entry:\n");
    const double sink_cpu = PrintPerEntry("kelo-sink", SampleThreads(sink), {}, n);
    Result("nats_sink_gateway_cpu_us_per_entry", PrintPerEntry("gateway", SampleThreads(stage.broker_pid()), gw0, n));
    const double sink_wire = static_cast<double>(TcpBytes(sink).received) / n;
    std::printf("kelo-sink received %.0f bytes per entry on the wire\n", sink_wire);
    Result("nats_sink_wire_bytes_per_entry", sink_wire);
    ::kill(sink, SIGTERM);
    ::close(fds[0]);
    ::waitpid(sink, nullptr, 0);
    std::printf("kelo-sink -o export through the gateway: %.0f entries/s (%.2f s)\n", n / sink_s, sink_s);
    Result("nats_sink_per_s", n / sink_s);
    Result("nats_sink_cpu_us_per_entry", sink_cpu);
  }

  if (fleet > 0) {
    const std::string load = std::string(KELO_BINARY_DIR) + "/bench/kelo_publish_load";
    const long messages = 50 * static_cast<long>(fleet) * 10;
    const auto gw0 = SampleThreads(stage.broker_pid());
    const auto nats0 = SampleThreads(nats_pid);
    auto r = testsupport::Run({load, "localhost:" + std::to_string(stage.port()), stage.dir().Join("ca.pem"),
                               std::to_string(messages), std::to_string(fleet), "300"},
                              {}, 600s);
    if (r.status != 0) Die("kelo_publish_load: " + r.err + r.out);
    std::printf("fleet of %d unary publishers: %s", fleet, r.out.c_str());
    std::printf("fleet, per message:\n");
    PrintPerEntry("gateway", SampleThreads(stage.broker_pid()), gw0, static_cast<double>(messages));
    PrintPerEntry("nats-server", SampleThreads(nats_pid), nats0, static_cast<double>(messages));
    const size_t at = r.out.find(" s, ");
    if (at == std::string::npos) Die("kelo_publish_load said: " + r.out);
    Result("nats_fleet_per_s", std::atof(r.out.c_str() + at + 4));
  }
  const std::string load = std::string(KELO_BINARY_DIR) + "/bench/kelo_publish_load";
  const auto figure = [](const std::string& out, const std::string& before) {
    const size_t at = out.find(before);
    if (at == std::string::npos) Die("kelo_publish_load said: " + out);
    return std::atof(out.c_str() + at + before.size());
  };
  if (const long streams = Opt(opts, "streams", 2000); streams > 0) {
    // Agents with the stream, each at the default pace, and another client's
    // Publish timed all along; the gateway's threads and memory sampled
    // every second.
    const long seconds = Opt(opts, "stream-seconds", 120);
    GatewayWatch watch(stage.broker_pid());
    const auto gw0 = SampleThreads(stage.broker_pid());
    auto r = testsupport::Run({load, "localhost:" + std::to_string(stage.port()), stage.dir().Join("ca.pem"),
                               "streams", std::to_string(streams), "10", std::to_string(seconds), "300"},
                              {}, std::chrono::seconds(seconds + 120));
    watch.Stop();
    std::printf("fleet of %ld publish streams: %s", streams, r.out.c_str());
    if (r.status != 0) Die("kelo_publish_load streams: " + r.err + r.out);
    const double sent = figure(r.out, "s: ");
    std::printf("fleet of streams, per message:\n");
    PrintPerEntry("gateway", SampleThreads(stage.broker_pid()), gw0, sent);
    watch.Print("gateway during the streams");
    Result("nats_streams_per_s", figure(r.out, "early, "));
    Result("nats_streams_probe_worst_s", figure(r.out, "probe Publish worst "));
    Result("nats_streams_load_cpu_us_per_message", figure(r.out, "s ("));
    Result("nats_streams_threads_min", watch.threads_min);
    Result("nats_streams_threads_max", watch.threads_max);
    Result("nats_streams_rss_first_mib", watch.rss_first_kib / 1024.0);
    Result("nats_streams_rss_last_mib", watch.rss_last_kib / 1024.0);
    Result("nats_streams_rss_max_mib", watch.rss_max_kib / 1024.0);
  }
  if (const long idle = Opt(opts, "idle", 10000); idle > 0) {
    GatewayWatch watch(stage.broker_pid());
    auto r = testsupport::Run({load, "localhost:" + std::to_string(stage.port()), stage.dir().Join("ca.pem"),
                               "idle", std::to_string(idle), "20"},
                              {}, 300s);
    watch.Stop();
    std::printf("%ld idle publish streams: %s", idle, r.out.c_str());
    if (r.status != 0) Die("kelo_publish_load idle: " + r.err + r.out);
    watch.Print("gateway holding the idle streams");
    Result("nats_idle_threads_max", watch.threads_max);
    Result("nats_idle_rss_first_mib", watch.rss_first_kib / 1024.0);
    Result("nats_idle_rss_max_mib", watch.rss_max_kib / 1024.0);
    Result("nats_idle_probe_worst_s", figure(r.out, "probe Publish worst "));
  }
  return 0;
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s latency|idle|backlog|throughput|nats [--name=value...]\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  const auto opts = kelo::bench::ParseOptions(argc, argv, 2);
  if (auto it = opts.find("broker-cpus"); it != opts.end()) kelo::bench::PinBrokerSide(it->second);
  if (what == "latency") return kelo::bench::Latency(opts);
  if (what == "idle") return kelo::bench::Idle(opts);
  if (what == "backlog") return kelo::bench::Backlog(opts);
  if (what == "throughput") return kelo::bench::Throughput(opts);
  if (what == "nats") return kelo::bench::Nats(opts);
  std::fprintf(stderr, "unknown measure %s\n", what.c_str());
  return 2;
}
