/*
 * Turns the arguments after "rcd" into what the layer and the real rclone each need. ParseRcdArgs
 * takes out the flags in kOwnFlags and keeps the rest in order; its rc_addr is text for
 * ParseListenAddr to check, and RealRcdArgv puts its passed arguments behind a loopback address.
 * UnknownFlag reads the unsplit list, because the split drops the flags it looks for.
 */
#include "testbed/rclone_compat/args.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace zumro::testbed::compat {

namespace {

// The flags the layer handles itself: whether it keeps the value.
struct OwnFlag {
  std::string_view name;
  bool keep;
};
constexpr OwnFlag kOwnFlags[] = {
    {"--rc-addr", true},
    {"--log-file-max-size", false},
    {"--log-file-max-backups", false},
};

}  // namespace

base::Result<RcdArgs> ParseRcdArgs(const std::vector<std::string>& args) {
  RcdArgs out;
  bool have_addr = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const OwnFlag* own = nullptr;
    std::string value;
    for (const OwnFlag& f : kOwnFlags) {
      if (arg == f.name) {
        if (i + 1 >= args.size()) {
          return base::Fail("flag needs an argument: " + std::string(f.name));
        }
        own = &f;
        // Stepping i takes the value out of the outer loop, so even one that looks like a flag is
        // a value: "--rc-addr", "--log-file-max-size", "--x" gives that second text as the address
        // and passes "--x".
        value = args[++i];
        break;
      }
      if (arg.size() > f.name.size() && arg.starts_with(f.name) && arg[f.name.size()] == '=') {
        own = &f;
        value = arg.substr(f.name.size() + 1);
        break;
      }
    }
    if (own == nullptr) {
      out.passed.push_back(arg);
      continue;
    }
    // This comes before the check for a second address, so a dropped flag may be repeated.
    if (!own->keep) continue;
    if (have_addr) return base::Fail("the compatibility layer serves one --rc-addr only");
    have_addr = true;
    out.rc_addr = value;
  }
  return out;
}

std::optional<std::string> UnknownFlag(const std::vector<std::string>& args,
                                       const Version& version) {
  if (version.LogFileRotation()) return std::nullopt;
  // Arguments are the outer loop, so the one that comes first on the command line is reported,
  // whatever the order of the names below.
  for (const std::string& arg : args) {
    for (std::string_view flag : {"--log-file-max-size", "--log-file-max-backups"}) {
      if (arg == flag ||
          (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=')) {
        return std::string(flag);
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> RealRcdArgv(const std::string& real_rclone, const RcdArgs& args,
                                     int port) {
  std::vector<std::string> argv = {real_rclone, "rcd", "--rc-addr",
                                   "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), args.passed.begin(), args.passed.end());
  return argv;
}

base::Result<ListenAddr> ParseListenAddr(std::string_view addr) {
  const std::string what = "rc address \"" + std::string(addr) + "\"";
  ListenAddr out;
  if (addr.starts_with("unix://")) {
    out.unix_socket = true;
    out.path = std::string(addr.substr(7));
    if (out.path.empty()) return base::Fail(what + ": no socket path");
    return out;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(what + ": missing port");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  // inet_pton reads dotted numbers only, so the name has to be replaced first.
  if (host == "localhost") host = "127.0.0.1";
  in_addr ip{};
  const std::string host_text(host);
  if (::inet_pton(AF_INET, host_text.c_str(), &ip) != 1 || (ntohl(ip.s_addr) >> 24) != 127) {
    return base::Fail(what + ": the compatibility layer listens on IPv4 loopback only");
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first character that is no digit; "5x" reads as 5, and only the
  // comparison of end with the text's end refuses it.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
    return base::Fail(what + ": bad port");
  }
  out.host = host_text;
  out.port = p;
  return out;
}

}  // namespace zumro::testbed::compat
