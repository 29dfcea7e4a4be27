/*
 * Connects commands to a running instance, turns their path arguments into storage paths and
 * formats what they print. The environment's variables lead to the directories, and these to the
 * control socket and the settings file. DriveRoots asks both the instance and the settings for
 * mount folders, and ZumroPath tests an argument against that list in order, so the order of the
 * roots decides which one wins. The output helpers work on plain strings and need no connection.
 */
#include "cli/control.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "agent/mount_folder.h"
#include "base/slashpath.h"
#include "base/text.h"
#include "config/settings.h"

namespace zumro::cli {
namespace {

constexpr std::string_view kStoragePrefix = "zumro:";
// Starts with "; " because WithClient appends it directly to the text of the connection error.
constexpr std::string_view kStartHint = "; start the Zumro Drive app or run `roverevodo daemon`";

// The path's parts between "/" and "\" separators, without empty and "."
// parts, joined with "/".
std::string StoragePath(std::string_view p) {
  std::string out;
  while (!p.empty()) {
    const size_t sep = p.find_first_of("/\\");
    const std::string_view part = p.substr(0, sep);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    // Must come before the step past the separator: npos + 1 wraps to 0, nothing would be removed
    // and the loop would not end.
    if (sep == std::string_view::npos) break;
    p.remove_prefix(sep + 1);
  }
  return out;
}

// The path with every symbolic link resolved, when that is another path.
std::optional<std::string> Resolved(const std::string& path) {
  // With a null buffer, realpath allocates the result, which the caller must release with free. It
  // fails for a path that does not exist, so such a path is compared only as written.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr || path == real.get()) return std::nullopt;
  return std::string(real.get());
}

// A path, and the path its symbolic links lead to when that differs.
std::vector<std::string> Candidates(std::string path) {
  std::vector<std::string> out;
  // Resolved before path is moved into the list, which leaves path unspecified.
  std::optional<std::string> real = Resolved(path);
  out.push_back(std::move(path));
  if (real) out.push_back(std::move(*real));
  return out;
}

}  // namespace

std::ostream& CommandEnv::Out() const { return out != nullptr ? *out : std::cout; }
std::ostream& CommandEnv::Err() const { return err != nullptr ? *err : std::cerr; }

base::Result<ipc::Client> Dial(const CommandEnv& env) {
  const paths::Getenv getenv = env.Getenv();
  base::Result<paths::Dirs> dirs = paths::Default(getenv);
  if (!dirs) return base::Fail(dirs.error());
  return ipc::Dial(dirs->ControlSocket(getenv));
}

base::Status WithClient(const CommandEnv& env,
                        const std::function<base::Status(const base::Context& ctx,
                                                         const ipc::Client& client)>& action) {
  base::Result<ipc::Client> client = Dial(env);
  if (!client) {
    // The original error is kept behind the longer text, so callers can still test for
    // ipc::kErrNotRunning with base::Is.
    return base::Fail(base::Error(client.error().Text() + std::string(kStartHint), client.error()));
  }
  // The limit starts after the connection is made and covers the action alone.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kClientLimit);
  base::Status result = action(ctx, *client);
  cancel();
  return result;
}

std::vector<std::string> DriveFolders(std::string_view mounted,
                                      std::optional<std::string_view> configured,
                                      std::string_view home) {
  std::vector<std::string> folders;
  auto add = [&folders](std::string_view f) {
    if (!f.empty() && f != "*") folders.emplace_back(f);
  };
  add(mounted);
  // Unset and empty differ: unset settings add nothing, while an empty mount point stands for the
  // default folder in home.
  if (configured) add(configured->empty() ? agent::DefaultMountPoint(home) : *configured);
  return folders;
}

std::vector<std::string> DriveRoots(const base::Context& ctx, const CommandEnv& env,
                                    const ipc::Client* client) {
  std::string mounted;
  std::optional<ipc::Client> own;
  if (client == nullptr) {
    // own keeps the dialed client alive beyond this block, since client points into it for the
    // status request below.
    if (base::Result<ipc::Client> dialed = Dial(env)) client = &own.emplace(std::move(*dialed));
  }
  if (client != nullptr) {
    if (base::Result<agent::Status> status = client->Status(ctx)) mounted = status->mount_point;
  }
  const paths::Getenv getenv = env.Getenv();
  std::optional<std::string> configured;
  if (base::Result<paths::Dirs> dirs = paths::Default(getenv)) {
    config::LoadResult loaded = config::Load(dirs->SettingsFile());
    // After a load error configured stays unset, so the default folder is not taken for the user's
    // choice.
    if (!loaded.err) configured = loaded.settings.mount_point;
  }
  std::vector<std::string> roots = DriveFolders(mounted, configured, getenv("HOME"));
  for (std::string& r : roots) {
    if (agent::IsDriveLetter(r)) r += '\\';
  }
  return roots;
}

std::optional<std::string> UnderRoot(std::string_view path, std::string_view root) {
  const std::string p = base::CleanSlashPath(path);
  std::string r = base::CleanSlashPath(root);
  if (p == r) return std::string();
  // The trailing slash makes the prefix end at a folder boundary: "/home/u/ZumroOld/a" is not
  // inside "/home/u/Zumro". The root "/" already has it and must not become "//".
  if (!r.ends_with('/')) r += '/';
  if (p.size() > r.size() && p.starts_with(r)) return p.substr(r.size());
  return std::nullopt;
}

base::Result<std::string> ZumroPath(std::string_view arg, const std::vector<std::string>& roots) {
  // Tested before anything local, so the prefix wins even when a file of that name exists here.
  if (arg.starts_with(kStoragePrefix)) return StoragePath(arg.substr(kStoragePrefix.size()));

  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(std::string(arg), ec);
  if (ec) return StoragePath(arg);
  // The path is cleaned before links are resolved, so ".." removes the preceding name as written,
  // even when that name is a link.
  const std::vector<std::string> args = Candidates(base::CleanSlashPath(abs.string()));
  for (const std::string& root : roots) {
    const std::vector<std::string> root_candidates = Candidates(root);
    for (const std::string& a : args) {
      for (const std::string& r : root_candidates) {
        // The first match wins: roots in their given order, and within a root the argument as
        // written before its resolved form.
        if (std::optional<std::string> rest = UnderRoot(a, r)) return *rest;
      }
    }
  }

  struct stat st {};
  // lstat does not follow a final link, so a dangling link counts as a local item and gets the
  // error instead of being read as a storage path.
  if (::lstat(std::string(arg).c_str(), &st) == 0) {
    const std::string where =
        roots.empty() ? "your Zumro drive" : "your Zumro drive (" + roots.front() + ")";
    return base::Fail(std::string(arg) + " is not inside " + where +
                      ", so it is not in Zumro (for the path in Zumro storage, write zumro:" +
                      std::string(arg) + ")");
  }
  return StoragePath(arg);
}

base::Status WriteJSONOut(std::ostream& out, const base::Json& v) {
  // Encoded completely before the first write, so an encoding error leaves out untouched.
  base::Result<std::string> text = base::EncodeJson(v, {.indent = true, .final_newline = true});
  if (!text) return base::Fail(text.error());
  out << *text;
  // Flushing first lets the check below see a failure that buffering would have hidden.
  out.flush();
  if (!out) return base::Fail("write output failed");
  return {};
}

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t c = base::DecodeRune(s, i, len);
    // Control characters, and the bidirectional embeddings, overrides and
    // isolates, which would reorder what the rest of the line shows.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069)) {
      out += '?';
    } else if (!base::RuneValid(s, i)) {
      // Asking RuneValid tells a broken byte from a real U+FFFD, which is copied as it is. "x",
      // 0xFF, 0xC3 becomes "x" and two replacement characters.
      base::AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string AlignColumns(std::string_view text) {
  // Each line's pieces: every one but the last ended with a tab.
  struct Line {
    std::vector<std::string_view> cells;
    std::vector<size_t> widths;
    bool newline = false;
  };
  std::vector<Line> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view row = text.substr(0, nl);
    Line line;
    line.newline = nl != std::string_view::npos;
    for (;;) {
      const size_t tab = row.find('\t');
      line.cells.push_back(row.substr(0, tab));
      if (tab == std::string_view::npos) break;
      row.remove_prefix(tab + 1);
    }
    // One width fewer than cells, because the last piece is never padded.
    line.widths.assign(line.cells.size() - 1, 0);
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }

  // Column col of the lines [begin, end): each run of consecutive lines with
  // a tab-ended cell there shares the widest cell's width plus 2.
  auto widths = [&lines](auto& self, size_t col, size_t begin, size_t end) -> void {
    size_t i = begin;
    while (i < end) {
      // A line without this column gets no width here and separates the runs above and below it.
      if (lines[i].cells.size() - 1 <= col) {
        ++i;
        continue;
      }
      size_t j = i;
      size_t width = 0;
      for (; j < end && lines[j].cells.size() - 1 > col; ++j) {
        width = std::max(width, base::RuneCount(lines[j].cells[col]) + 2);
      }
      for (size_t k = i; k < j; ++k) lines[k].widths[col] = width;
      // The next column is grouped only within this run. For "a\tbb\tc" above "ccc\td\te e",
      // column 0 gets 3 + 2 = 5 and column 1 gets 2 + 2 = 4.
      self(self, col + 1, i, j);
      i = j;
    }
  };
  widths(widths, 0, 0, lines.size());

  std::string out;
  for (const Line& line : lines) {
    for (size_t c = 0; c + 1 < line.cells.size(); ++c) {
      out += line.cells[c];
      // The width is at least the cell's own count plus 2, so the unsigned subtraction cannot
      // wrap. With width 5, "a" gets 4 blanks and "ccc" gets 2.
      out.append(line.widths[c] - base::RuneCount(line.cells[c]), ' ');
    }
    out += line.cells.back();
    if (line.newline) out += '\n';
  }
  return out;
}

}  // namespace zumro::cli
