// vq-relay's settings: the config file (JSON; "//" and "/* */" comments allowed) and
// the command line over it.
//
// The config file, every key optional (flags given on the command line win):
//   {
//     "state_dir": "/var/lib/vq-relay",
//     "database": "postgresql://vq@db.internal/vq",  (a fleet's shared store; default:
//                                                   SQLite in the state folder)
//     "public_url": "https://relay.example.com",
//     "listen": ["0.0.0.0:443",
//                {"address": "0.0.0.0:8443", "identity": "2028"},
//                {"address": "[::]:9000", "cert": "/etc/x/cert.pem", "key": "/etc/x/key.pem"},
//                {"address": "10.0.0.5:8080", "tls": false, "proxy_from": ["10.0.0.2"]}],
//     "admin_listen": "127.0.0.1:9443",          (or "off")
//     "threads": 0,                               (0: one per core)
//     "ping_interval": "15s", "dial_timeout": "20s", "max_session": "24h",
//     "limits": {"new_connections_per_second": 20, "new_connections_burst": 200,
//                "unauthenticated_per_second": 5, "unauthenticated_burst": 60,
//                "connections_per_address": 1024, "connections_total": 100000,
//                "head_bytes": 16384, "body_bytes": 65536,
//                "handshake_time": "10s", "head_time": "10s", "body_time": "10s",
//                "idle_time": "90s", "write_stall": "30s", "tunnel_idle": "1h",
//                "tunnels_per_session": 32}
//   }
// Durations are a number with ms, s, m, h or d, or several ("1h30m"). An unknown key
// is an error, so that a misspelt limit does not pass unnoticed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/relay/relay.h"

namespace vq::relaycmd {

Result<std::chrono::milliseconds> ParseDuration(std::string_view text);
// An IP address in text.
Status ParseAddress(std::string_view text);
// "ADDR:PORT" or "[V6]:PORT".
Status ParseListen(std::string_view text, std::string& host, int& port);
// Applies the config file's text to `o`.
Status ApplyConfig(std::string_view json_text, relay::Options& o);

}  // namespace vq::relaycmd
