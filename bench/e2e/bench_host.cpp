// The host for the benchmarks: the session controller with consent given at once (the
// window's button press), serving until SIGINT or SIGTERM. Prints "ready" when the
// relay first reported the session ready, and "state NAME" at every change of state.
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "internal/hostui/controller.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_e2e_host INVITE_JSON STATE_DIR\n");
    return 2;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  auto inv = vq::hostui::LoadInvitation(argv[1]);
  if (!inv) {
    std::fprintf(stderr, "bench_e2e_host: %s\n", inv.error().message().c_str());
    return 1;
  }
  // The callback runs on several threads, possibly at once.
  std::mutex mu;
  bool said = false;
  std::string last;
  auto c = vq::hostui::NewController(
      argv[2],
      [&](const vq::hostui::Snapshot& s) {
        std::lock_guard<std::mutex> lk(mu);
        std::string name(vq::hostui::UIStateName(s.State));
        if (name != last) {
          last = name;
          std::printf("state %s\n", name.c_str());
        }
        if (!said && s.State == vq::hostui::UIState::waiting) {
          said = true;
          std::printf("ready\n");
        }
        std::fflush(stdout);
        if (s.State == vq::hostui::UIState::ended_retryable ||
            s.State == vq::hostui::UIState::fatal_error) {
          std::fprintf(stderr, "bench_e2e_host: %s: %s\n", s.StatusLine.c_str(),
                       s.DetailLine.c_str());
        }
      },
      nullptr, *inv);
  if (!c) {
    std::fprintf(stderr, "bench_e2e_host: %s\n", c.error().message().c_str());
    return 1;
  }
  (*c)->ConsentAndStart();
  int sig = 0;
  sigwait(&sigs, &sig);
  (*c)->Stop(true);
  return 0;
}
