/*
 * Drives a Python helper process that plays the tray, sending one JSON request per call with its
 * "op" and turning the replies into structs. Start launches the helper and has to come before the
 * other calls. A failed call hands the helper's error on to the caller. WaitForMenu and
 * WaitForProperties are built from the simpler calls: they take a revision, read the state, test
 * it, and sleep until that revision is passed.
 */
#include "testbed/tray_host.h"

#include <fmt/format.h>

namespace zumro::testbed {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// For calls whose caller gives no timeout; the waits pass their own.
constexpr milliseconds kCallTimeout{10000};

// Builds the entry and, by recursion, everything below it. A key missing from the reply takes the
// default given here, so an entry without "toggle_state" gets -1, not 0, which would mean off.
TrayMenuEntry EntryOf(const base::Json& j) {
  TrayMenuEntry e;
  e.id = j.value("id", 0);
  e.type = j.value("type", std::string("standard"));
  e.label = j.value("label", std::string());
  e.shown = j.value("shown", std::string());
  e.enabled = j.value("enabled", true);
  e.visible = j.value("visible", true);
  e.toggle_type = j.value("toggle_type", std::string());
  e.toggle_state = j.value("toggle_state", -1);
  e.icon_name = j.value("icon_name", std::string());
  e.submenu = j.value("submenu", false);
  if (auto c = j.find("children"); c != j.end()) {
    for (const auto& child : *c) e.children.push_back(EntryOf(child));
  }
  return e;
}

std::vector<TrayIconImage> ImagesOf(const base::Json& j) {
  std::vector<TrayIconImage> out;
  // Anything but an array counts as no images.
  if (!j.is_array()) return out;
  for (const auto& i : j) {
    out.push_back({i.value("width", 0), i.value("height", 0), i.value("sha256", std::string())});
  }
  return out;
}

// Writes the entries below `e`, not `e` itself, so the root gets no line. Each level indents by
// two spaces: a disabled entry 5 at depth 1 reads `  [5] "_Quit" disabled`. The label is the one
// sent, with its access key mark.
void DescribeInto(const TrayMenuEntry& e, int depth, std::string& out) {
  for (const auto& c : e.children) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
    if (c.type == "separator") {
      out += "-----";
    } else {
      out += fmt::format("[{}] \"{}\"", c.id, c.label);
      if (!c.enabled) out += " disabled";
      if (c.toggle_type != "") out += fmt::format(" {}={}", c.toggle_type, c.toggle_state);
    }
    // Hidden entries, separators included, are printed and marked, as are their children, so a
    // failure message shows why Find passed them over.
    if (!c.visible) out += " hidden";
    out += "\n";
    DescribeInto(c, depth + 1, out);
  }
}

}  // namespace

// The result points into this tree, so it must not outlive the menu it was called on. Disabled
// entries are found too.
const TrayMenuEntry* TrayMenuEntry::Find(std::string_view text) const {
  for (const auto& c : children) {
    // Skips the whole subtree: a visible entry inside a hidden submenu is not found.
    if (!c.visible) continue;
    if (c.type != "separator" && c.shown == text) return &c;
    if (const auto* inner = c.Find(text)) return inner;
  }
  return nullptr;
}

std::vector<std::string> TrayMenuEntry::Shown() const {
  std::vector<std::string> out;
  for (const auto& c : children) {
    // Hidden entries leave no gap, so an index here need not be the index in `children`.
    if (c.visible) out.push_back(c.type == "separator" ? "-" : c.shown);
  }
  return out;
}

std::string Describe(const TrayMenuEntry& menu) {
  std::string out;
  DescribeInto(menu, 0, out);
  return out;
}

base::Status TrayHost::Start(const std::string& bus_address, Options options) {
  std::vector<std::string> args;
  if (!options.host) args.push_back("--no-host");
  // The helper finds the private bus through its environment, so the address must be that of a bus
  // already running.
  return helper_.Start(PythonHelper("tray_host.py", args),
                       {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus_address});
}

base::Status TrayHost::WaitItem(milliseconds timeout) {
  // The timeout goes to the helper as its own limit and also bounds the call.
  auto r = helper_.Call({{"op", "wait_item"}, {"timeout_ms", timeout.count()}}, timeout);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status TrayHost::WaitNoItem(milliseconds timeout) {
  auto r = helper_.Call({{"op", "wait_no_item"}, {"timeout_ms", timeout.count()}}, timeout);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::vector<std::string>> TrayHost::Items() {
  auto r = helper_.Call({{"op", "items"}}, kCallTimeout);
  if (!r) return base::Fail(r.error());
  return (*r)["items"].get<std::vector<std::string>>();
}

base::Result<TrayItemProperties> TrayHost::Properties() {
  auto r = helper_.Call({{"op", "properties"}}, kCallTimeout);
  if (!r) return base::Fail(r.error());
  const base::Json& p = (*r)["properties"];
  TrayItemProperties out;
  out.id = p.value("Id", std::string());
  out.title = p.value("Title", std::string());
  out.status = p.value("Status", std::string());
  out.category = p.value("Category", std::string());
  out.icon_name = p.value("IconName", std::string());
  // A property the item lacks leaves its field empty rather than failing the read.
  if (auto i = p.find("IconPixmap"); i != p.end()) out.icon_pixmap = ImagesOf(*i);
  if (auto t = p.find("ToolTip"); t != p.end() && t->is_object()) {
    out.tooltip_title = t->value("title", std::string());
    out.tooltip_text = t->value("text", std::string());
  }
  out.menu = p.value("Menu", std::string());
  // The whole reply is kept for properties without a field here and for the error text of
  // WaitForProperties.
  out.all = p;
  return out;
}

base::Result<TrayMenuEntry> TrayHost::Layout() {
  auto r = helper_.Call({{"op", "layout"}}, kCallTimeout);
  if (!r) return base::Fail(r.error());
  return EntryOf((*r)["layout"]);
}

base::Status TrayHost::AboutToShow(int id) {
  auto r = helper_.Call({{"op", "about_to_show"}, {"id", id}}, kCallTimeout);
  if (!r) return base::Fail(r.error());
  return {};
}

// Sends the text, not an id, so the helper picks the entry from it.
base::Status TrayHost::Click(std::string_view shown) {
  auto r = helper_.Call({{"op", "click"}, {"label", std::string(shown)}}, kCallTimeout);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<TrayHost::Revisions> TrayHost::Revision() {
  auto r = helper_.Call({{"op", "revisions"}}, kCallTimeout);
  if (!r) return base::Fail(r.error());
  return Revisions{(*r)["revisions"].value("layout", 0), (*r)["revisions"].value("item", 0)};
}

// `kind` is "layout" or "item", matching the fields of Revisions; `after` is a revision the caller
// has already seen.
base::Status TrayHost::WaitRevision(const char* kind, int after, milliseconds timeout) {
  auto r = helper_.Call(
      {{"op", "wait_revision"}, {"kind", kind}, {"after", after}, {"timeout_ms", timeout.count()}},
      timeout);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status TrayHost::WaitLayoutChange(int after, milliseconds timeout) {
  return WaitRevision("layout", after, timeout);
}

base::Status TrayHost::WaitItemChange(int after, milliseconds timeout) {
  return WaitRevision("item", after, timeout);
}

base::Result<TrayMenuEntry> TrayHost::WaitForMenu(std::function<bool(const TrayMenuEntry&)> done,
                                                  milliseconds timeout) {
  // One deadline covers all rounds, so a menu that keeps changing cannot extend the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The revision first: a change after the read moves it past this one.
    auto rev = Revision();
    // If the revision is 4 and the menu changes during the read, the wait for a revision past 4
    // ends at once and the menu is read again.
    if (!rev) return base::Fail(rev.error());
    auto menu = Layout();
    if (!menu) return base::Fail(menu.error());
    // Tested before the time is checked, so even a zero timeout gets one try.
    if (done(*menu)) return menu;
    // Rounds toward zero: with 0.4 ms left this is 0 and the loop ends.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !WaitLayoutChange(rev->layout, left)) {
      return base::Fail("the tray menu never became as expected; it reads:\n" + Describe(*menu));
    }
  }
}

// The same loop as WaitForMenu, but over the item revision, so a change that moves only the layout
// revision does not wake it.
base::Result<TrayItemProperties> TrayHost::WaitForProperties(
    std::function<bool(const TrayItemProperties&)> done, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto rev = Revision();
    if (!rev) return base::Fail(rev.error());
    auto props = Properties();
    if (!props) return base::Fail(props.error());
    if (done(*props)) return props;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !WaitItemChange(rev->item, left)) {
      return base::Fail("the tray item never became as expected; it reads " + props->all.dump());
    }
  }
}

}  // namespace zumro::testbed
