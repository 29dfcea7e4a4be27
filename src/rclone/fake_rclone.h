// A fake rclone program for tests that start rclone as a process. The test
// program is the fake: linking this file makes a program started with kMode
// in its environment do what the variables below say before main runs, and
// never reach its tests.
//
// Modes (the value of kMode):
// - "serve": answers the remote-control calls on --rc-addr itself (core/version,
//   mount/unmountall, core/quit; anything else 404), each call checked against
//   RCLONE_RC_USER and RCLONE_RC_PASS;
// - "hang": serves nothing and waits;
// - "exit": exits at once with the status kExitCode names;
// - "relay": answers "version" as rclone of kVersion does; "rcd" writes the
//   remote-control login it was given to the file kCreds names (user, a line
//   end, password) and waits until the test has taken it away, then relays
//   every connection on --rc-addr (unix://) to the socket kTarget names,
//   ending after an answered core/quit (a rclone::FakeRcServer answers).
// In every mode, kRecord names a file for the arguments, the environment and
// the process's attributes, written whole before the fake does anything else.
//
//   o.binary = rclone::fake::Program();
//   o.env = {std::string(rclone::fake::kMode) + "=serve", ...};
//
// Thread-safe: RelayTo changes this process's environment, before threads are
// started.
#pragma once

#include <string>

namespace zumro::rclone::fake {

inline constexpr char kMode[] = "ZUMRO_FAKE_RCLONE";
// A file for the arguments ("arg\t..."), the environment ("env\t..."), the
// pid, process group, parent-death signal and standard streams.
inline constexpr char kRecord[] = "ZUMRO_FAKE_RECORD";
// "serve": a file each served method's name is appended to, one a line.
inline constexpr char kCalls[] = "ZUMRO_FAKE_CALLS";
// "exit": the exit status.
inline constexpr char kExitCode[] = "ZUMRO_FAKE_EXIT_CODE";
// "serve": milliseconds to wait before listening.
inline constexpr char kListenDelay[] = "ZUMRO_FAKE_LISTEN_DELAY_MS";
// "1": SIGTERM is ignored.
inline constexpr char kIgnoreTerm[] = "ZUMRO_FAKE_IGNORE_TERM";
// "serve", "ignore": "core/quit" is answered, but the fake stays.
inline constexpr char kQuit[] = "ZUMRO_FAKE_QUIT";
// "serve", "fail": "mount/unmountall" answers 500 "unmount failed";
// "busy-twice": its first two answers are 500 with fusermount's "Device or
// resource busy".
inline constexpr char kUnmount[] = "ZUMRO_FAKE_UNMOUNT";
// "relay": the version "version" reports, the file for the remote-control
// login, and the socket connections go to.
inline constexpr char kVersion[] = "ZUMRO_FAKE_VERSION";
inline constexpr char kCreds[] = "ZUMRO_FAKE_CREDS";
inline constexpr char kTarget[] = "ZUMRO_FAKE_TARGET";

// The fake's program: the test program itself.
std::string Program();

// Sets this process's environment so that Program(), started by code under
// test with that environment, relays to the socket target, leaving its login
// in the file creds and reporting version.
void RelayTo(const std::string& target, const std::string& creds, const std::string& version);

}  // namespace zumro::rclone::fake
