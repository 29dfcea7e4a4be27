// A loopback TCP port for a program a test starts that must be told its port
// before it listens (rclone's --rc-addr, a relay's address). The port was free
// when it was asked for; another process may take it before the program
// binds it, so a program that can listen on port 0 and report its port
// should do that instead.
//
// Thread-safe.
#pragma once

#include "base/error.h"

namespace zumro::testbed {

// A port on 127.0.0.1 that was free a moment ago.
base::Result<int> FreePort();

}  // namespace zumro::testbed
