/*
 * Turns bytes from a descriptor into the answers of prompts through a chain of readers. FdReader
 * waits for input or for the end of the context, Decoder picks an encoding from the first bytes
 * and yields UTF-8, and BufferedReader cuts that into lines for Prompter. The end of a context is
 * not held back as other errors can be, so a later read can go on where the last one stopped.
 * ReadSecret bypasses the chain and takes a password from the terminal byte by byte.
 */
#include "cli/prompt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <utility>

#include "base/text.h"

namespace zumro::cli {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Blocks until fd has input (or an end or a failure to report) or ctx ends.
base::Status WaitReadable(const base::Context& ctx, int fd) {
  // Wakes the poll below when the context ends: the callback adds 1 to the counter, which makes
  // this descriptor readable. Success does not say which descriptor woke the poll, so the caller
  // has to check the context again.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Fail(base::SysErr("eventfd", errno));
  base::Registration done = ctx.OnDone([wake] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  int r = 0;
  do {
    r = ::poll(fds, 2, -1);
  } while (r < 0 && errno == EINTR);
  // Kept now because Stop and close may change errno. The callback is withdrawn before wake is
  // closed, since in the other order it could write to a number that is closed or already reused.
  const int poll_errno = errno;
  done.Stop();
  ::close(wake);
  if (r < 0) return base::Fail(base::SysErr("poll", poll_errno));
  return {};
}

// The decoding side of BomDecode: decides on its first read how to read the
// rest, and turns it into UTF-8 chunk by chunk.
class Decoder : public Reader {
 public:
  explicit Decoder(std::unique_ptr<BufferedReader> in) : in_(std::move(in)) {}

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    if (mode_ == Mode::kUndecided) {
      if (std::optional<base::Error> err = Sniff(ctx)) return base::Fail(*err);
    }
    if (mode_ == Mode::kPass) return in_->Read(ctx, buf);
    // One chunk may decode to nothing, for example a lone first byte of a longer sequence.
    // Returning 0 then would break Reader's promise of at least one byte.
    while (pos_ == out_.size()) {
      out_.clear();
      pos_ = 0;
      if (err_) {
        base::Error err = *err_;
        err_.reset();
        return base::Fail(err);
      }
      char chunk[BufferedReader::kDefaultSize];
      base::Result<size_t> n = in_->Read(ctx, chunk);
      if (!n) {
        if (ctx.Done()) return base::Fail(n.error());
        // The input ended or failed: what is held back can no longer be
        // completed.
        Decode(true);
        // Set after the last decode, so text in out_ goes out first; with none there, the loop
        // returns the error at once.
        err_ = n.error();
        continue;
      }
      held_.append(chunk, *n);
      Decode(false);
    }
    const size_t n = std::min(buf.size(), out_.size() - pos_);
    std::memcpy(buf.data(), out_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  enum class Mode { kUndecided, kPass, kUtf8, kUtf16LE, kUtf16BE };

  // Looks at the first bytes and sets the mode; the error to hand out now,
  // if any. An ended context leaves the mode undecided for the next read.
  std::optional<base::Error> Sniff(const base::Context& ctx) {
    base::Result<std::string_view> first = in_->Peek(ctx, 1);
    if (!first) {
      if (ctx.Done()) return first.error();
      mode_ = Mode::kPass;
      return first.error();
    }
    // Copied out, because the second Peek may refill the buffer and leave the view in first stale.
    const unsigned char b = static_cast<unsigned char>((*first)[0]);
    // Only these three values can begin a mark. Deciding on one byte otherwise spares a terminal
    // or a slow pipe the wait for a second one.
    if (b != 0xEF && b != 0xFF && b != 0xFE) {
      mode_ = Mode::kUtf8;
      return std::nullopt;
    }
    const size_t mark = b == 0xEF ? 3 : 2;
    base::Result<std::string_view> head = in_->Peek(ctx, mark);
    // Peek gives a short view without an error when the context ends after some bytes, so the
    // context is checked here. Nothing has been discarded, and the next read looks at the same
    // bytes again.
    if (ctx.Done() && (!head || head->size() < mark)) return *ctx.Err();
    mode_ = Mode::kUtf8;
    if (!head) return std::nullopt;
    if (*head == std::string_view("\xEF\xBB\xBF", 3)) {
      in_->Discard(3);
    } else if (*head == std::string_view("\xFF\xFE", 2)) {
      in_->Discard(2);
      mode_ = Mode::kUtf16LE;
    } else if (*head == std::string_view("\xFE\xFF", 2)) {
      in_->Discard(2);
      mode_ = Mode::kUtf16BE;
    }
    return std::nullopt;
  }

  // Decodes what held_ holds into out_, keeping back an incomplete sequence
  // at its end unless the input is over.
  void Decode(bool at_end) {
    const size_t used = mode_ == Mode::kUtf8 ? DecodeUtf8(at_end) : DecodeUtf16(at_end);
    // An incomplete tail stays at the front of held_, where the next chunk is appended to it.
    held_.erase(0, used);
  }

  size_t DecodeUtf8(bool at_end) {
    const std::string_view s = held_;
    size_t i = 0;
    while (i < s.size()) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        out_ += static_cast<char>(b);
        ++i;
        continue;
      }
      size_t need = 1;
      if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
      } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
      }
      // With E2 82 held, need is 3 and only 2 bytes are there, so both wait for the next chunk. At
      // the end of the input DecodeRune gets them as they are.
      if (!at_end && i + need > s.size()) break;
      size_t len = 1;
      const char32_t c = base::DecodeRune(s, i, len);
      base::AppendRune(out_, c);
      i += len;
    }
    return i;
  }

  size_t DecodeUtf16(bool at_end) {
    const std::string_view s = held_;
    const bool big = mode_ == Mode::kUtf16BE;
    auto unit = [&](size_t i) -> char32_t {
      const auto a = static_cast<unsigned char>(s[i]);
      const auto b = static_cast<unsigned char>(s[i + 1]);
      return big ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
    };
    size_t i = 0;
    while (i + 2 <= s.size()) {
      const char32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        // The other half may be in the next chunk, so a high surrogate at the end is held back
        // unless the input is over.
        if (i + 4 > s.size()) {
          if (!at_end) break;
          base::AppendRune(out_, kReplacement);
          i += 2;
          continue;
        }
        const char32_t v = unit(i + 2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // The bytes 3D D8 00 DE in little-endian order give u = D83D and v = DE00: 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600.
          base::AppendRune(out_, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          i += 4;
        } else {
          base::AppendRune(out_, kReplacement);
          // Only the first unit is used up, since the second may start a valid pair: D800 D83D
          // DE00 gives U+FFFD and then U+1F600.
          i += 2;
        }
        continue;
      }
      // A low surrogate alone comes out as U+FFFD too.
      base::AppendRune(out_, u);
      i += 2;
    }
    if (at_end && i < s.size()) {
      base::AppendRune(out_, kReplacement);
      i = s.size();
    }
    return i;
  }

  std::unique_ptr<BufferedReader> in_;
  Mode mode_ = Mode::kUndecided;
  std::string held_;  // input bytes not decoded yet
  std::string out_;   // decoded bytes not handed out yet, from pos_
  size_t pos_ = 0;
  std::optional<base::Error> err_;  // handed out once out_ is empty
};

}  // namespace

// --- FdReader ---------------------------------------------------------------

FdReader::FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

base::Result<size_t> FdReader::Read(const base::Context& ctx, std::span<char> buf) {
  for (;;) {
    if (std::optional<base::Error> err = ctx.Err()) return base::Fail(*err);
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout asks without blocking, which spares the eventfd when input is already there.
    // A failure other than EINTR goes on to read, whose result then decides.
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (base::Status st = WaitReadable(ctx, fd_); !st) return base::Fail(st.error());
      continue;  // input, or the context ended: looked at above
    }
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Fail(kErrEndOfInput);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (base::Status st = WaitReadable(ctx, fd_); !st) return base::Fail(st.error());
      continue;
    }
    return base::Fail(base::PathError("read", name_, errno));
  }
}

// --- StringReader -----------------------------------------------------------

base::Result<size_t> StringReader::Read(const base::Context& ctx, std::span<char> buf) {
  if (std::optional<base::Error> err = ctx.Err()) return base::Fail(*err);
  if (pos_ == text_.size()) return base::Fail(kErrEndOfInput);
  size_t n = std::min(buf.size(), text_.size() - pos_);
  if (chunk_ > 0) n = std::min(n, chunk_);
  std::memcpy(buf.data(), text_.data() + pos_, n);
  pos_ += n;
  return n;
}

// --- BufferedReader ---------------------------------------------------------

BufferedReader::BufferedReader(std::unique_ptr<Reader> src, size_t size)
    : src_(std::move(src)), buf_(size == 0 ? kDefaultSize : size, '\0') {}

std::optional<base::Error> BufferedReader::Fill(const base::Context& ctx) {
  // Moves the unread bytes to the front so that the free space lies in one piece at the end.
  // Callers must have fewer than buf_.size() unread bytes, or src_ would get an empty span. Views
  // from an earlier Peek are stale after this.
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  base::Result<size_t> n = src_->Read(ctx, std::span<char>(buf_.data() + w_, buf_.size() - w_));
  if (!n) return n.error();
  w_ += *n;
  return std::nullopt;
}

base::Error BufferedReader::TakeErr() {
  base::Error err = *err_;
  err_.reset();
  return err;
}

base::Result<size_t> BufferedReader::Read(const base::Context& ctx, std::span<char> buf) {
  if (buf.empty()) return 0;
  if (r_ == w_) {
    if (err_) return base::Fail(TakeErr());
    r_ = w_ = 0;
    // Nothing held and a large read: no need to go through the buffer.
    if (buf.size() >= buf_.size()) return src_->Read(ctx, buf);
    if (std::optional<base::Error> err = Fill(ctx)) return base::Fail(*err);
  }
  const size_t n = std::min(buf.size(), w_ - r_);
  std::memcpy(buf.data(), buf_.data() + r_, n);
  r_ += n;
  return n;
}

base::Result<std::string_view> BufferedReader::Peek(const base::Context& ctx, size_t n) {
  // A larger request could not be met: once the buffer is full, Fill would read into an empty
  // span.
  n = std::min(n, buf_.size());
  while (w_ - r_ < n && !err_) {
    std::optional<base::Error> err = Fill(ctx);
    if (!err) continue;
    if (w_ == r_) return base::Fail(*err);
    // Kept for the next read, unless it is only the context that ended.
    if (!ctx.Done()) err_ = *err;
    break;
  }
  if (w_ == r_ && err_) return base::Fail(TakeErr());
  return std::string_view(buf_.data() + r_, std::min(n, w_ - r_));
}

void BufferedReader::Discard(size_t n) { r_ += std::min(n, w_ - r_); }

LineRead BufferedReader::ReadLine(const base::Context& ctx) {
  LineRead line;
  for (;;) {
    const char* start = buf_.data() + r_;
    if (const void* nl = std::memchr(start, '\n', w_ - r_)) {
      const size_t len = static_cast<const char*>(nl) - start + 1;
      line.text.append(start, len);
      r_ += len;
      return line;
    }
    // Emptying the buffer into line.text each round lets a line be longer than the buffer.
    line.text.append(start, w_ - r_);
    r_ = w_ = 0;
    if (err_) {
      line.err = TakeErr();
      return line;
    }
    if (std::optional<base::Error> err = Fill(ctx)) {
      // The part already read leaves with the error and is no longer in the reader, so the caller
      // must look at both fields.
      line.err = *err;
      return line;
    }
  }
}

// --- BomReader and BomDecode --------------------------------------------------

base::Result<size_t> BomReader::Read(const base::Context& ctx, std::span<char> buf) {
  if (!src_) src_ = BomDecode(std::move(r_));
  return src_->Read(ctx, buf);
}

std::unique_ptr<Reader> BomDecode(std::unique_ptr<Reader> r) {
  std::unique_ptr<BufferedReader> in;
  if (auto* b = dynamic_cast<BufferedReader*>(r.get());
      b != nullptr && b->Size() >= BufferedReader::kDefaultSize) {
    // r gives up ownership before in takes it, otherwise both would delete the same reader.
    r.release();
    in.reset(b);
  } else {
    in = std::make_unique<BufferedReader>(std::move(r));
  }
  return std::make_unique<Decoder>(std::move(in));
}

// --- Passwords --------------------------------------------------------------

std::string PasswordLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // BomReader drops a mark at the start of the input, so on that path this meets marks that open
  // later lines.
  if (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  return std::string(line);
}

base::Result<base::Secret> ReadSecret(const base::Context& ctx, int fd, std::ostream& err) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return base::Fail(base::SysErr("tcgetattr", errno));
  termios quiet = saved;
  // ICANON makes the terminal hand over whole lines with its own editing, ISIG turns Ctrl-C into a
  // signal, and ICRNL turns the carriage return of Enter into the "\n" the loop looks for.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return base::Fail(base::SysErr("tcsetattr", errno));

  // One byte at a time, so that nothing after the line end is taken from
  // the terminal.
  FdReader reader(fd);
  std::string line;
  std::optional<base::Error> failure;
  for (;;) {
    char c = 0;
    base::Result<size_t> n = reader.Read(ctx, std::span<char>(&c, 1));
    if (!n) {
      // Noted and not returned here, because the saved settings have to be put back first.
      failure = n.error();
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  ::tcsetattr(fd, TCSANOW, &saved);
  err << "\n";
  err.flush();
  // End of input after "abc" gives "abc" as the password. Another failure drops what was typed.
  if (failure && !(base::Is(*failure, kErrEndOfInput) && !line.empty())) {
    return base::Fail(*failure);
  }
  return base::Secret(std::move(line));
}

// --- Prompter -----------------------------------------------------------------

std::string Prompter::Line(const base::Context& ctx, std::string_view prompt) {
  if (out != nullptr) {
    *out << prompt;
    out->flush();
  }
  if (!in) return "";
  LineRead answer = in->ReadLine(ctx);
  return std::string(base::TrimSpace(answer.text));
}

base::Result<base::Secret> Prompter::Password(const base::Context& ctx, std::string_view prompt) {
  if (terminal && read_secret) {
    if (out != nullptr) {
      *out << prompt;
      out->flush();
    }
    return read_secret(ctx);
  }
  if (!in) return base::Fail(base::Wrap(kErrEndOfInput, "read password"));
  LineRead answer = in->ReadLine(ctx);
  // "last" at the end of the input comes with an error and still counts. An empty line has the
  // text "\n" and no error, so it gives an empty password, not a failure.
  if (answer.err && answer.text.empty()) {
    return base::Fail(base::Wrap(*answer.err, "read password"));
  }
  return base::Secret(PasswordLine(answer.text));
}

std::shared_ptr<BufferedReader> StdinLines() {
  static const std::shared_ptr<BufferedReader> lines = std::make_shared<BufferedReader>(
      std::make_unique<BomReader>(std::make_unique<FdReader>(STDIN_FILENO)));
  return lines;
}

std::shared_ptr<Prompter> StdPrompter() {
  auto p = std::make_shared<Prompter>();
  p->in = StdinLines();
  p->out = &std::cerr;
  p->terminal = ::isatty(STDIN_FILENO) == 1;
  // Reads the descriptor itself, past the buffer of StdinLines.
  p->read_secret = [](const base::Context& ctx) {
    return ReadSecret(ctx, STDIN_FILENO, std::cerr);
  };
  return p;
}

}  // namespace zumro::cli
