// The host for the benchmark: the session controller with consent given at once (the
// window's button press), serving until SIGINT or SIGTERM. Prints "ready" when the
// relay reported the session ready.
#include <signal.h>

#include <cstdio>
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
  bool said = false;
  auto c = vq::hostui::NewController(
      argv[2],
      [&said](const vq::hostui::Snapshot& s) {
        if (!said && s.State == vq::hostui::UIState::waiting) {
          said = true;
          std::printf("ready\n");
          std::fflush(stdout);
        }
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
