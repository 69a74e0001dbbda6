// vq-operator profile: sets, shows or locates the operator profile.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/cliutil/cliutil.h"
#include "tools/vq-operator/commands.h"
#include "tools/vq-operator/operator_profile.h"
#include "tools/vq-operator/platform.h"

namespace vq::opclient {
namespace {

constexpr const char* kProfileUsage =
    R"(usage: vq-operator profile set --relay URL --pin PIN (--token-file FILE | --token -)
       vq-operator profile set --relay-info relay.json (--token-file FILE | --token -)
       vq-operator profile show
       vq-operator profile path

The operator profile holds the relay's URL, the pin of its certificate ("vq-relay
pin" prints it on the relay) and your operator token ("vq-relay operator add" printed
it once), in one file that only you may read (0600; on Windows an access list for you alone):
$XDG_CONFIG_HOME/vq-operator/profile.json, else ~/.config/vq-operator/profile.json;
on Windows %AppData%\vq-operator\profile.json. invite, sessions and revoke
use it when no relay flags are given. "set" asks the relay first and saves only a
profile the relay accepts (--no-check saves without asking). The token is read from
FILE or, with "--token -", from standard input; it is never printed.
options:
  --profile FILE      another profile file
  --no-check          save without asking the relay
)";

using json = nlohmann::json;

// "--token -": the token from standard input, so it never shows in the process list
// or the shell's history.
Result<std::string> tokenFromStdin() {
  // A token is one short line; more is not a token.
  VQ_ASSIGN_OR_RETURN(std::string text, readSecretInput(4096));
  return TrimToken(text);
}

}  // namespace

int cmdProfile(int argc, char** argv) {
  std::string sub = argc > 2 ? argv[2] : "";
  if (sub == "-h" || sub == "--help") return std::fputs(kProfileUsage, stdout), 0;
  if (sub != "set" && sub != "show" && sub != "path") {
    return usageError(
        "profile", sub.empty() ? "say set, show or path" : "unknown sub-command \"" + sub + "\"");
  }
  auto a = parseArgs(
      argc, argv, 3,
      sub == "set" ? std::vector<std::string>{"--profile", "--relay", "--pin", "--relay-info",
                                              "--token-file", "--token"}
                   : std::vector<std::string>{"--profile"},
      sub == "set" ? std::vector<std::string>{"--no-check"} : std::vector<std::string>{}, true);
  if (!a) return usageError("profile", a.error().message());
  if (a->help) return std::fputs(kProfileUsage, stdout), 0;
  auto flag = [&](const char* k) { return a->flags.count(k) ? a->flags.at(k) : std::string(); };
  auto path = profilePathFrom(a->flags);
  if (!path) return fail(path.error().message());
  if (sub == "path") return std::printf("%s\n", path->c_str()), 0;
  if (sub == "show") {
    auto p = LoadOperatorProfile(*path);
    if (!p) return fail(p.error().message());
    std::printf(
        "profile         %s\nrelay_url       %s\ntls_pin         %s\n"
        "operator_token  (set, not shown)\n",
        path->c_str(), p->RelayURL.c_str(), p->TLSPin.c_str());
    return 0;
  }

  OperatorProfile p;
  p.RelayURL = flag("--relay");
  p.TLSPin = flag("--pin");
  if (!flag("--relay-info").empty()) {
    auto text = vq::cliutil::ReadFile(flag("--relay-info"));
    if (!text) return fail(text.error().message());
    json j = json::parse(*text, nullptr, false);
    auto get = [&](const char* k) -> std::string {
      return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
    };
    if (p.RelayURL.empty()) p.RelayURL = get("relay_url");
    if (p.TLSPin.empty()) p.TLSPin = get("tls_pin");
  }
  if (p.RelayURL.empty()) return usageError("profile", "--relay URL (or --relay-info) is required");
  if (p.TLSPin.empty()) return usageError("profile", "--pin PIN (or --relay-info) is required");
  if (a->flags.count("--token-file") == a->flags.count("--token")) {
    return usageError("profile", "give the token either by --token-file FILE or by --token -");
  }
  if (a->flags.count("--token")) {
    if (flag("--token") != "-") {
      return usageError("profile",
                        "--token takes only \"-\" (standard input): a token on the command "
                        "line shows in the process list");
    }
    auto t = tokenFromStdin();
    if (!t) return fail(t.error().message());
    p.Token = *t;
  } else {
    auto t = vq::cliutil::ReadSecretFile(flag("--token-file"));
    if (!t) return fail(t.error().message());
    p.Token = TrimToken(*t);
  }
  if (auto st = ValidateOperatorProfile(p); !st) return fail(st.error().message());

  std::string checked;
  if (!a->flags.count("--no-check")) {
    auto client = RelayClient::New(p.RelayURL, p.TLSPin, p.Token);
    if (!client) return fail(client.error().message());
    auto peers = (*client)->Peers(vq::Context());
    if (!peers) {
      return fail(Explain(peers.error(), p.RelayURL) + "; profile not saved");
    }
    checked = ", the relay accepts it (" + std::to_string(peers->size()) + " peers)";
  }
  if (auto st = SaveOperatorProfile(*path, p); !st) {
    return fail(st.error().message());
  }
  std::printf("operator profile %s saved for %s%s\n", path->c_str(), p.RelayURL.c_str(),
              checked.c_str());
  return 0;
}

}  // namespace vq::opclient
