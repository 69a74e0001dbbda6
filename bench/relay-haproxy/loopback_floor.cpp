// loopback_floor: what this machine's kernel alone takes to relay bytes over
// loopback, and what the cipher alone takes, for the same bytes that
// bench/relay-haproxy/run moves through the relay; the floor under its CPU per GiB.
//
// A source thread writes SIZE bytes to a loopback TCP connection, a relay thread
// moves them to a second one and a sink thread reads them there; only the relay
// thread's CPU (user + system, getrusage of that thread) is counted, which holds
// the kernel's delivery of what it sends into the receiving socket as it does for
// the relay. The relay thread moves the bytes with
//   read/write: read(2) into one buffer, write(2) all of it (plain TCP, no TLS);
//   splice: splice(2) socket -> pipe -> socket, the bytes never in user space;
// and, without sockets,
//   aes-256-gcm: decrypting SIZE bytes of 16 KiB records and encrypting them again
//   (what the relay does to each byte between its two TLS legs, nothing else).
// Each is run ROUNDS times, the modes alternating; prints the median and range of
// MB/s and of the relay thread's CPU seconds per GiB (user and system apart).
//
//   loopback_floor [--size-mib 1024] [--rounds 5] [--buffer-kib 128]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

struct Cpu {
  double user = 0, sys = 0;
};

Cpu threadCpu() {
  rusage ru{};
  if (::getrusage(RUSAGE_THREAD, &ru) != 0) die("getrusage");
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {secs(ru.ru_utime), secs(ru.ru_stime)};
}

// A connected loopback pair: {the connecting end, the accepted end}.
std::pair<int, int> loopbackPair() {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("listen");
  }
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) die("accept");
  ::close(ls);
  int one = 1;
  for (int fd : {c, s}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Moves everything `in` sends to `out` until `in` closes.
void relayReadWrite(int in, int out, std::size_t buffer) {
  std::vector<char> buf(buffer);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read");
    if (n == 0) return;
    writeAll(out, buf.data(), static_cast<std::size_t>(n));
  }
}

void relaySplice(int in, int out, std::size_t buffer) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
  // A pipe as large as the read buffer, as far as the system allows.
  (void)::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(buffer));
  for (;;) {
    ssize_t n = ::splice(in, nullptr, p[1], nullptr, buffer, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("splice in");
    if (n == 0) break;
    while (n > 0) {
      ssize_t m = ::splice(p[0], nullptr, out, nullptr, static_cast<std::size_t>(n),
                           SPLICE_F_MOVE | SPLICE_F_MORE);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) die("splice out");
      n -= m;
    }
  }
  ::close(p[0]);
  ::close(p[1]);
}

struct Figures {
  double mbs, user_per_gib, sys_per_gib;
};

// One transfer of `size` bytes through `relay`; the sink checks that every byte came.
Figures overLoopback(const std::function<void(int, int)>& relay, std::size_t size) {
  auto [src_out, relay_in] = loopbackPair();
  auto [relay_out, sink_in] = loopbackPair();
  Cpu cpu0{}, cpu1{};
  std::thread relayer([&, in = relay_in, out = relay_out] {
    cpu0 = threadCpu();
    relay(in, out);
    cpu1 = threadCpu();
    ::shutdown(out, SHUT_WR);
  });
  std::size_t got = 0;
  std::thread sink([&, in = sink_in] {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> block(256 * 1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < size;) {
    std::size_t n = std::min(block.size(), size - sent);
    writeAll(src_out, block.data(), n);
    sent += n;
  }
  ::shutdown(src_out, SHUT_WR);
  relayer.join();
  sink.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : {src_out, relay_in, relay_out, sink_in}) ::close(fd);
  if (got != size) {
    std::fprintf(stderr, "loopback_floor: %zu of %zu bytes arrived\n", got, size);
    std::exit(1);
  }
  double gib = static_cast<double>(size) / (1u << 30);
  return {static_cast<double>(size) / 1e6 / secs, (cpu1.user - cpu0.user) / gib,
          (cpu1.sys - cpu0.sys) / gib};
}

// Decrypts and encrypts again `size` bytes in TLS-sized records, as the relay does
// between its legs, the tag checked. One record and one nonce over and over: what
// is measured is the cipher's work, which does not depend on the nonce; nothing
// here protects anything.
Figures cipherOnly(std::size_t size) {
  constexpr std::size_t kRecord = 16 * 1024;
  unsigned char key_a[32], key_b[32], iv[12] = {};
  for (int i = 0; i < 32; ++i) {
    key_a[i] = static_cast<unsigned char>(i);
    key_b[i] = static_cast<unsigned char>(255 - i);
  }
  std::vector<unsigned char> plain(kRecord, 0x5a), sealed(kRecord), opened(kRecord), out(kRecord);
  unsigned char tag[16];
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* re = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* gcm = EVP_aes_256_gcm();
  // The keys are set once, as a TLS connection does; each record sets its nonce.
  if (EVP_EncryptInit_ex(enc, gcm, nullptr, key_a, nullptr) != 1 ||
      EVP_DecryptInit_ex(dec, gcm, nullptr, key_a, nullptr) != 1 ||
      EVP_EncryptInit_ex(re, gcm, nullptr, key_b, nullptr) != 1) {
    die("cipher keys");
  }
  auto seal = [&](EVP_CIPHER_CTX* c, const unsigned char* in, unsigned char* to) {
    int len = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(c, to, &len, in, static_cast<int>(kRecord)) != 1 ||
        EVP_EncryptFinal_ex(c, to + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
      die("encrypt");
    }
  };
  // The records arriving on one leg, made before the clock starts.
  seal(enc, plain.data(), sealed.data());
  unsigned char sealed_tag[16];
  std::memcpy(sealed_tag, tag, 16);
  Cpu cpu0 = threadCpu();
  auto t0 = Clock::now();
  for (std::size_t done = 0; done < size; done += kRecord) {
    int len = 0;
    if (EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(kRecord)) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, sealed_tag) != 1 ||
        EVP_DecryptFinal_ex(dec, opened.data() + len, &len) != 1) {
      die("decrypt");
    }
    seal(re, opened.data(), out.data());
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Cpu cpu1 = threadCpu();
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_CTX_free(re);
  if (opened != plain) {
    std::fprintf(stderr, "loopback_floor: a record opened changed\n");
    std::exit(1);
  }
  double gib = static_cast<double>(size) / (1u << 30);
  return {static_cast<double>(size) / 1e6 / secs, (cpu1.user - cpu0.user) / gib,
          (cpu1.sys - cpu0.sys) / gib};
}

std::string spread(std::vector<double> v, const char* fmt) {
  std::sort(v.begin(), v.end());
  double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  char one[32], lo[32], hi[32], out[128];
  std::snprintf(one, sizeof one, fmt, med);
  std::snprintf(lo, sizeof lo, fmt, v.front());
  std::snprintf(hi, sizeof hi, fmt, v.back());
  std::snprintf(out, sizeof out, "%s (%s-%s)", one, lo, hi);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mib = 1024, buffer_kib = 128;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = std::atol(argv[i + 1]);
    if (v <= 0) {
      std::fprintf(stderr, "loopback_floor: %s wants a positive number\n", a.c_str());
      return 2;
    }
    if (a == "--size-mib") {
      size_mib = static_cast<std::size_t>(v);
    } else if (a == "--rounds") {
      rounds = static_cast<int>(v);
    } else if (a == "--buffer-kib") {
      buffer_kib = static_cast<std::size_t>(v);
    } else {
      std::fprintf(stderr, "usage: loopback_floor [--size-mib N] [--rounds N] [--buffer-kib N]\n");
      return 2;
    }
  }
  const std::size_t size = size_mib << 20, buffer = buffer_kib << 10;
  struct Mode {
    const char* name;
    std::function<Figures()> run;
    std::vector<double> mbs = {}, user = {}, sys = {};
  } modes[] = {
      {"read/write",
       [&] {
         return overLoopback([&](int in, int out) { relayReadWrite(in, out, buffer); }, size);
       }},
      {"splice",
       [&] { return overLoopback([&](int in, int out) { relaySplice(in, out, buffer); }, size); }},
      {"aes-256-gcm", [&] { return cipherOnly(size); }},
  };
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      Mode& m = modes[(k + r) % 3];
      Figures f = m.run();
      m.mbs.push_back(f.mbs);
      m.user.push_back(f.user_per_gib);
      m.sys.push_back(f.sys_per_gib);
    }
  }
  std::printf("%zu MiB per transfer, %zu KiB buffers, median (range) of %d rounds\n", size_mib,
              buffer_kib, rounds);
  std::printf("%-12s %-22s %-22s %-22s %s\n", "", "MB/s", "cpu s/GiB", "user s/GiB",
              "system s/GiB");
  for (Mode& m : modes) {
    std::vector<double> total;
    for (std::size_t i = 0; i < m.user.size(); ++i) total.push_back(m.user[i] + m.sys[i]);
    std::printf("%-12s %-22s %-22s %-22s %s\n", m.name, spread(m.mbs, "%.0f").c_str(),
                spread(total, "%.3f").c_str(), spread(m.user, "%.3f").c_str(),
                spread(m.sys, "%.3f").c_str());
  }
  std::printf(
      "(read/write and splice: a plain TCP relay thread between two loopback connections, its\n"
      " CPU only; aes-256-gcm: decrypting and encrypting again, in 16 KiB records, the same\n"
      " bytes, as a relay between two TLS legs does besides moving them)\n");
  return 0;
}
