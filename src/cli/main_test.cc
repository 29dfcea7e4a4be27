/*
 * Checks what a user sees from the command line: the layout of the usage text, which commands the
 * tables hold, how a command's result becomes an exit status and a message, and when the desktop
 * app's hook runs. The usage and table tests read the real tables. The mapping tests put fake
 * commands into a table of their own and go through Main with string streams, so the expected
 * texts are compared whole. The app tests install a hook and let Main build a real runtime in a
 * temporary home.
 */
#include "cli/main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/errors.h"
#include "apiv2/errors.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/runtime.h"
#include "version/version.h"

namespace zumro::cli {
namespace {

using namespace std::chrono_literals;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using ::testing::HasSubstr;

using Args = std::vector<std::string>;

// The usage text's lines, without their line ends.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Text after the last newline still counts as a line, but a closing newline adds no empty one:
    // "a\n\nb\n" gives "a", "" and "b".
    if (nl == std::string_view::npos) {
      out.emplace_back(text);
      break;
    }
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

// What standard error must hold for a name the table lacks: the quoted name, a blank line, then
// the whole usage text.
std::string Unknown(std::string_view name) {
  return "unknown command " + base::Quote(name) + "\n\n" + UsageText();
}

TEST(Usage, FormsInOrderWithTheirDescriptionColumns) {
  // Where a form's description is expected: nowhere, after the synopsis on the same line, or alone
  // on the line below.
  enum Where { kNone, kSame, kNext };
  struct Form {
    std::string_view synopsis;
    Where where;
  };
  // The order is part of the test, since the lines are walked once from top to bottom. A form
  // added to the usage text needs its entry at the same place here, and the line count below must
  // change with it.
  const Form forms[] = {
      {"roverevodo", kSame},
      {"roverevodo daemon", kSame},
      {"roverevodo login [--email E] [--mount PATH|X:] [--password-stdin]", kNone},
      {"roverevodo signup [--email E] [--name N] [--password-stdin] [--accept-terms] [--marketing]",
       kNone},
      {"roverevodo password forgot [--email E]", kSame},
      {"roverevodo logout [--discard-pending]", kNone},
      {"roverevodo mount", kNone},
      {"roverevodo unmount [--force]", kNone},
      {"roverevodo status [--json]", kNone},
      {"roverevodo uploads [--now] [--wait]", kNone},
      {"roverevodo refresh", kNone},
      {"roverevodo share <path> [--expires 7d] [--password] [--view-only] [--max-downloads N]",
       kNext},
      {"roverevodo share <path> --copy", kSame},
      {"roverevodo share --list [<path>] | --revoke <share-id>", kNone},
      {"roverevodo search <words\u2026> [--type photos] [--in <path>] [--all] [--json]", kNext},
      {"roverevodo pin <path>...", kSame},
      {"roverevodo unpin <path>...", kSame},
      {"roverevodo pinned [--json]", kSame},
      {"roverevodo plan [--json]", kSame},
      {"roverevodo activity [--category C] [--devices] [--sign-out-others]", kNext},
      {"roverevodo plan --upgrade [<plan id>]", kSame},
      {"roverevodo terms [--accept]", kSame},
      {"roverevodo badges [--all] [--json]", kNext},
      {"roverevodo mode [drive|native]", kSame},
      {"roverevodo quit [--force]", kNone},
      {"roverevodo autostart enable|disable|status [--headless]", kNone},
      {"roverevodo update check", kNone},
      {"roverevodo uninstall [--keep-data|--remove-data] [--discard-pending] [--yes]", kNone},
      {"roverevodo mcp [--allow-write]", kSame},
      {"roverevodo doctor", kNone},
      {"roverevodo version", kNone},
  };
  const std::string& usage = UsageText();
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage.back(), '\n');
  const std::vector<std::string> lines = Lines(usage);
  // 3 heading lines, 31 forms and 4 descriptions on lines of their own (the kNext forms) make 38.
  ASSERT_EQ(lines.size(), 38u) << usage;
  EXPECT_EQ(lines[0], "Zumro Drive keeps your Zumro cloud storage mounted as a drive.");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage:");

  const std::string indent(34, ' ');
  size_t at = 3;
  std::vector<std::string> descriptions;
  for (const Form& f : forms) {
    ASSERT_LT(at, lines.size()) << f.synopsis;
    const std::string& line = lines[at++];
    const std::string head = "  " + std::string(f.synopsis);
    ASSERT_TRUE(line.starts_with(head)) << "line " << at << ": " << line;
    const std::string rest = line.substr(head.size());
    // A kNext form must end right after its synopsis too; its description is checked after the
    // switch.
    switch (f.where) {
      case kNone:
      case kNext:
        EXPECT_EQ(rest, "") << line;
        break;
      case kSame: {
        // Padded to column 34, with at least two blanks.
        const size_t width = base::RuneCount(head);
        // "  roverevodo daemon" is 19 wide, so 15 blanks follow. "  roverevodo share <path>
        // --copy" is 32 wide and just fits with 2. "  roverevodo password forgot [--email E]" is
        // 40 wide, past the column, and gets the minimum of 2.
        const size_t pad = width + 2 <= 34 ? 34 - width : 2;
        ASSERT_GT(rest.size(), pad) << line;
        EXPECT_EQ(rest.substr(0, pad), std::string(pad, ' ')) << line;
        // Together with the check before it, this makes the padding exact: one blank more would
        // fail here.
        EXPECT_NE(rest[pad], ' ') << line;
        descriptions.push_back(rest.substr(pad));
        break;
      }
    }
    // Takes a second line for the same form, so that the next form starts at the line after the
    // description.
    if (f.where == kNext) {
      ASSERT_LT(at, lines.size());
      const std::string& next = lines[at++];
      ASSERT_TRUE(next.starts_with(indent)) << next;
      EXPECT_NE(next[34], ' ') << next;
      descriptions.push_back(next.substr(34));
    }
  }
  // Nothing may follow the last form.
  EXPECT_EQ(at, lines.size());
  // The file-manager entry's name, and the pointer to the search filters.
  EXPECT_THAT(descriptions, ::testing::Contains(::testing::StartsWith("\"Copy Zumro link\": ")));
  EXPECT_THAT(descriptions, ::testing::Contains(HasSubstr("search --help")));
}

TEST(Usage, ListsTheCommandsOfTheTableButNotTheHiddenOnes) {
  const std::vector<std::string_view> hidden = {"shortcut-appid", "uninstall-user",
                                                "uninstall-sweep", "uninstall-all-users"};
  // Works in both directions: a command that is not hidden must have a usage line, and a hidden
  // one must have none. A new command therefore needs either a usage form or an entry in the list
  // above.
  for (const auto& [name, handler] : Commands()) {
    const bool is_hidden = std::find(hidden.begin(), hidden.end(), name) != hidden.end();
    EXPECT_EQ(UsageText().find("  roverevodo " + name) != std::string::npos, !is_hidden) << name;
  }
  // The loop would pass over an empty table, so one listed and one hidden command are asked for by
  // name.
  EXPECT_TRUE(Commands().contains("daemon"));
  EXPECT_TRUE(Commands().contains("shortcut-appid"));
}

TEST(Program, TheExecutablesCommandsAreTheTablesOwn) {
  // A command the executable runs itself must also be in the engine's table, so that either table
  // knows it.
  for (const auto& [name, handler] : LightCommands()) {
    EXPECT_TRUE(Commands().contains(name)) << name;
  }
  // These two are engine commands; the executable has to load the module for them.
  EXPECT_FALSE(LightCommands().contains("login"));
  EXPECT_FALSE(LightCommands().contains("daemon"));
}

// The result mapping, through Main over a table of fake commands.
class MainTable : public ::testing::Test {
 protected:
  // Empties both streams first, so that a test with several runs sees the output of the latest one
  // only.
  int Run(const Args& args) {
    out_.str("");
    err_.str("");
    return Main(args, table_, out_, err_);
  }

  // Starts empty in each test, which adds the commands it needs; a name not added is an unknown
  // command.
  CommandTable table_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// The name itself is not passed on, and "--" reaches the handler untouched because only a FlagSet
// would interpret it. Names match by case: "Echo" does not find "echo" and gives status 2.
TEST_F(MainTable, HandlerGetsTheArgumentsAfterItsName) {
  Args got;
  table_["echo"] = [&](std::span<const std::string> args) -> base::Status {
    got.assign(args.begin(), args.end());
    out_ << "printed\n";
    return {};
  };
  EXPECT_EQ(Run({"echo", "-x", "--", "y"}), 0);
  EXPECT_EQ(got, (Args{"-x", "--", "y"}));
  EXPECT_EQ(out_.str(), "printed\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Run({"Echo"}), 2);
  EXPECT_EQ(err_.str(), Unknown("Echo"));
}

TEST_F(MainTable, ResultMapping) {
  const std::string pending_line = "2 file(s) (1.5 KB) have not finished uploading to Zumro.\n";
  // 2 files and 1500 bytes; the size is shown in decimal units, hence the 1.5 KB above.
  const base::Error pending = agent::PendingUploadsError(2, 1500);
  const std::string general =
      "Run `roverevodo uploads --now --wait` to finish them, then try again.\n";
  const std::string force =
      "Run `roverevodo uploads --now --wait` to finish them, or use --force to stop anyway (they "
      "upload next time Zumro Drive starts).\n";
  const std::string logout =
      "Run `roverevodo uploads --now --wait` to finish them, then log out. Or add "
      "--discard-pending to log out anyway: the unfinished files are deleted.\n";
  const std::string uninstall =
      "Run `roverevodo uploads --now --wait` to finish them, then uninstall again. Or add "
      "--discard-pending (with --keep-data they stay in the cache and upload if Zumro Drive is "
      "installed again; with --remove-data they are lost).\n";
  const std::string terms =
      "roverevodo: accept Zumro's Terms of Service and Privacy Policy first: run `roverevodo "
      "terms`, or in the Zumro Drive app choose Settings > Review terms\n";
  // The code, not the title, selects the hint: the cases below include a 403 with the code
  // "terms_required_soon", which gets the ordinary message.
  const base::Error terms_problem =
      apiv2::ProblemError({.status = 403, .code = "terms_required", .title = "Accept the terms"});
  // One run: the command's name, the result its fake handler returns, then the exact standard
  // error and exit status expected.
  struct Case {
    std::string command;
    base::Status result;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {"status", {}, "", 0},
      {"status", base::Fail("boom"), "roverevodo: boom\n", 1},
      // Outside text in an error reaches the terminal printable; the lines
      // of joined errors stay lines.
      {"pin", base::Fail("\"a\x1b]0;x\x07\xc2\x9b\xe2\x80\xae.txt\" is not in Zumro"),
       "roverevodo: \"a?]0;x???.txt\" is not in Zumro\n", 1},
      {"status", base::Fail(base::Join({base::Error("one\x1b"), base::Error("two")})),
       "roverevodo: one?\ntwo\n", 1},
      // The pending-uploads sentence is the engine's own, not its wrapper's.
      {"logout", base::Fail(base::Wrap(pending, "log out")), pending_line + logout, 3},
      {"unmount", base::Fail(pending), pending_line + force, 3},
      {"quit", base::Fail(base::Wrap(pending, "quit")), pending_line + force, 3},
      {"mode", base::Fail(pending), pending_line + general, 3},
      {"uninstall", base::Fail(pending), pending_line + general, 3},
      {"status", base::Fail(base::Join({base::Error("other"), pending})), pending_line + general,
       3},
      // The uninstall commands' own refusal, whatever the command.
      {"uninstall", base::Fail(UninstallPendingError(pending)), pending_line + uninstall, 3},
      {"uninstall", base::Fail(base::Wrap(UninstallPendingError(pending), "uninstall")),
       pending_line + uninstall, 3},
      {"logout", base::Fail(UninstallPendingError(pending)), pending_line + uninstall, 3},
      // The terms hint, also through wrapping; the cause is not kept.
      {"plan", base::Fail(terms_problem), terms, 1},
      {"plan", base::Fail(base::Wrap(terms_problem, "load plan")), terms, 1},
      {"plan", base::Fail(apiv2::ProblemError({.status = 403, .code = "terms_required_soon"})),
       "roverevodo: Zumro answered 403 (terms_required_soon)\n", 1},
  };
  for (const Case& c : cases) {
    // Replaces the handler an earlier case left under the same name. Holding c by reference is
    // fine, as the handler is only called within this turn of the loop.
    table_[c.command] = [&c](std::span<const std::string>) { return c.result; };
    EXPECT_EQ(Run({c.command}), c.status) << c.command << ": " << c.err;
    EXPECT_EQ(err_.str(), c.err) << c.command;
    EXPECT_EQ(out_.str(), "");
    // The mapping alone says the same.
    std::ostringstream err;
    EXPECT_EQ(ExitStatus(c.command, c.result, err), c.status);
    EXPECT_EQ(err.str(), c.err);
  }
}

// The flag set has already written its message to its own stream, so Main may only turn the
// outcome into a status: 2 for an undefined flag, 0 for help. The flag stream is separate here to
// show that err_ stays empty.
TEST_F(MainTable, AFlagSetThatEndedTheCommandPrintsNothingMore) {
  std::ostringstream flag_err;
  table_["x"] = [&](std::span<const std::string> args) -> base::Status {
    bool json = false;
    FlagSet flags("x");
    flags.Bool(&json, "json", false, "print JSON");
    return flags.Parse(args, flag_err);
  };
  EXPECT_EQ(Run({"x", "-nope"}), 2);
  EXPECT_EQ(err_.str(), "");
  EXPECT_THAT(flag_err.str(), HasSubstr("flag provided but not defined: -nope\n"));
  EXPECT_EQ(Run({"x", "--help"}), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Run({"x", "--json"}), 0);
}

// The text is the same as the pending error's, but neither As nor Is may find that error inside.
// Otherwise the exit mapping could take it for a plain pending error and give the advice of the
// command's name. The file and byte counts are still there, in UninstallPending, also through a
// wrapper.
TEST(UninstallPendingError, CarriesTheTextButNotThePendingError) {
  const base::Error pending = agent::PendingUploadsError(3, 999);
  const base::Error err = UninstallPendingError(pending);
  EXPECT_EQ(err.Text(), pending.Text());
  EXPECT_EQ(base::As<agent::PendingUploads>(err), nullptr);
  EXPECT_FALSE(base::Is(err, pending));
  const auto* u = base::As<UninstallPending>(base::Wrap(err, "uninstall"));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->pending.files, 3);
  EXPECT_EQ(u->pending.bytes, 999);
}

TEST(TermsHint, PassesEverythingElseUnchanged) {
  // Success has no error to look at and must come back as success.
  EXPECT_TRUE(TermsHint({}));
  const base::Error other = apiv2::ProblemError({.status = 401, .code = "invalid_credentials"});
  const base::Status st = TermsHint(base::Fail(other));
  ASSERT_FALSE(st);
  // SameAs compares with the very error passed in, so an equal text in a new error would not do.
  EXPECT_TRUE(st.error().SameAs(other));
  const base::Status hinted =
      TermsHint(base::Fail(apiv2::ProblemError({.status = 403, .code = "terms_required"})));
  ASSERT_FALSE(hinted);
  // The hint replaces the problem instead of wrapping it, so callers cannot reach the 403 any
  // more.
  EXPECT_EQ(base::As<apiv2::Problem>(hinted.error()), nullptr);
}

// The app branch with an app hook: a runtime for the hook's time, built in a
// fresh home.
class AppBranch : public ::testing::Test {
 protected:
  // Has to happen before Main builds the runtime, which takes its folders from the environment;
  // this keeps the test's files under home_.
  void SetUp() override {
    env_.Set("RIDIZAZ_HOME", home_.path());
    env_.Set("HOME", home_.path());
    env_.Set("XDG_CONFIG_HOME", home_.Join("xdg"));
  }
  // AppHook is one object for the whole process, and the hooks below capture locals of their test
  // by reference. Without the reset a later test could call a hook whose locals are gone.
  void TearDown() override { AppHook() = nullptr; }

  base::testing::ScopedEnv env_;
  TempDir home_{"cli-app-"};
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(AppBranch, RunsTheHookWithTheAutostartFlagAndItsStatus) {
  std::vector<bool> calls;
  // Keeps the runtime object alive after Main has closed it, so that its folders and log can be
  // checked at the end.
  std::shared_ptr<Runtime> seen;
  AppHook() = [&](std::shared_ptr<Runtime> rt, bool autostart) {
    calls.push_back(autostart);
    seen = rt;
    rt->log.Info("app ran");
    // A value unlike the program's own statuses 0 to 3, so a 7 from Main can only be the hook's.
    return 7;
  };
  const CommandTable table;
  EXPECT_EQ(Main({}, table, out_, err_), 7);
  EXPECT_EQ(Main(Args{"--autostart"}, table, out_, err_), 7);
  EXPECT_EQ(Main(Args{"--autostart", "--whatever", "x"}, table, out_, err_), 7);
  // False for the run without arguments, true for both with --autostart; arguments after it do not
  // matter.
  EXPECT_EQ(calls, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->dirs, paths::Under(home_.path()));
  EXPECT_THAT(ReadFileOrEmpty(seen->dirs.AppLog()), HasSubstr("msg=\"app ran\""));
  // Not an app branch: the table's lookup.
  EXPECT_EQ(Main(Args{"--autostart=1"}, table, out_, err_), 2);
  // Still three: the last run ended in the lookup, where the empty table gave status 2.
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(AppBranch, ARuntimeThatCannotBeBuiltIsStatusOne) {
  // A regular file stands where a parent folder is needed, so creating "file/home" fails whatever
  // the user's permissions.
  base::testing::WriteFileOrDie(home_.Join("file"), "");
  env_.Set("RIDIZAZ_HOME", home_.Join("file/home"));
  bool ran = false;
  AppHook() = [&](std::shared_ptr<Runtime>, bool) {
    ran = true;
    return 0;
  };
  EXPECT_EQ(Main({}, CommandTable{}, out_, err_), 1);
  // The hook is installed but must not run, since there is no runtime to give it.
  EXPECT_FALSE(ran);
  EXPECT_THAT(err_.str(), ::testing::StartsWith("Zumro Drive: create "));
  EXPECT_THAT(err_.str(), ::testing::EndsWith("\n"));
}

}  // namespace
}  // namespace zumro::cli
