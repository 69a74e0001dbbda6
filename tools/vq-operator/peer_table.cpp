#include "tools/vq-operator/peer_table.h"

#include <algorithm>
#include <array>

#include "internal/proto/json_fields.h"

namespace vq::opclient {
namespace {

namespace pj = proto::json;

// Decodes one UTF-8 sequence at `s[i]`; returns its length, 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t Utf8At(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3f);
  }
  static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

bool Wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) ||
         (c >= 0x3041 && c <= 0x33ff) || (c >= 0x3400 && c <= 0x4dbf) ||
         (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
         (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
         (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
         (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x20000 && c <= 0x3fffd);
}

// A cell as the terminal will show it, and how many columns it takes.
struct Cell {
  std::string text;
  std::size_t width = 0;
};

// C0 and C1 controls, DEL and bytes that are not UTF-8 become "?": an escape sequence
// in a name the relay sends must not reach the terminal.
Cell Shown(std::string_view s) {
  Cell out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = Utf8At(s, i, &cp);
    if (n == 0 || cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      out.text += '?';
      out.width += 1;
      i += n == 0 ? 1 : n;
      continue;
    }
    out.text.append(s.substr(i, n));
    out.width += Wide(cp) ? 2 : 1;
    i += n;
  }
  if (out.text.empty()) {
    out.text = "-";
    out.width = 1;
  }
  return out;
}

}  // namespace

Result<std::vector<PeerRow>> DecodePeerList(std::string_view text) {
  VQ_ASSIGN_OR_RETURN(pj::Value v, pj::Parse(text, pj::Rest::ignore));
  if (!v.is_object()) return Error("the relay's peer list is not a JSON object");
  auto it = v.find("peers");
  if (it == v.end() || !it->is_array())
    return Error("the relay's peer list has no \"peers\" array");
  if (it->size() > kMaxPeerRows) {
    return Error("the relay's peer list has more than " + std::to_string(kMaxPeerRows) + " rows");
  }
  std::vector<PeerRow> rows;
  rows.reserve(it->size());
  for (const auto& item : *it) {
    PeerRow r;
    auto st = pj::ReadObject(item, pj::Keys::lenient,
                             {{"peer_id", &r.PeerID},
                              {"operator", &r.Operator},
                              {"state", &r.State},
                              {"invite_expires_at", &r.InviteExpiresAt},
                              {"session_id", &r.SessionID},
                              {"session_seq", &r.SessionSeq},
                              {"expires_at", &r.ExpiresAt},
                              {"remaining_seconds", &r.RemainingSeconds},
                              {"host_online", &r.HostOnline},
                              {"claimed_from", &r.ClaimedFrom}});
    if (!st) return Error::Wrap("a row of the relay's peer list: %w", st.error());
    if (r.PeerID.empty()) return Error("a row of the relay's peer list has no peer_id");
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string EncodePeerListJSON(const std::vector<PeerRow>& rows) {
  pj::Value peers = pj::Value::array();
  for (const auto& r : rows) {
    pj::Value o;
    o["peer_id"] = r.PeerID;
    o["operator"] = r.Operator;
    o["state"] = r.State;
    o["invite_expires_at"] = r.InviteExpiresAt;
    o["session_id"] = r.SessionID;
    o["session_seq"] = r.SessionSeq;
    o["expires_at"] = r.ExpiresAt;
    o["remaining_seconds"] = r.RemainingSeconds;
    o["host_online"] = r.HostOnline;
    o["claimed_from"] = r.ClaimedFrom;
    peers.push_back(std::move(o));
  }
  pj::Value v;
  v["peers"] = std::move(peers);
  return pj::WriteCompact(v);
}

std::string FormatRemaining(std::int64_t seconds) {
  if (seconds <= 0) return "-";
  auto two = [](std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  std::int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60,
               s = seconds % 60;
  if (d > 0) return std::to_string(d) + "d" + two(h) + "h";
  if (h > 0) return std::to_string(h) + "h" + two(m) + "m";
  if (m > 0) return std::to_string(m) + "m" + two(s) + "s";
  return std::to_string(s) + "s";
}

std::string FormatPeerTable(const std::vector<PeerRow>& rows) {
  const std::vector<std::string> head = {"PEER",     "STATE",        "REMAINING",     "HOST",
                                         "OPERATOR", "CLAIMED FROM", "INVITE EXPIRES"};
  std::vector<std::vector<Cell>> table;
  table.push_back({});
  for (const auto& h : head) table.back().push_back(Shown(h));
  for (const auto& r : rows) {
    // Only a running session has time left and a host that can be online for it.
    bool live = r.State == "active";
    table.push_back({Shown(r.PeerID), Shown(r.State),
                     Shown(live ? FormatRemaining(r.RemainingSeconds) : "-"),
                     Shown(live ? (r.HostOnline ? "online" : "offline") : "-"), Shown(r.Operator),
                     Shown(r.ClaimedFrom), Shown(r.InviteExpiresAt)});
  }
  std::vector<std::size_t> widths(head.size(), 0);
  for (const auto& line : table) {
    for (std::size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], line[c].width);
  }
  std::string out;
  for (const auto& line : table) {
    std::string text;
    for (std::size_t c = 0; c < line.size(); ++c) {
      text += line[c].text;
      if (c + 1 < line.size()) text.append(widths[c] - line[c].width + 2, ' ');
    }
    out += text + "\n";
  }
  return out;
}

}  // namespace vq::opclient
