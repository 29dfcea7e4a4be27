#include "rclone/fake_rclone.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing.h"

extern char** environ;

namespace zumro::rclone::fake {
namespace {

// Everything below runs before main in a program started as the fake, and
// uses only the C library, since the rest of the program may not be
// initialised yet.

std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v != nullptr ? v : "";
}

// write may take only part of the data, so the rest is offered again until none is left. On false,
// some of it may already be written.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The whole content of a file; "" when it cannot be read.
std::string ReadAll(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// readlink adds no terminating zero, so the text is built from the length it returns.
std::string Link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void WriteRecord(const std::string& path, const std::vector<std::string>& argv) {
  std::string rec;
  for (size_t i = 1; i < argv.size(); ++i) rec += "arg\t" + argv[i] + "\n";
  for (char** e = environ; *e != nullptr; ++e) rec += std::string("env\t") + *e + "\n";
  // The signal this process gets when its parent dies, or 0 when none was set.
  int pdeath = 0;
  ::prctl(PR_GET_PDEATHSIG, &pdeath);
  rec += "pid\t" + std::to_string(::getpid()) + "\n";
  rec += "pgid\t" + std::to_string(::getpgid(0)) + "\n";
  rec += "pdeathsig\t" + std::to_string(pdeath) + "\n";
  for (int fd = 0; fd < 3; ++fd)
    rec += "stdio\t" + Link("/proc/self/fd/" + std::to_string(fd)) + "\n";
  // Written under another name and renamed at the end, so whoever finds a file at path finds the
  // whole record.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) ::_exit(98);
  WriteAll(fd, rec);
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

std::string Base64(const std::string& in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "Man" gives 19, 22, 5, 46, hence "TWFu". The casts
    // keep bytes above 127 from being sign-extended into the others.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two leftover bytes are padded to four characters: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

int Listen(const std::string& addr) {
  int fd;
  if (addr.rfind("unix://", 0) == 0) {
    const std::string path = addr.substr(7);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa is zeroed and its last byte is left alone, so the path stays terminated.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  } else {
    const size_t colon = addr.rfind(':');
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  }
  return ::listen(fd, 16) == 0 ? fd : -1;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// The value of a header in a request's header block, or "".
std::string Header(const std::string& head, const std::string& name) {
  // name must be given in lower case. It is looked for in a lowered copy, but the value is cut
  // from the original, since Base64 credentials depend on case. The leading line break ties the
  // match to the start of a line.
  const std::string lower = Lower(head);
  size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  while (at < head.size() && head[at] == ' ') ++at;
  return head.substr(at, head.find("\r\n", at) - at);
}

void Respond(int fd, int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 401 ? "Unauthorized" : "Error";
  WriteAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Serves one request on the connection; true when the fake is to exit.
bool Answer(int fd) {
  std::string req;
  char buf[4096];
  // A request can arrive in pieces, and the read that completes the headers may already hold part
  // of the body; the second loop fetches just what is lacking.
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    req.append(buf, static_cast<size_t>(n));
  }
  const size_t head_end = req.find("\r\n\r\n") + 4;
  // Without this header the text is "" and the length 0, so no body is awaited.
  const size_t length = std::strtoul(Header(req, "content-length").c_str(), nullptr, 10);
  while (req.size() < head_end + length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    req.append(buf, static_cast<size_t>(n));
  }
  // In "POST /core/version HTTP/1.1" the " /" is at 4, so the name starts at 6 and runs to the
  // next space.
  const size_t path_at = req.find(" /") + 2;
  const std::string method = req.substr(path_at, req.find(' ', path_at) - path_at);

  const std::string want_auth =
      "Basic " + Base64(Env("RCLONE_RC_USER") + ":" + Env("RCLONE_RC_PASS"));
  if (Header(req, "authorization") != want_auth) {
    Respond(fd, 401, "Unauthorized\n");
    return false;
  }
  // Comes after the credentials check, so refused requests are not written to the file.
  if (const std::string calls = Env(kCalls); !calls.empty()) {
    int cfd = ::open(calls.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    WriteAll(cfd, method + "\n");
    ::close(cfd);
  }
  if (method == "core/version") {
    Respond(fd, 200, R"({"version":"v1.67.0","isGit":false,"os":"linux"})");
  } else if (static int busy = 0;
             method == "mount/unmountall" && Env(kUnmount) == "busy-twice" && busy++ < 2) {
    // busy goes up only when method and mode both match. It lives as long as the process, so the
    // first two unmounts fail, even on separate connections, and the third reaches the success
    // branch below.
    Respond(fd, 500,
            R"({"error":"exit status 1: fusermount: failed to unmount /m: Device or resource )"
            R"(busy","input":{},"path":"mount/unmountall","status":500})");
  } else if (method == "mount/unmountall" && Env(kUnmount) == "fail") {
    Respond(fd, 500,
            R"({"error":"unmount failed","input":{},"path":"mount/unmountall","status":500})");
  } else if (method == "mount/unmountall") {
    Respond(fd, 200, "{}");
  } else if (method == "core/quit") {
    Respond(fd, 200, "{}");
    // With "ignore" the caller is told the quit went well, yet the process keeps serving.
    return Env(kQuit) != "ignore";
  } else {
    Respond(fd, 404, R"({"error":"couldn't find method","status":404})");
  }
  return false;
}

[[noreturn]] void Serve(const std::string& mode) {
  ::alarm(60);  // never outlive a test run that went wrong
  if (Env(kIgnoreTerm) == "1") ::signal(SIGTERM, SIG_IGN);
  std::vector<std::string> argv;
  // main has not run, so the arguments are read from /proc, where each one ends in a zero byte.
  // For "x\0rcd\0" the loop cuts at 1 and 5 and stops at 6.
  const std::string cmdline = ReadAll("/proc/self/cmdline");
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    argv.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  // Done before the modes part ways, so a run that exits or hangs leaves its record too.
  if (const std::string rec = Env(kRecord); !rec.empty()) WriteRecord(rec, argv);
  // _exit skips exit handlers and static destructors, which have no place in a program that is
  // only partly initialised.
  if (mode == "exit") ::_exit(std::atoi(Env(kExitCode).c_str()));
  if (mode == "hang") {
    for (;;) ::pause();
  }
  ::usleep(static_cast<useconds_t>(std::atoi(Env(kListenDelay).c_str())) * 1000);
  std::string addr;
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--rc-addr") addr = argv[i + 1];
  }
  int lfd = Listen(addr);
  if (lfd < 0) ::_exit(99);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    bool quit = Answer(fd);
    ::close(fd);
    if (quit) ::_exit(0);
  }
}

int UnixSocket(const std::string& path, bool listen) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  auto* addr = reinterpret_cast<sockaddr*>(&sa);
  if (listen) {
    if (::bind(fd, addr, sizeof sa) != 0 || ::listen(fd, 16) != 0) return -1;
  } else if (::connect(fd, addr, sizeof sa) != 0) {
    return -1;
  }
  return fd;
}

// Relays one connection both ways; after "core/quit" has been answered, ends
// the relay's main process.
[[noreturn]] void Pump(int client) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // fork does not pass on the relay's alarm; the parent-death signal set above is what ends this
  // process once the relay is gone.
  int server = UnixSocket(Env(kTarget), false);
  if (server < 0) ::_exit(1);
  bool quit = false;
  char buf[65536];
  for (;;) {
    // A hangup sets revents as well; the read that follows then finds the end of the stream, and
    // the process exits.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) ::_exit(0);
      if (std::string_view(buf, static_cast<size_t>(n)).find("POST /core/quit ") !=
          std::string_view::npos) {
        quit = true;
      }
      if (!WriteAll(server, std::string_view(buf, static_cast<size_t>(n)))) ::_exit(0);
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::read(server, buf, sizeof buf);
      if (n <= 0) ::_exit(0);
      if (!WriteAll(client, std::string_view(buf, static_cast<size_t>(n)))) ::_exit(0);
      // The quit is acted on only once bytes from the target have gone back to the client, so the
      // caller gets its answer. The parent is the relay, and its death also kills the other pumps.
      if (quit) {
        ::kill(::getppid(), SIGTERM);
        ::_exit(0);
      }
    }
  }
}

[[noreturn]] void Relay() {
  ::alarm(120);  // never outlive a test run that went wrong
  std::vector<std::string> argv;
  const std::string all = ReadAll("/proc/self/cmdline");
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    argv.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  if (argv.size() == 2 && argv[1] == "version") {
    WriteAll(1, "rclone v" + Env(kVersion) + "\n- os/version: fake\n");
    ::_exit(0);
  }
  // Each exit code from 2 to 5 stands for one step that failed: the arguments, the address,
  // writing the credentials, or listening.
  if (argv.size() < 2 || argv[1] != "rcd") ::_exit(2);
  std::string addr;
  for (size_t i = 2; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--rc-addr") addr = argv[i + 1];
  }
  if (addr.rfind("unix://", 0) != 0) ::_exit(3);

  // The credentials appear in one piece through the rename, and the relay then waits until someone
  // deletes the file. Only after that does it listen, so no client can connect before the file has
  // been taken.
  const std::string creds = Env(kCreds);
  const std::string tmp = creds + ".tmp";
  const std::string text = Env("RCLONE_RC_USER") + "\n" + Env("RCLONE_RC_PASS");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !WriteAll(fd, text)) ::_exit(4);
  ::close(fd);
  ::rename(tmp.c_str(), creds.c_str());
  while (::access(creds.c_str(), F_OK) == 0) ::usleep(2000);

  ::signal(SIGCHLD, SIG_IGN);
  int lfd = UnixSocket(addr.substr(7), true);
  if (lfd < 0) ::_exit(5);
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // With SIGCHLD ignored, finished children are reaped by the kernel and need no wait. Each side
    // closes the descriptor it does not use; if the parent kept the connection open, the client
    // would not see it end when the child exits.
    if (::fork() == 0) {
      ::close(lfd);
      Pump(c);
    }
    ::close(c);
  }
}

// A test program started with kMode in its environment becomes the fake
// here, before main, and never reaches its tests.
const bool kRunsAsFake = [] {
  const char* mode = ::getenv(kMode);
  if (mode == nullptr) return false;
  if (std::string_view(mode) == "relay") Relay();
  Serve(mode);
}();

}  // namespace

std::string Program() { return base::testing::SelfExe(); }

// Changes this process's own environment, which programs started from it afterwards inherit. The
// caller itself does not turn into the fake, because its initialiser has already run.
void RelayTo(const std::string& target, const std::string& creds, const std::string& version) {
  ::setenv(kMode, "relay", 1);
  ::setenv(kVersion, version.c_str(), 1);
  ::setenv(kCreds, creds.c_str(), 1);
  ::setenv(kTarget, target.c_str(), 1);
}

}  // namespace zumro::rclone::fake
