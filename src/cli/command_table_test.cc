/*
 * Checks that the table of commands agrees with what is built around it. One test holds the
 * printed usage to a literal copy. The other walks the rows once to learn where each name runs,
 * then uses that map as the reference for the engine's handlers and for the collections Commands
 * and LightCommands. The checks inside its loops print the command's name, so a failure points at
 * its row.
 */
#include "cli/command_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "cli/main.h"

namespace zumro::cli {
namespace {

// The usage text as the program has always printed it, byte for byte.
constexpr std::string_view kUsage =
    R"usage(Zumro Drive keeps your Zumro cloud storage mounted as a drive.

Usage:
  roverevodo                      start the Zumro Drive app (desktop builds)
  roverevodo daemon               run headless in the foreground (servers, systemd)
  roverevodo login [--email E] [--mount PATH|X:] [--password-stdin]
  roverevodo signup [--email E] [--name N] [--password-stdin] [--accept-terms] [--marketing]
  roverevodo password forgot [--email E]  email a link to choose a new password
  roverevodo logout [--discard-pending]
  roverevodo mount
  roverevodo unmount [--force]
  roverevodo status [--json]
  roverevodo uploads [--now] [--wait]
  roverevodo refresh
  roverevodo share <path> [--expires 7d] [--password] [--view-only] [--max-downloads N]
                                  create a link to a file or folder and print it
  roverevodo share <path> --copy  "Copy Zumro link": the item's link (or a new one) on the clipboard
  roverevodo share --list [<path>] | --revoke <share-id>
  roverevodo search <words…> [--type photos] [--in <path>] [--all] [--json]
                                  find files and folders by name (`roverevodo search --help` lists every filter)
  roverevodo pin <path>...        always keep files or folders on this computer (also offline)
  roverevodo unpin <path>...      stop keeping them (copies are freed when space is needed)
  roverevodo pinned [--json]      list the items held on this computer and whether each is complete
  roverevodo plan [--json]        show your plan, storage used and renewal
  roverevodo activity [--category C] [--devices] [--sign-out-others]
                                  your account's sign-ins and other activity; signed-in devices
  roverevodo plan --upgrade [<plan id>]  open the upgrade page in your browser
  roverevodo terms [--accept]     read and accept Zumro's Terms of Service and Privacy Policy
  roverevodo badges [--all] [--json]
                                  the badges you have earned and how close you are to the rest
  roverevodo mode [drive|native]  show or change how Zumro is presented (native: an Explorer folder on Windows)
  roverevodo quit [--force]
  roverevodo autostart enable|disable|status [--headless]
  roverevodo update check
  roverevodo uninstall [--keep-data|--remove-data] [--discard-pending] [--yes]
  roverevodo mcp [--allow-write]  serve Zumro to AI assistants (Model Context Protocol, stdio)
  roverevodo doctor
  roverevodo version
)usage";

// The literal ends with a line feed after its last command, so a missing final newline fails too.
// A change to the printed help needs the same change in kUsage.
TEST(CommandTable, UsageTextIsUnchanged) { EXPECT_EQ(UsageText(), kUsage); }

// Every row names a command that runs somewhere: the rows of one name agree
// on who runs it, the executable's own have their handler, and the engine
// has a handler for each of its commands and for nothing else.
TEST(CommandTable, EveryCommandHasOneHandlerWhereItRuns) {
  std::map<std::string_view, Runs> runs;
  for (const Command& c : CommandRows()) {
    // emplace leaves an existing entry alone: for a repeated name, it points at the first row's
    // value and first is false, so the next check compares later rows with the first.
    const auto [it, first] = runs.emplace(c.name, c.runs);
    EXPECT_EQ(it->second, c.runs) << c.name;
    EXPECT_EQ(static_cast<bool>(c.handler), c.runs == Runs::kExecutable) << c.name;
    // Compares addresses, not contents: a lookup must return the first row of that name, and the
    // very object in the table.
    if (first) EXPECT_EQ(FindCommand(c.name), &c) << c.name;
  }
  std::set<std::string_view> engine;
  for (const auto& [name, r] : runs) {
    if (r == Runs::kEngine) engine.insert(name);
  }
  std::set<std::string_view> handled;
  for (const auto& [name, f] : EngineHandlers()) {
    EXPECT_TRUE(f) << name;
    handled.insert(name);
  }
  // Comparing whole sets catches both an engine command without a handler and a handler whose name
  // no engine row has.
  EXPECT_EQ(handled, engine);
  for (const auto& [name, r] : runs) {
    // A kExecutable name must be in both collections, a kEngine name in Commands only, a
    // kFrontDoor name in neither.
    EXPECT_EQ(Commands().contains(name), r != Runs::kFrontDoor) << name;
    EXPECT_EQ(LightCommands().contains(name), r == Runs::kExecutable) << name;
  }
}

}  // namespace
}  // namespace zumro::cli
