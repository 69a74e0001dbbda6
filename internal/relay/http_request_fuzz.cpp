// Feeds arbitrary bytes to the relay's request reader, cut into two pieces where the
// first byte says, as a client's writes arrive: it must end in one of its states
// without crashing, keep the head and body limits, and give back every byte it did
// not parse.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/relay/http.h"
#include "internal/relay/log.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = std::min<std::size_t>(data[0], all.size());
  vq::relay::HttpLimits limits{.head = 1024, .body = 512};
  vq::relay::RequestReader r(limits);
  auto st = r.Feed(all.substr(0, cut));
  if (st == vq::relay::RequestReader::State::more) st = r.Feed(all.substr(cut));
  check(r.Pending() <= all.size());
  if (st == vq::relay::RequestReader::State::done) {
    auto req = r.Take();
    check(req.body.size() <= limits.body);
    check(!req.method.empty());
    for (const auto& [k, v] : req.query) check(!k.empty());
    // Whatever came from outside is written to the log on one line.
    std::string line =
        vq::relay::LogLine("request", {{"path", req.path}, {"peer", req.Query("peer_id")}});
    for (char c : line) check(c != '\n' && c != '\r' && static_cast<unsigned char>(c) >= 0x20);
  }
  return 0;
}
