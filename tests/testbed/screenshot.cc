/*
 * Finds X windows and takes their pictures by running command-line tools and reading their text
 * output. RunTool starts each program and turns a failed exit into an error. The window searches
 * take ids from an xwininfo listing, then ask for each match's geometry through XWindowById and
 * Parse. Screenshot dumps a window with xwd, converts the dump to PNG and has ReadPicture measure
 * the result.
 */
#include "testbed/screenshot.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "base/process.h"
#include "base/text.h"

namespace zumro::testbed {
namespace {

base::Result<std::string> RunTool(const std::vector<std::string>& argv,
                                  const std::string& display) {
  // A UTF-8 locale: in the C locale xwininfo prints a UTF-8 window name as
  // a conversion failure.
  auto ran = base::Run(base::Context::Background(), argv,
                       {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "DISPLAY=" + display});
  if (!ran) return base::Fail(ran.error());
  // A tool that ran but failed is an error too; its text joins the program's path, the exit status
  // and what it wrote to stderr.
  if (!ran->status.Success()) {
    return base::Fail(argv[0] + ": " + ran->status.String() + ": " +
                      std::string(base::TrimSpace(ran->stderr_data)));
  }
  return std::move(ran->stdout_data);
}

// The value after `key` on its line of xwininfo's report.
std::string Field(const std::string& report, std::string_view key) {
  const size_t at = report.find(key);
  if (at == std::string::npos) return "";
  const size_t end = report.find('\n', at);
  // On a last line without a newline, end is npos; the length is then huge and substr stops at the
  // end of the report.
  return std::string(base::TrimSpace(report.substr(at + key.size(), end - at - key.size())));
}

base::Result<XWindow> Parse(const std::string& report) {
  XWindow w;
  const std::string id = Field(report, "Window id:");
  if (id.empty()) return base::Fail("xwininfo printed no window: " + report);
  // The field holds the id followed by the window's name, so it is cut at the first space; base 16
  // accepts the 0x prefix.
  w.id = std::stoul(id.substr(0, id.find(' ')), nullptr, 16);
  w.x = std::stoi(Field(report, "Absolute upper-left X:"));
  w.y = std::stoi(Field(report, "Absolute upper-left Y:"));
  w.width = std::stoi(Field(report, "Width:"));
  w.height = std::stoi(Field(report, "Height:"));
  w.viewable = Field(report, "Map State:") == "IsViewable";
  return w;
}

}  // namespace

base::Result<std::vector<XWindow>> FindXWindows(const std::string& display,
                                                std::string_view title) {
  // The tree lists each window as `0x… "name": (…)`, children front to back.
  auto out = RunTool({"/usr/bin/xwininfo", "-root", "-tree"}, display);
  if (!out) return base::Fail(out.error());
  // The quotes and the text after them make the match exact: the title "Sign" does not match a
  // window named "Sign In".
  const std::string named = " \"" + std::string(title) + "\": (";
  std::vector<XWindow> found;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.starts_with("0x")) continue;
    const size_t end = trimmed.find(' ');
    // The match must begin right behind the id, at position 0 of the remainder, so the same text
    // later in the line does not count.
    if (end == std::string_view::npos || trimmed.substr(end).find(named) != 0) continue;
    const unsigned long id = std::stoul(std::string(trimmed.substr(0, end)), nullptr, 16);
    // A window can go between the two looks; it is then not among them.
    if (auto win = XWindowById(display, id)) found.push_back(*win);
  }
  return found;
}

base::Result<XWindow> FindXWindow(const std::string& display, std::string_view title) {
  auto all = FindXWindows(display, title);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return base::Fail("xwininfo: no window named \"" + std::string(title) + "\"");
  // A program may own several windows of one name, some of them unmapped; the viewable one is
  // preferred, whatever its place in the list.
  for (const XWindow& w : *all) {
    if (w.viewable) return w;
  }
  return all->front();
}

base::Result<XWindow> XWindowById(const std::string& display, unsigned long id) {
  auto out = RunTool({"/usr/bin/xwininfo", "-id", std::to_string(id)}, display);
  if (!out) return base::Fail(out.error());
  return Parse(*out);
}

base::Result<std::string> DescribeTopLevelWindows(const std::string& display) {
  auto out = RunTool({"/usr/bin/xwininfo", "-root", "-children"}, display);
  if (!out) return base::Fail(out.error());
  std::string text;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view trimmed = base::TrimSpace(line);
    const size_t end = trimmed.find(' ');
    if (!trimmed.starts_with("0x") || end == std::string_view::npos) continue;
    const std::string_view rest = trimmed.substr(end + 1);
    if (!rest.starts_with("\"")) continue;  // no name
    // Keeps both quotes: in `"Sign In": (` the closing quote is at index 8, so the first 9
    // characters are taken.
    const std::string_view name = rest.substr(0, rest.find("\": ") + 1);
    const unsigned long id = std::stoul(std::string(trimmed.substr(0, end)), nullptr, 16);
    auto win = XWindowById(display, id);
    if (!win) continue;  // gone between the two looks
    text += fmt::format("{} {} {}x{}+{}+{} {}\n", trimmed.substr(0, end), name, win->width,
                        win->height, win->x, win->y, win->viewable ? "viewable" : "not viewable");
  }
  return text;
}

base::Result<Picture> Screenshot(const std::string& display, unsigned long window,
                                 const std::string& png_path) {
  const std::string dump = png_path + ".xwd";
  auto shot =
      RunTool({"/usr/bin/xwd", "-silent", "-id", std::to_string(window), "-out", dump}, display);
  if (!shot) return base::Fail(shot.error());
  // The prefixes name the formats outright, so the conversion does not depend on the ending of
  // png_path.
  auto converted = RunTool({"/usr/bin/convert", "xwd:" + dump, "png:" + png_path}, display);
  std::error_code ec;
  // The dump goes whether or not the conversion worked, so this comes before the check of
  // converted; a failed removal is ignored.
  std::filesystem::remove(dump, ec);
  if (!converted) return base::Fail(converted.error());
  return ReadPicture(png_path);
}

base::Result<Picture> ReadPicture(const std::string& path) {
  // identify reads the file alone and needs no X server, hence the empty display. The format
  // prints width, height and the number of distinct colours.
  auto out = RunTool({"/usr/bin/identify", "-format", "%w %h %k", path}, "");
  if (!out) return base::Fail(out.error());
  Picture p;
  std::istringstream in(*out);
  // All three numbers must be read; a shorter or different output is returned as the error's text.
  if (!(in >> p.width >> p.height >> p.colors)) return base::Fail("identify printed " + *out);
  return p;
}

}  // namespace zumro::testbed
