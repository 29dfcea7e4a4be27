// The command line of the compatibility layer's "rcd": which address it serves,
// and what the real rclone underneath is run with instead.
//
// The layer takes the arguments a newer rclone takes and gives the older one
// only what it understands: "--rc-addr" names the layer's own address (a
// "unix://" socket or a TCP host:port) and is replaced by the loopback port
// of the real rclone; "--log-file-max-size" and "--log-file-max-backups",
// which the older rclone refuses, are left out with their values (a posed
// version without them refuses them first: UnknownFlag). Everything else goes
// through unchanged and in order.
//
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testbed/rclone_compat/version.h"

namespace zumro::testbed::compat {

struct RcdArgs {
  // The --rc-addr value as given; rclone's own default when there is none.
  std::string rc_addr = "localhost:5572";
  // The arguments after "rcd" that reach the real rclone.
  std::vector<std::string> passed;
};

// Splits the arguments that follow "rcd". Both "--flag value" and
// "--flag=value" are understood; a flag of ours without its value, and more
// than one --rc-addr, are errors.
base::Result<RcdArgs> ParseRcdArgs(const std::vector<std::string>& args);

// The real rclone's whole argument vector: path, "rcd", "--rc-addr",
// "127.0.0.1:<port>", then the passed arguments.
std::vector<std::string> RealRcdArgv(const std::string& real_rclone, const RcdArgs& args, int port);

// The first of the arguments after "rcd" that names a flag the posed version
// does not have, as rclone reports it ("--log-file-max-size"); nothing when
// it knows them all.
std::optional<std::string> UnknownFlag(const std::vector<std::string>& args,
                                       const Version& version);

// Where the layer listens.
struct ListenAddr {
  // A unix socket at path, or TCP on host (a loopback address) and port.
  bool unix_socket = false;
  std::string path;
  std::string host;
  int port = 0;
};

// Reads an --rc-addr value: "unix:///run/x.sock", "127.0.0.1:5572",
// "localhost:5572". The layer only listens on IPv4 loopback: any
// other host is an error, as is a port outside 1 to 65535.
base::Result<ListenAddr> ParseListenAddr(std::string_view addr);

}  // namespace zumro::testbed::compat
