// Terminal prompts of the command line, and the reading of standard input
// behind them.
//
// A Prompter asks the person at the terminal: a visible answer with Line, a
// password with Password (without echo on a terminal, as one line from a
// pipe). Its answers come from one buffered reader over standard input
// (StdinLines), shared by every prompt of the process so that no prompt
// loses what an earlier one read ahead. That reader decodes piped input: a
// leading UTF-8 byte-order mark is dropped, text that starts with the UTF-16
// mark FF FE or FE FF is turned into UTF-8, and ill-formed input becomes
// U+FFFD, so a password piped from a tool that writes UTF-16 arrives as it
// was typed.
//
//   std::shared_ptr<cli::Prompter> p = cli::StdPrompter();
//   std::string email = p->Line(ctx, "E-mail: ");
//   auto password = p->Password(ctx, "Password: ");
//   if (!password) return base::Fail(password.error());
//
// Every read takes a context and ends promptly when it ends (the command's
// context ends on an interrupt); a password read on the terminal then
// switches the echo back on, ends the prompt's line and returns the
// context's error.
//
// Not thread-safe: a prompter and its readers belong to the command's main
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace zumro::cli {

// A read at the end of the input.
inline const base::Error kErrEndOfInput{"EOF"};

// A source of bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes (buf is not empty): how many (at least
  // one), kErrEndOfInput when the input is exhausted, the context's error
  // when it ended first, or the failure.
  virtual base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) = 0;
};

// Reads a descriptor it does not own (standard input, a pipe, a terminal).
// A wait for input ends when the context ends; a descriptor in non-blocking
// mode is waited for like any other. Failures read "read <name>: <cause>".
class FdReader : public Reader {
 public:
  explicit FdReader(int fd, std::string name = "/dev/stdin");
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override;

 private:
  int fd_;
  std::string name_;
};

// Reads a fixed text, at most chunk bytes a read (0: as many as asked for).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string text, size_t chunk = 0)
      : text_(std::move(text)), chunk_(chunk) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override;

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The result of reading up to a line end: what was read, the "\n"
// included when there was one; err when the input ended or failed (or the
// context ended) before a line end.
struct LineRead {
  std::string text;
  std::optional<base::Error> err;
};

// A buffered reader with a fixed buffer.
class BufferedReader : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedReader(std::unique_ptr<Reader> src, size_t size = kDefaultSize);

  size_t Size() const { return buf_.size(); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override;

  // Up to n bytes (n at most Size()) without consuming them; fewer only when
  // the input ended or failed first. A failure after some bytes waits for the
  // next read; with no bytes at all it is the result.
  base::Result<std::string_view> Peek(const base::Context& ctx, size_t n);
  // Consumes n bytes of what Peek gave.
  void Discard(size_t n);

  // Reads up to and including the next "\n", or to the end of the input.
  LineRead ReadLine(const base::Context& ctx);

 private:
  // Reads once more into the free end of the buffer; the failure when
  // nothing came.
  std::optional<base::Error> Fill(const base::Context& ctx);
  // The failure held for the next read, handed out once.
  base::Error TakeErr();

  std::unique_ptr<Reader> src_;
  std::string buf_;
  size_t r_ = 0;  // first unread byte
  size_t w_ = 0;  // end of the buffered bytes
  std::optional<base::Error> err_;
};

// A reader that decodes another one (BomDecode) from its first read on.
class BomReader : public Reader {
 public:
  explicit BomReader(std::unique_ptr<Reader> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override;

 private:
  std::unique_ptr<Reader> r_;
  std::unique_ptr<Reader> src_;
};

// A reader giving r's text as UTF-8. Its first read looks at the first
// bytes: EF BB BF is dropped and the rest read as UTF-8; FF FE and FE FF are
// dropped and the rest read as UTF-16, little- and big-endian (a mark later
// in the text is a character like any other); anything else is read as
// UTF-8; an empty input stays empty. Each ill-formed UTF-8 byte, an unpaired
// UTF-16 surrogate and an odd last byte of UTF-16 become U+FFFD. r is read
// through a buffer of 4096 bytes (r itself when it is a BufferedReader with
// at least that much).
std::unique_ptr<Reader> BomDecode(std::unique_ptr<Reader> r);

// A password line as it was piped: every trailing "\r" and "\n" removed,
// then a leading UTF-8 byte-order mark; blanks and tabs stay.
std::string PasswordLine(std::string_view line);

// Reads one line from the terminal fd with the echo switched off, switches
// it back on, writes "\n" to err (the Enter was not echoed) and returns the
// line without its end. At the end of the input, a line without an end is
// the answer, none at all kErrEndOfInput; when the context ends first, its
// error.
base::Result<base::Secret> ReadSecret(const base::Context& ctx, int fd, std::ostream& err);

// Asks and reads answers. The empty prompter (every field unset, terminal
// false) belongs to the desktop app and the watchers: it asks nothing, its
// Line is empty and its Password fails.
struct Prompter {
  // Where answers come from.
  std::shared_ptr<BufferedReader> in{};
  // Where prompts go; not owned.
  std::ostream* out = nullptr;
  // Whether a person answers at a terminal: only then are questions asked
  // that make sense to a person alone (a repeated password, an agreement, a
  // two-step code). Commands may clear it to treat a terminal as a pipe.
  bool terminal = false;
  // Reads one password line without echo.
  std::function<base::Result<base::Secret>(const base::Context&)> read_secret{};

  // Writes the prompt as it is and reads one line from in: the answer
  // without leading and trailing white space. A failed read is no error:
  // the answer is what was read, often nothing.
  std::string Line(const base::Context& ctx, std::string_view prompt);

  // On a terminal: writes the prompt and hands on what read_secret gives
  // (without read_secret a terminal is read like a pipe). Otherwise, without
  // a prompt: the PasswordLine of one line from in (a
  // last line without an end included); "read password: <cause>" when
  // nothing at all could be read.
  base::Result<base::Secret> Password(const base::Context& ctx, std::string_view prompt);
};

// The one buffered reader (4096 bytes) of the process over a BomReader on
// standard input; every call gives the same one.
std::shared_ptr<BufferedReader> StdinLines();

// A prompter reading StdinLines, prompting on standard error, a terminal
// when standard input is one, reading secrets from standard input with
// ReadSecret.
std::shared_ptr<Prompter> StdPrompter();

}  // namespace zumro::cli
