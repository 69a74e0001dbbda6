// relay_load: acts as N hosts of a relay and prints, per N, what holding them costs
// the relay (threads, descriptors, resident memory, idle CPU, from /proc of its
// pid) and how fast it stays (operator dial -> the host's "dial" event; a new
// host's claim + session start).
//
// Each host does what the real one does on its first start: the operator registers
// its invitation, then on one keep-alive TLS connection the host claims, starts a
// session and keeps that connection as its event stream, reading pings. A dial is
// an operator's tunnel upgrade, timed from its request leaving until the host's
// stream has the "dial" event; the host dials back and both tunnel ends close.
//
// The hosts are split over worker processes (a process may hold 20,000 descriptors
// here), each one thread of Boost.Asio; this process steers them through pipes and
// does the measuring. The relay is started and ended by the caller (bench/relay-load/run).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/relay-load/bench_support.h"
#include "bench/relay-load/relay_client.h"
#include "internal/base/rfc3339.h"
#include "internal/proto/invitation.h"

using namespace vq;
using namespace vq::relaybench;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kStepLimit = 20s;  // one request, connect or handshake

struct Options {
  std::string url, pin, token;
  int pid = 0;
  // Further processes measured beside it (a fleet's nodes behind the proxy at pid).
  std::vector<int> also;
  std::vector<int> steps = {100, 1000, 5000, 10000};
  int per_worker = 2500;
  int idle_seconds = 30;
  int dials = 20;
  int probes = 20;
  int parallel = 16;  // bring-ups in flight per worker while ramping
  int ramp_seconds = 900;
  bool one_address = false;  // every host from 127.0.0.1
  // Where the relay keeps its state: the disk's own sync time is sampled there
  // beside each new host's claim + start, whose acknowledgements wait for it.
  std::string fsync_dir;
};

// --- worker process -------------------------------------------------------------

class Worker {
 public:
  // `first_address`: the number of this worker's first host among all, which picks
  // its loopback address; -1: every host from 127.0.0.1.
  Worker(asio::io_context& io, std::shared_ptr<TlsClient> tls, std::string token,
         std::string prefix, int first_address, int in_fd, int out_fd)
      : io_(io),
        tls_(std::move(tls)),
        token_(std::move(token)),
        prefix_(std::move(prefix)),
        first_address_(first_address),
        in_(io, in_fd),
        out_fd_(out_fd) {}

  asio::awaitable<void> Commands();

 private:
  struct Host {
    std::string peer_id, claim_token, host_token, session_id;
    std::string address;  // the host's own local address, "" for the default
    std::unique_ptr<TlsStream> stream;
    bool open = false;
    std::uint64_t pings = 0;
    // The operator's dial in flight: when its request left, and the latency once
    // the "dial" event came.
    std::optional<Clock::time_point> dial_sent;
    std::optional<Clock::duration> dial_latency;
  };
  struct Ramp {
    int left = 0;
    int ok = 0;
    int failed = 0;
    std::string first_error;
    std::vector<long> claim_start_us;
    Clock::time_point deadline;
  };

  void Reply(const std::string& line);
  asio::awaitable<void> RampSlot(std::shared_ptr<Ramp> ramp, int* slots_left);
  // Registers a new host's invitation over `op` (connected when null) and brings
  // the host up; in microseconds, its TLS connect in `*connect_us` and its claim +
  // start requests in `*us`.
  asio::awaitable<Status> BringUp(std::unique_ptr<TlsStream>& op, std::string& op_buf,
                                  long* connect_us, long* us);
  asio::awaitable<void> Hold(Host* h, EventReader events);
  asio::awaitable<void> DialBack(Host* h, std::string tunnel_id);
  asio::awaitable<Result<long>> Dial(Host* h);

  asio::io_context& io_;
  std::shared_ptr<TlsClient> tls_;
  std::string token_, prefix_;
  int first_address_;
  int next_host_ = 0;
  asio::posix::stream_descriptor in_;
  int out_fd_;
  std::vector<std::unique_ptr<Host>> hosts_;
  int open_ = 0;
  int lost_ = 0;
  std::uint64_t pings_ = 0;
};

void Worker::Reply(const std::string& line) {
  std::string l = line + "\n";
  for (std::size_t off = 0; off < l.size();) {
    ssize_t n = ::write(out_fd_, l.data() + off, l.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

asio::awaitable<void> Worker::Commands() {
  std::string buf;
  for (;;) {
    auto [err, n] = co_await asio::async_read_until(in_, asio::dynamic_buffer(buf), '\n', kTuple);
    if (err) break;
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "hold") {
      int count = 0, seconds = 0, parallel = 1;
      in >> count >> seconds >> parallel;
      auto ramp = std::make_shared<Ramp>();
      ramp->left = count;
      ramp->deadline = Clock::now() + std::chrono::seconds(seconds);
      int slots = std::max(1, std::min(parallel, count));
      auto slots_left = std::make_shared<int>(slots);
      asio::steady_timer done(io_);
      for (int i = 0; i < slots && count > 0; ++i) {
        asio::co_spawn(
            io_,
            [this, ramp, slots_left, &done]() -> asio::awaitable<void> {
              co_await RampSlot(ramp, slots_left.get());
              if (*slots_left == 0) done.cancel();
            },
            asio::detached);
      }
      if (count > 0) {
        done.expires_at(Clock::time_point::max());
        co_await done.async_wait(kTuple);
      }
      std::string lat;
      for (long us : ramp->claim_start_us) lat += (lat.empty() ? "" : ",") + std::to_string(us);
      Reply("held " + std::to_string(ramp->ok) + " " + std::to_string(ramp->failed) + " " +
            (lat.empty() ? "-" : lat) + " " + OneLine(ramp->first_error));
    } else if (cmd == "probe") {
      std::unique_ptr<TlsStream> op;
      std::string op_buf;
      long connect_us = 0, us = 0;
      auto st = co_await BringUp(op, op_buf, &connect_us, &us);
      Reply(st ? "probe " + std::to_string(connect_us) + " " + std::to_string(us)
               : "probe fail " + OneLine(st.error().message()));
    } else if (cmd == "dial") {
      std::size_t i = 0;
      in >> i;
      if (i >= hosts_.size() || !hosts_[i]->open) {
        Reply("dial fail no such held host");
        continue;
      }
      auto r = co_await Dial(hosts_[i].get());
      Reply(r ? "dial " + std::to_string(*r) : "dial fail " + OneLine(r.error().message()));
    } else if (cmd == "stats") {
      Reply("stats " + std::to_string(open_) + " " + std::to_string(lost_) + " " +
            std::to_string(pings_) + " " + std::to_string(hosts_.size()));
    } else if (cmd == "quit") {
      break;
    }
  }
  // Ending the process closes every connection; nothing to drain.
  ::_exit(0);
}

asio::awaitable<void> Worker::RampSlot(std::shared_ptr<Ramp> ramp, int* slots_left) {
  std::unique_ptr<TlsStream> op;
  std::string op_buf;
  while (ramp->left > 0 && Clock::now() < ramp->deadline) {
    --ramp->left;
    long connect_us = 0, us = 0;
    auto st = co_await BringUp(op, op_buf, &connect_us, &us);
    if (st) {
      ++ramp->ok;
      ramp->claim_start_us.push_back(us);
    } else {
      // A relay that refuses one host will refuse the next: the ramp stops here
      // rather than wait out every connection's time limit.
      ++ramp->failed;
      if (ramp->first_error.empty()) ramp->first_error = st.error().message();
      op.reset();
      ramp->failed += ramp->left;
      ramp->left = 0;
    }
  }
  // What the deadline left undone counts as failed.
  ramp->failed += ramp->left;
  ramp->left = 0;
  --*slots_left;
}

asio::awaitable<Status> Worker::BringUp(std::unique_ptr<TlsStream>& op, std::string& op_buf,
                                        long* connect_us, long* us) {
  auto h = std::make_unique<Host>();
  auto id = proto::RandomID(12);
  auto claim = proto::RandomToken(32);
  auto host_token = proto::RandomToken(32);
  auto session = proto::RandomID(16);
  auto ticket = proto::RandomToken(300);  // about what a sealed ticket takes
  if (!id || !claim || !host_token || !session || !ticket) {
    co_return Error("the random source failed");
  }
  h->peer_id = prefix_ + "-" + *id;
  if (first_address_ >= 0) {
    // Every host from an address of its own, as on the internet, so that the
    // relay's limits per address see one host each: 127.A.B.C, B and C in 1..250.
    int n = first_address_ + next_host_++;
    h->address = "127." + std::to_string(1 + n / 62500) + "." + std::to_string(n / 250 % 250 + 1) +
                 "." + std::to_string(n % 250 + 1);
  }
  h->claim_token = *claim;
  h->host_token = *host_token;
  h->session_id = *session;

  // The operator's part, not timed.
  if (op == nullptr) {
    auto c = co_await tls_->Connect(io_.get_executor(), kStepLimit);
    if (!c) co_return Error::Wrap("operator connection: %w", c.error());
    op = std::move(*c);
    op_buf.clear();
  }
  std::string expires = rfc3339::FormatUTC(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() + 24h));
  json inv = {{"peer_id", h->peer_id}, {"claim_token", h->claim_token}, {"expires_at", expires}};
  auto r = co_await Exchange(*op, Post("/v1/operator/invitations", token_, inv.dump()), op_buf,
                             kStepLimit);
  if (!r) co_return Error::Wrap("registering an invitation: %w", r.error());
  if (r->status != 200) {
    co_return Error("registering an invitation: " + std::to_string(r->status) + " " + r->body);
  }
  if (auto c = r->headers.find("connection");
      c != r->headers.end() && c->second.find("close") != std::string::npos) {
    op.reset();
  }

  auto t0 = Clock::now();
  auto c = co_await tls_->Connect(io_.get_executor(), kStepLimit, h->address);
  if (!c) co_return Error::Wrap("host connection: %w", c.error());
  std::unique_ptr<TlsStream> s = std::move(*c);
  auto t1 = Clock::now();
  *connect_us = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
  std::string buf;
  json cl = {
      {"peer_id", h->peer_id}, {"claim_token", h->claim_token}, {"host_token", h->host_token}};
  r = co_await Exchange(*s, Post("/v1/host/claim", "", cl.dump()), buf, kStepLimit);
  if (!r) co_return Error::Wrap("claim: %w", r.error());
  if (r->status != 200) co_return Error("claim: " + std::to_string(r->status) + " " + r->body);
  json st = {{"peer_id", h->peer_id},
             {"session_id", h->session_id},
             {"session_seq", 1},
             {"ticket_cipher", *ticket},
             {"duration_seconds", 7200}};
  r = co_await Exchange(*s, Post("/v1/host/sessions/start", h->host_token, st.dump()), buf,
                        kStepLimit);
  if (!r) co_return Error::Wrap("session start: %w", r.error());
  if (r->status != 200) {
    co_return Error("session start: " + std::to_string(r->status) + " " + r->body);
  }
  *us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t1).count();

  r = co_await Exchange(
      *s,
      Get("/v1/host/events?peer_id=" + h->peer_id + "&session_id=" + h->session_id, h->host_token),
      buf, kStepLimit);
  if (!r) co_return Error::Wrap("event stream: %w", r.error());
  if (r->status != 200) co_return Error("event stream: " + std::to_string(r->status));
  // The host is held once its stream said "ready".
  EventReader events;
  if (!events.Feed(buf)) co_return Error("event stream: a malformed body");
  for (bool ready = false; !ready;) {
    EventReader::Event ev;
    while (!ready && events.Next(&ev)) ready = ev.name == "ready";
    if (ready) break;
    if (events.Ended()) co_return Error("event stream: ended before \"ready\"");
    std::array<char, 2048> tmp;
    auto [err, n] = co_await ReadSome(*s, asio::buffer(tmp), kStepLimit);
    if (err) co_return Error("event stream: " + err.message());
    if (!events.Feed(std::string_view(tmp.data(), n))) {
      co_return Error("event stream: a malformed body");
    }
  }
  h->stream = std::move(s);
  h->open = true;
  ++open_;
  Host* held = h.get();
  hosts_.push_back(std::move(h));
  asio::co_spawn(io_, Hold(held, std::move(events)), asio::detached);
  co_return Ok();
}

asio::awaitable<void> Worker::Hold(Host* h, EventReader events) {
  bool ok = true;
  std::array<char, 2048> tmp;
  while (ok) {
    EventReader::Event ev;
    while (events.Next(&ev)) {
      if (ev.name == "ping") {
        ++h->pings;
        ++pings_;
      } else if (ev.name == "dial") {
        if (h->dial_sent) h->dial_latency = Clock::now() - *h->dial_sent;
        json d = json::parse(ev.data, nullptr, false);
        if (d.is_object() && d.contains("tunnel_id") && d["tunnel_id"].is_string()) {
          asio::co_spawn(io_, DialBack(h, d["tunnel_id"].get<std::string>()), asio::detached);
        }
      } else if (ev.name == "end") {
        ok = false;
      }
    }
    if (!ok || events.Ended()) break;
    auto [err, n] = co_await h->stream->async_read_some(asio::buffer(tmp), kTuple);
    if (err) break;
    ok = events.Feed(std::string_view(tmp.data(), n));
  }
  h->open = false;
  --open_;
  ++lost_;
  boost::system::error_code ignored;
  h->stream->lowest_layer().close(ignored);
}

asio::awaitable<void> Worker::DialBack(Host* h, std::string tunnel_id) {
  auto c = co_await tls_->Connect(io_.get_executor(), kStepLimit, h->address);
  if (!c) co_return;
  std::string buf;
  [[maybe_unused]] auto r =
      co_await Exchange(**c,
                        Upgrade("/v1/tunnel/host?peer_id=" + h->peer_id +
                                    "&session_id=" + h->session_id + "&tunnel_id=" + tunnel_id,
                                h->host_token),
                        buf, kStepLimit);
  // The tunnel carries nothing: closing it ends the operator's side too.
  boost::system::error_code ignored;
  (*c)->lowest_layer().close(ignored);
}

asio::awaitable<Result<long>> Worker::Dial(Host* h) {
  auto c = co_await tls_->Connect(io_.get_executor(), kStepLimit);
  if (!c) co_return Error::Wrap("operator connection: %w", c.error());
  h->dial_latency.reset();
  std::string buf;
  h->dial_sent = Clock::now();
  auto r = co_await Exchange(**c, Upgrade("/v1/tunnel/operator?peer_id=" + h->peer_id, token_), buf,
                             kStepLimit);
  h->dial_sent.reset();
  boost::system::error_code ignored;
  (*c)->lowest_layer().close(ignored);
  if (!r) co_return Error::Wrap("operator tunnel: %w", r.error());
  if (r->status != 101) {
    co_return Error("operator tunnel: " + std::to_string(r->status) + " " + r->body);
  }
  // The host dialled back only after its stream had the event.
  if (!h->dial_latency) co_return Error("the tunnel came up without a dial event");
  co_return std::chrono::duration_cast<std::chrono::microseconds>(*h->dial_latency).count();
}

// --- measuring process ----------------------------------------------------------

struct WorkerProc {
  pid_t pid = -1;
  int to = -1;
  FILE* from = nullptr;
  int held = 0;
};

Result<std::string> Ask(WorkerProc& w, const std::string& cmd) {
  std::string l = cmd + "\n";
  if (::write(w.to, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
    return Error("a worker is gone");
  }
  std::string line;
  for (int ch; (ch = std::fgetc(w.from)) != EOF && ch != '\n';) line += static_cast<char>(ch);
  if (line.empty()) return Error("a worker is gone");
  return line;
}

struct ProcFigures {
  long threads = 0;
  long rss_kib = 0;
  long fds = 0;
};

ProcFigures ReadProc(int pid) {
  ProcFigures f;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::atol(line.c_str() + 6);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++f.fds;
    }
    ::closedir(d);
  }
  return f;
}

bool Alive(int pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// One small write made durable (write + fsync) in `dir`, in microseconds; -1 when
// it failed.
long FsyncMicros(const std::string& dir) {
  std::string path = dir + "/.relay_load_fsync";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  char page[4096];
  std::memset(page, 'f', sizeof page);
  auto t0 = Clock::now();
  bool ok =
      ::pwrite(fd, page, sizeof page, 0) == static_cast<ssize_t>(sizeof page) && ::fsync(fd) == 0;
  auto t1 = Clock::now();
  ::close(fd);
  ::unlink(path.c_str());
  return ok ? std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count() : -1;
}

// Nearest-rank percentile in milliseconds of microsecond samples.
double Pct(std::vector<long> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return static_cast<double>(v[std::clamp<std::size_t>(rank, 1, v.size()) - 1]) / 1000.0;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// A process measured beside the relay: its figures and idle CPU at one step.
struct AlsoFigures {
  int pid = 0;
  ProcFigures proc;
  double idle_cpu_pct = 0;
};

std::string Comm(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

struct Row {
  int target = 0;
  int held = 0;
  ProcFigures proc;
  std::vector<AlsoFigures> also;
  double idle_cpu_pct = 0;
  double pings_per_s = 0;
  std::vector<long> dial_us, probe_us, connect_us, ramp_us, fsync_us;
  int dial_failed = 0, probe_failed = 0, lost = 0;
  std::string note;
};

std::string Fmt(const char* f, double v) {
  if (std::isnan(v)) return "-";
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

void PrintTable(const std::vector<Row>& rows, long rss0_kib, const std::vector<ProcFigures>& also0,
                const Options& o, int nworkers) {
  std::printf("\nrelay pid %d, %d worker process(es) of at most %d hosts, idle window %d s\n",
              o.pid, nworkers, o.per_worker, o.idle_seconds);
  std::printf("%-7s %-6s %7s %7s %8s %9s %9s %7s %7s %-23s %-14s %-14s %-14s %-14s\n", "hosts",
              "held", "threads", "fds", "RSS MiB", "KiB/host", "+KiB/host", "idle %", "pings/s",
              "dial->event p50/p99/max", "claim+start", "TLS connect", "(ramp)", "disk fsync");
  for (const Row& r : rows) {
    double per = r.held > 0 ? static_cast<double>(r.proc.rss_kib) / r.held : NAN;
    double marginal = r.held > 0 ? static_cast<double>(r.proc.rss_kib - rss0_kib) / r.held : NAN;
    std::string dial = Fmt("%.2f", Pct(r.dial_us, 50)) + "/" + Fmt("%.2f", Pct(r.dial_us, 99)) +
                       "/" + Fmt("%.2f", Pct(r.dial_us, 100)) + " ms";
    std::string probe =
        Fmt("%.2f", Pct(r.probe_us, 50)) + "/" + Fmt("%.2f", Pct(r.probe_us, 99)) + " ms";
    std::string connect =
        Fmt("%.2f", Pct(r.connect_us, 50)) + "/" + Fmt("%.2f", Pct(r.connect_us, 99)) + " ms";
    std::string ramp =
        Fmt("%.1f", Pct(r.ramp_us, 50)) + "/" + Fmt("%.1f", Pct(r.ramp_us, 99)) + " ms";
    std::string fsync =
        Fmt("%.2f", Pct(r.fsync_us, 50)) + "/" + Fmt("%.2f", Pct(r.fsync_us, 99)) + " ms";
    std::printf("%-7d %-6d %7ld %7ld %8.1f %9.1f %9.1f %7.2f %7.0f %-23s %-14s %-14s %-14s %-14s\n",
                r.target, r.held, r.proc.threads, r.proc.fds, r.proc.rss_kib / 1024.0, per,
                marginal, r.idle_cpu_pct, r.pings_per_s, dial.c_str(), probe.c_str(),
                connect.c_str(), ramp.c_str(), fsync.c_str());
  }
  for (const Row& r : rows) {
    if (!r.note.empty()) std::printf("at %d hosts: %s\n", r.target, r.note.c_str());
  }
  if (!o.also.empty()) {
    // A held host costs each process a known number of descriptors (a node behind
    // the proxy one, the proxy two), so the descriptors gained say how many hosts a
    // process holds, and its memory gained per descriptor what each costs it.
    std::printf("\n%-7s %-8s %-10s %7s %7s %8s %8s %9s %7s\n", "hosts", "pid", "process", "threads",
                "fds", "+fds", "RSS MiB", "+KiB/fd", "idle %");
    for (const Row& r : rows) {
      for (std::size_t i = 0; i < r.also.size(); ++i) {
        const AlsoFigures& a = r.also[i];
        long dfds = a.proc.fds - also0[i].fds;
        double per = dfds > 0 ? static_cast<double>(a.proc.rss_kib - also0[i].rss_kib) /
                                    static_cast<double>(dfds)
                              : NAN;
        std::printf("%-7d %-8d %-10s %7ld %7ld %8ld %8.1f %9s %7.2f\n", r.target, a.pid,
                    Comm(a.pid).c_str(), a.proc.threads, a.proc.fds, dfds, a.proc.rss_kib / 1024.0,
                    Fmt("%.1f", per).c_str(), a.idle_cpu_pct);
      }
    }
  }
  std::printf(
      "KiB/host: resident memory / held hosts; +KiB/host: (resident - resident before any host) /"
      " held hosts.\nidle %%: CPU of one core over the window with every stream held; dial: an "
      "operator's tunnel\nrequest leaving -> the host's \"dial\" event (%d dials); claim+start: a "
      "new host's claim and session\nstart requests on its new connection with the others held "
      "(%d hosts), TLS connect: that\nconnection's TCP connect and handshake; (ramp): claim+start "
      "while ramping, %d bring-ups in\nflight per worker; disk fsync: a 4 KiB write and fsync in "
      "the relay's state folder after\neach of those hosts. Of fewer than 100 samples, p99 is "
      "their maximum.\n",
      o.dials, o.probes, o.parallel);
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: relay_load --relay-json FILE --token-file FILE --pid PID [--also-pid PID]...\n"
      "                  [--steps 100,1000,5000,10000] [--per-worker 2500]\n"
      "                  [--idle-seconds 30] [--dials 20] [--probes 20]\n"
      "                  [--parallel 16] [--ramp-seconds 900] [--one-address]\n"
      "                  [--fsync-dir DIR]\n"
      "Each host connects from a loopback address of its own (127.1.1.1 on) unless\n"
      "--one-address puts them all on 127.0.0.1.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string relay_json, token_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--one-address") {
      o.one_address = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--relay-json") {
      relay_json = v;
    } else if (a == "--token-file") {
      token_file = v;
    } else if (a == "--pid") {
      o.pid = std::atoi(v.c_str());
    } else if (a == "--also-pid") {
      o.also.push_back(std::atoi(v.c_str()));
    } else if (a == "--steps") {
      o.steps.clear();
      for (auto& s : Split(v, ',')) o.steps.push_back(std::atoi(s.c_str()));
    } else if (a == "--per-worker") {
      o.per_worker = std::atoi(v.c_str());
    } else if (a == "--idle-seconds") {
      o.idle_seconds = std::atoi(v.c_str());
    } else if (a == "--dials") {
      o.dials = std::atoi(v.c_str());
    } else if (a == "--probes") {
      o.probes = std::atoi(v.c_str());
    } else if (a == "--parallel") {
      o.parallel = std::atoi(v.c_str());
    } else if (a == "--ramp-seconds") {
      o.ramp_seconds = std::atoi(v.c_str());
    } else if (a == "--fsync-dir") {
      o.fsync_dir = v;
    } else {
      return Usage();
    }
  }
  if (relay_json.empty() || token_file.empty() || o.pid <= 0 || o.steps.empty() ||
      o.per_worker <= 0) {
    return Usage();
  }
  std::sort(o.steps.begin(), o.steps.end());
  auto relay = ReadRelayInfo(relay_json, token_file);
  if (!relay) {
    std::fprintf(stderr, "relay_load: %s\n", relay.error().message().c_str());
    return 1;
  }
  o.url = relay->url;
  o.pin = relay->pin;
  o.token = relay->token;
  auto hp = SplitURL(o.url);
  if (!hp) {
    std::fprintf(stderr, "relay_load: %s\n", hp.error().message().c_str());
    return 1;
  }
  auto run_id = proto::RandomID(6);
  if (!run_id) return 1;

  // The workers are forked before this process has any thread.
  signal(SIGPIPE, SIG_IGN);
  int most = o.steps.back() + o.probes * static_cast<int>(o.steps.size());
  int nworkers = (most + o.per_worker - 1) / o.per_worker;
  std::vector<WorkerProc> workers(static_cast<std::size_t>(nworkers));
  for (int w = 0; w < nworkers; ++w) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return 1;
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      for (int v = 0; v < w; ++v) {
        ::close(workers[static_cast<std::size_t>(v)].to);
        std::fclose(workers[static_cast<std::size_t>(v)].from);
      }
      ::close(down[1]);
      ::close(up[0]);
      asio::io_context io(1);
      auto tls = TlsClient::Make(hp->first, hp->second, o.pin);
      if (!tls) ::_exit(1);
      // Room for a worker's share and its probes.
      Worker worker(io, *tls, o.token, "lb" + *run_id + "w" + std::to_string(w),
                    o.one_address ? -1 : w * (o.per_worker + o.probes * 8), down[0], up[1]);
      asio::co_spawn(io, worker.Commands(), asio::detached);
      io.run();
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    workers[static_cast<std::size_t>(w)] = {pid, down[1], fdopen(up[0], "r"), 0};
  }
  auto stop_workers = [&] {
    for (auto& w : workers) {
      [[maybe_unused]] auto r = ::write(w.to, "quit\n", 5);
      ::close(w.to);
    }
    for (auto& w : workers) {
      int status = 0;
      ::waitpid(w.pid, &status, 0);
      std::fclose(w.from);
    }
  };

  long rss0 = ReadProc(o.pid).rss_kib;
  std::vector<ProcFigures> also0;
  for (int pid : o.also) also0.push_back(ReadProc(pid));
  std::vector<Row> rows;
  std::mt19937 rng(1);
  auto total_held = [&] {
    int n = 0;
    for (auto& w : workers) n += w.held;
    return n;
  };
  auto stats = [&](int* open, int* lost, std::uint64_t* pings) {
    *open = 0;
    *lost = 0;
    *pings = 0;
    for (auto& w : workers) {
      auto r = Ask(w, "stats");
      if (!r) continue;
      std::istringstream in(*r);
      std::string tag;
      int op = 0, lo = 0;
      std::uint64_t pi = 0;
      in >> tag >> op >> lo >> pi;
      *open += op;
      *lost += lo;
      *pings += pi;
    }
  };
  long clk = ::sysconf(_SC_CLK_TCK);
  for (int target : o.steps) {
    Row row;
    row.target = target;
    auto t_ramp = Clock::now();
    // Every worker tops up to its share at once; their answers come when done.
    std::vector<int> want(workers.size(), 0);
    for (std::size_t w = 0; w < workers.size(); ++w) {
      int share = target / nworkers + (static_cast<int>(w) < target % nworkers ? 1 : 0);
      want[w] = std::max(0, share - workers[w].held);
      std::string cmd = "hold " + std::to_string(want[w]) + " " + std::to_string(o.ramp_seconds) +
                        " " + std::to_string(o.parallel) + "\n";
      [[maybe_unused]] auto n = ::write(workers[w].to, cmd.data(), cmd.size());
    }
    int failed = 0;
    std::string first_error;
    for (auto& w : workers) {
      std::string line;
      for (int ch; (ch = std::fgetc(w.from)) != EOF && ch != '\n';) line += static_cast<char>(ch);
      std::istringstream in(line);
      std::string tag, lat;
      int ok = 0, fail = 0;
      in >> tag >> ok >> fail >> lat;
      std::string err;
      std::getline(in, err);
      w.held += ok;
      failed += fail;
      if (lat != "-") {
        for (auto& s : Split(lat, ',')) row.ramp_us.push_back(std::atol(s.c_str()));
      }
      if (!err.empty() && err != " " && first_error.empty()) first_error = err.substr(1);
    }
    double ramp_s = std::chrono::duration<double>(Clock::now() - t_ramp).count();
    std::fprintf(stderr, "relay_load: %d hosts held (%d failed) after %.0f s of ramp\n",
                 total_held(), failed, ramp_s);
    if (!Alive(o.pid)) {
      row.note = "the relay is gone";
      rows.push_back(row);
      break;
    }
    if (failed > 0) {
      row.note =
          "stopped: " + std::to_string(failed) + " bring-ups failed, the first: " + first_error;
    }
    // Let the ramp's last connections settle before measuring at rest.
    std::this_thread::sleep_for(2s);
    int open = 0, lost = 0;
    std::uint64_t pings0 = 0, pings1 = 0;
    stats(&open, &lost, &pings0);
    long c0 = CpuTicks(o.pid);
    std::vector<long> also_c0;
    for (int pid : o.also) also_c0.push_back(CpuTicks(pid));
    auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
    long c1 = CpuTicks(o.pid);
    double window = std::chrono::duration<double>(Clock::now() - w0).count();
    for (std::size_t i = 0; i < o.also.size(); ++i) {
      AlsoFigures a;
      a.pid = o.also[i];
      a.idle_cpu_pct = 100.0 * static_cast<double>(CpuTicks(a.pid) - also_c0[i]) /
                       static_cast<double>(clk) / window;
      a.proc = ReadProc(a.pid);
      row.also.push_back(a);
    }
    stats(&open, &lost, &pings1);
    row.proc = ReadProc(o.pid);
    row.held = open;
    row.idle_cpu_pct = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(clk) / window;
    row.pings_per_s = static_cast<double>(pings1 - pings0) / window;

    for (int d = 0; d < o.dials && open > 0; ++d) {
      auto& w = workers[static_cast<std::size_t>(d) % workers.size()];
      if (w.held == 0) continue;
      int i = std::uniform_int_distribution<int>(0, w.held - 1)(rng);
      auto r = Ask(w, "dial " + std::to_string(i));
      long us = 0;
      if (r && std::sscanf(r->c_str(), "dial %ld", &us) == 1) {
        row.dial_us.push_back(us);
      } else {
        // One failure tells; more would each wait out the time limits.
        ++row.dial_failed;
        row.note += (row.note.empty() ? "" : "; ") + std::string("a dial failed: ") +
                    (r ? *r : r.error().message());
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    for (int p = 0; p < o.probes; ++p) {
      auto& w = workers[static_cast<std::size_t>(p) % workers.size()];
      auto r = Ask(w, "probe");
      long connect_us = 0, us = 0;
      if (r && std::sscanf(r->c_str(), "probe %ld %ld", &connect_us, &us) == 2) {
        row.connect_us.push_back(connect_us);
        row.probe_us.push_back(us);
        ++w.held;
      } else {
        ++row.probe_failed;
        row.note += (row.note.empty() ? "" : "; ") + std::string("a probe failed: ") +
                    (r ? *r : r.error().message());
        break;
      }
      if (!o.fsync_dir.empty()) {
        long f = FsyncMicros(o.fsync_dir);
        if (f >= 0) row.fsync_us.push_back(f);
      }
      std::this_thread::sleep_for(50ms);
    }
    stats(&open, &lost, &pings1);
    row.lost = lost;
    if (lost > 0) {
      row.note += (row.note.empty() ? "" : "; ") + std::to_string(lost) +
                  " held stream(s) ended by the relay so far";
    }
    std::fprintf(stderr,
                 "relay_load: %d held: %ld threads, %ld fds, %.1f MiB, idle %.2f %%, dial p50 "
                 "%.2f ms, claim+start p50 %.2f ms\n",
                 row.held, row.proc.threads, row.proc.fds, row.proc.rss_kib / 1024.0,
                 row.idle_cpu_pct, Pct(row.dial_us, 50), Pct(row.probe_us, 50));
    rows.push_back(row);
    if (failed > 0 || !Alive(o.pid)) break;
  }
  PrintTable(rows, rss0, also0, o, nworkers);
  stop_workers();
  return 0;
}
