/*
 * Checks the readers and prompts in three settings. Fixed strings and pipes feed known bytes
 * through the decoder and Prompter, a pipe kept open shows that a cancelled context ends a read,
 * and a terminal made for the test shows what is echoed. For that last part the test program
 * starts itself again with PromptPty.Child as its one test; the child writes what it saw to a
 * file, and the parent compares that file and the terminal's screen.
 */
#include "cli/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "cli/signals.h"
#include "cli/testing.h"

namespace zumro::cli {
namespace {

using namespace std::chrono_literals;

// A pipe holding data; the writing end is closed at once unless asked to
// stay open (then Write and CloseWriter feed it later).
class Pipe {
 public:
  // The data is written before anyone reads, so it has to fit into the pipe's buffer or the write
  // would block. The longest input here is 2 + 4092 + 4 + 6000 = 10098 bytes.
  explicit Pipe(std::string_view data = "", bool keep_open = false) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
    Write(data);
    if (!keep_open) CloseWriter();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseWriter();
    ::close(read_);
  }

  int read_fd() const { return read_; }
  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(write_, data.data(), data.size());
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // write_ becomes -1 so that a second call, such as the destructor's, does not close a number
  // that may be in use again.
  void CloseWriter() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Everything r gives until its end, reading buf_size bytes at a time.
std::string ReadAll(Reader& r, size_t buf_size) {
  std::string out;
  std::vector<char> buf(buf_size);
  for (;;) {
    base::Result<size_t> n = r.Read(base::Context::Background(), buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), kErrEndOfInput)) << n.error().Text();
      return out;
    }
    out.append(buf.data(), *n);
  }
}

// The UTF-16 bytes of s, with the byte-order mark when asked.
std::string Utf16(std::u16string_view s, bool big_endian, bool mark = true) {
  std::string out;
  auto put = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8);
    const char lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  };
  // One unit gives both marks: FEFF is written as FF FE in little-endian order and as FE FF in
  // big-endian order.
  if (mark) put(0xFEFF);
  for (char16_t u : s) put(u);
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PasswordLine, RemovesLineEndsAndALeadingMarkOnly) {
  struct Case {
    std::string line;
    std::string password;
  };
  // The cases mark the limits: a carriage return inside the line stays, the first two bytes of a
  // mark without the third stay, and of two marks one goes.
  const std::vector<Case> cases = {
      {"pw\n", "pw"},
      {"pw\r\n", "pw"},
      {"pw\r\n\r\n\n\r", "pw"},
      {"pw", "pw"},
      {" p w \t\n", " p w \t"},
      {"\xEF\xBB\xBFpw\r\n", "pw"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBFpw", "\xEF\xBB\xBFpw"},
      {"\xEF\xBBpw", "\xEF\xBBpw"},
      {"p\rw\n", "p\rw"},
      {"\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PasswordLine(c.line), c.password) << ::testing::PrintToString(c.line);
  }
}

TEST(BomDecode, PipedInput) {
  // The 2046 letters put a surrogate pair across the 4096-byte buffer. Mark and letters take 2 +
  // 4092 = 4094 bytes, so the first fill ends after the pair's first half, 3D D8, which the
  // decoder must hold back. The 3000 euro signs then grow from 2 to 3 bytes each, more text than
  // one read of 4096 returns.
  const std::string long_text = Repeat("a", 2046) + "\U0001F600" + Repeat("\u20AC", 3000);
  struct Case {
    std::string name;
    std::string input;
    std::string text;
  };
  // The expected texts show how much one error costs. In the ill-formed UTF-8 case FF, C3, E2, 82,
  // C0 and AF each become one U+FFFD, and the bytes after them are read normally. UTF-16 without a
  // mark is taken as UTF-8, so its zero bytes stay.
  const std::vector<Case> cases = {
      {"UTF-16LE with its mark", Utf16(u"p\u00e4\u20ac\U0001F600 x\r\n", false),
       "p\u00e4\u20ac\U0001F600 x\r\n"},
      {"UTF-16BE with its mark", Utf16(u"p\u00e4\u20ac\U0001F600 x\r\n", true),
       "p\u00e4\u20ac\U0001F600 x\r\n"},
      {"UTF-8 with a mark", "\xEF\xBB\xBFp\u00e4\u20ac\U0001F600\n", "p\u00e4\u20ac\U0001F600\n"},
      {"UTF-8 without a mark", "p\u00e4\u20ac\U0001F600\n", "p\u00e4\u20ac\U0001F600\n"},
      {"ill-formed UTF-8",
       "a\xFF"
       "b\xC3(\xE2\x82x\xC0\xAF\n",
       "a\uFFFDb\uFFFD(\uFFFD\uFFFDx\uFFFD\uFFFD\n"},
      {"FF without FE", "\xFFxy\n", "\uFFFDxy\n"},
      {"FE without FF", "\xFE\x41",
       "\uFFFD"
       "A"},
      {"FF alone", "\xFF", "\uFFFD"},
      {"a cut mark", "\xEF\xBB", "\uFFFD\uFFFD"},
      {"unpaired surrogates",
       Utf16(u"\xD800"
             u"A\xDC00"
             u"B\U0001F600\xD800",
             false),
       "\uFFFD"
       "A\uFFFD"
       "B\U0001F600\uFFFD"},
      {"a high surrogate before another", Utf16(u"\xD800\U0001F600", true), "\uFFFD\U0001F600"},
      {"an odd last byte", Utf16(u"A", true) + "\x01", "A\uFFFD"},
      {"a later UTF-8 mark",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "a",
       "\uFEFF"
       "a"},
      {"a later UTF-16 mark",
       Utf16(u"\uFEFF"
             u"A",
             false),
       "\uFEFF"
       "A"},
      {"UTF-16 without a mark", std::string("p\0w\0", 4), std::string("p\0w\0", 4)},
      {"empty", "", ""},
      {"long UTF-16",
       Utf16(u"", false) +
           [&] {
             std::string s;
             // Lengths are passed where a literal contains zero bytes, at which a conversion from
             // char* would stop. The units are 0061, then D83D DE00, then 20AC, low byte first.
             for (int i = 0; i < 2046; ++i) s += std::string("a\0", 2);
             s += std::string("\x3D\xD8\x00\xDE", 4);
             for (int i = 0; i < 3000; ++i) s += "\xAC\x20";
             return s;
           }(),
       long_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard input as the commands read it.
    Pipe pipe(c.input);
    BomReader piped(std::make_unique<FdReader>(pipe.read_fd()));
    EXPECT_EQ(ReadAll(piped, 4096), c.text);
    // Split everywhere: one byte a read on both sides.
    std::unique_ptr<Reader> split = BomDecode(std::make_unique<StringReader>(c.input, 1));
    EXPECT_EQ(ReadAll(*split, 1), c.text);
  }
}

TEST(BomDecode, UsesALargeEnoughBufferedReaderAsItIs) {
  // A reader that has read ahead already must not lose those bytes.
  auto buffered =
      std::make_unique<BufferedReader>(std::make_unique<StringReader>(Utf16(u"one\ntwo\n", false)));
  // The peek pulls all 18 bytes into the buffer and leaves the source exhausted, so the text below
  // can only come from what was read ahead.
  ASSERT_TRUE(buffered->Peek(base::Context::Background(), 4));
  std::unique_ptr<Reader> decoded = BomDecode(std::move(buffered));
  EXPECT_EQ(ReadAll(*decoded, 3), "one\ntwo\n");
}

TEST(Prompter, AnswersComeFromOneBufferedReader) {
  // The first read takes all four lines from the pipe. The later answers therefore have to come
  // from the same buffer, and a reader made per prompt would find nothing.
  Pipe pipe(" ann@example.com \r\n\xEF\xBB\xBF pw \t\r\n\nlast");
  std::ostringstream out;
  Prompter p{
      .in = std::make_shared<BufferedReader>(
          std::make_unique<BomReader>(std::make_unique<FdReader>(pipe.read_fd()))),
      .out = &out,
      .terminal = false,
  };
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(p.Line(ctx, "E-mail: "), "ann@example.com");
  base::Result<base::Secret> pw = p.Password(ctx, "Password: ");
  ASSERT_TRUE(pw) << pw.error().Text();
  EXPECT_EQ(pw->Reveal(), " pw \t");
  EXPECT_EQ(p.Line(ctx, "Name: "), "");
  pw = p.Password(ctx, "Password: ");
  ASSERT_TRUE(pw) << pw.error().Text();
  EXPECT_EQ(pw->Reveal(), "last");
  // The input is exhausted.
  pw = p.Password(ctx, "Password: ");
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().Text(), "read password: EOF");
  EXPECT_TRUE(base::Is(pw.error(), kErrEndOfInput));
  EXPECT_EQ(p.Line(ctx, "Again: "), "");
  // Piped passwords are read without a prompt.
  EXPECT_EQ(out.str(), "E-mail: Name: Again: ");
}

TEST(Prompter, PipedUtf16Password) {
  for (bool big : {false, true}) {
    // In little-endian order the line ends in 0D 00 0A 00. A search for 0A in the raw bytes would
    // leave the last 00 to the next line, which is why decoding sits beneath the line buffer.
    Pipe pipe(Utf16(u" p\u00e4ss\r\n", big));
    Prompter p{.in = std::make_shared<BufferedReader>(
                   std::make_unique<BomReader>(std::make_unique<FdReader>(pipe.read_fd())))};
    base::Result<base::Secret> pw = p.Password(base::Context::Background(), "Password: ");
    ASSERT_TRUE(pw) << pw.error().Text();
    EXPECT_EQ(pw->Reveal(), " p\u00e4ss") << big;
  }
}

TEST(Prompter, EmptyPrompterAsksNothing) {
  Prompter p;
  EXPECT_EQ(p.Line(base::Context::Background(), "E-mail: "), "");
  base::Result<base::Secret> pw = p.Password(base::Context::Background(), "Password: ");
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().Text(), "read password: EOF");
}

TEST(Prompter, TerminalPasswordGoesThroughReadSecret) {
  const base::Error refused("no terminal today");
  std::ostringstream out;
  int calls = 0;
  bool fail = false;
  // in holds "piped" so that a password taken from the wrong source would show.
  Prompter p{
      .in = std::make_shared<BufferedReader>(std::make_unique<StringReader>("piped\n")),
      .out = &out,
      .terminal = true,
      .read_secret = [&](const base::Context&) -> base::Result<base::Secret> {
        ++calls;
        if (fail) return base::Fail(refused);
        return base::Secret("typed");
      },
  };
  base::Result<base::Secret> pw = p.Password(base::Context::Background(), "Password: ");
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->Reveal(), "typed");
  fail = true;
  pw = p.Password(base::Context::Background(), "Again: ");
  ASSERT_FALSE(pw);
  // The error of read_secret is handed on as it is, without the "read password" prefix of the
  // piped path.
  EXPECT_TRUE(pw.error().SameAs(refused));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out.str(), "Password: Again: ");
}

TEST(Reading, EndsWhenTheContextEnds) {
  // With the writer open and no data, the read can end only through the context.
  Pipe pipe("", /*keep_open=*/true);
  Prompter p{.in = std::make_shared<BufferedReader>(
                 std::make_unique<BomReader>(std::make_unique<FdReader>(pipe.read_fd())))};
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    base::Result<base::Secret> pw = p.Password(ctx, "Password: ");
    ASSERT_FALSE(pw);
    EXPECT_TRUE(base::Is(pw.error(), base::kErrCanceled)) << pw.error().Text();
    EXPECT_EQ(pw.error().Text(), "read password: context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(p.Line(ctx, ""), "");
  }
  // The interrupted first read decided nothing: a mark that comes later
  // still selects UTF-16.
  pipe.Write(Utf16(u"pw\n", false));
  pipe.CloseWriter();
  base::Result<base::Secret> pw = p.Password(base::Context::Background(), "Password: ");
  ASSERT_TRUE(pw) << pw.error().Text();
  // If the interrupted read had settled on a mode, the mark FF FE would have become part of the
  // password.
  EXPECT_EQ(pw->Reveal(), "pw");
}

TEST(Reading, FailureOfTheDescriptor) {
  base::testing::TempDir dir;
  // A directory can be opened for reading, but read on it fails with EISDIR, which gives a real
  // failure without a faulty device.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdReader reader(fd);
  char buf[16];
  base::Result<size_t> n = reader.Read(base::Context::Background(), buf);
  ::close(fd);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "read /dev/stdin: is a directory");
  EXPECT_EQ(base::ErrnoOf(n.error()), EISDIR);
}

// --- On a terminal ----------------------------------------------------------

// The process on the terminal: the test program itself, started again to run
// only PromptPty.Child, which reports to the file this variable names.
constexpr char kChildReport[] = "ZUMRO_CLI_PTY_REPORT";

TEST(PromptPty, Child) {
  const char* report = std::getenv(kChildReport);
  if (report == nullptr) GTEST_SKIP() << "the terminal tests run this in a process of their own";

  // An interrupt ends the context, as in the commands.
  SignalContext interrupt(base::Context::Background(), {SIGINT});
  std::shared_ptr<Prompter> p = StdPrompter();
  base::Result<base::Secret> pw = p->Password(interrupt.ctx(), "Password: ");
  termios after{};
  ::tcgetattr(STDIN_FILENO, &after);
  interrupt.Release();

  std::ofstream out(report);
  // The parent compares these three lines as a whole, so their order and wording are fixed. after
  // was read once Password had returned and shows whether the echo is back.
  out << "terminal=" << p->terminal << "\n";
  out << "echo=" << ((after.c_lflag & ECHO) != 0) << "\n";
  out << (pw ? "password=" + pw->Reveal() : "error=" + pw.error().Text()) << "\n";
}

// The password prompt on a new terminal, keys typed once the prompt is shown
// and the echo is off: what the terminal showed, and what the child reported.
struct PromptRun {
  std::string screen;
  std::string report;
};

PromptRun RunPromptOnTerminal(std::string_view keys) {
  base::testing::TempDir dir;
  const std::string report = dir.Join("report");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // The variable goes only into the child's copy of the environment, so PromptPty.Child still
  // skips itself in this process.
  env.push_back(std::string(kChildReport) + "=" + report);
  // The test framework's own output stays off the terminal.
  testing::TerminalRun run = testing::TypeAtPasswordPrompt(
      {base::testing::SelfExe(), "--gtest_filter=PromptPty.Child"}, env, keys,
      /*quiet_stdout=*/true);
  EXPECT_EQ(run.status, 0);
  return PromptRun{.screen = run.screen, .report = base::testing::ReadFileOrEmpty(report)};
}

TEST(PromptPty, PasswordIsNotEchoedAndTheLineIsEnded) {
  PromptRun run = RunPromptOnTerminal("s3cret word\n");
  EXPECT_EQ(run.report, "terminal=1\necho=1\npassword=s3cret word\n");
  // The prompt, then only the line end the prompter wrote itself.
  EXPECT_EQ(run.screen, "Password: \r\n");
}

TEST(PromptPty, InterruptedPasswordRestoresTheTerminal) {
  // 03 is Ctrl-C. The terminal turns it into SIGINT, the context ends, and the wait for input
  // wakes up. "s3c" has no line end, so the terminal does not hand it to the reader.
  PromptRun run = RunPromptOnTerminal("s3c\x03");
  EXPECT_EQ(run.report, "terminal=1\necho=1\nerror=context canceled\n");
  // The "\n" written by ReadSecret reaches the screen as "\r\n" through the terminal's output
  // processing, on this path too.
  EXPECT_EQ(run.screen, "Password: \r\n");
}

}  // namespace
}  // namespace zumro::cli
