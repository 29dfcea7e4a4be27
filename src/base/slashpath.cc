/*
 * Works on path text alone and never asks the file system, so "x/.." goes even where x is a
 * symbolic link. CleanSlashPath builds its result in one pass, and JoinSlashPath and SlashDir cut
 * or glue text and leave the tidying to it. SlashBase does not clean, so it can return "..".
 */
#include "base/slashpath.h"

namespace zumro::base {

std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // r: next byte to read; dotdot: where ".." can no longer back up.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Drops the last element with its slash: "a/b" becomes "a", and "a" becomes "".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A kept ".." must not be removed by the next one, or "../.." would come out as ".".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinSlashPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanSlashPath(b);
  if (b.empty()) return CleanSlashPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined += '/';
  joined.append(b);
  return CleanSlashPath(joined);
}

std::string SlashBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  if (size_t i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string SlashDir(std::string_view p) {
  size_t i = p.rfind('/');
  // Keeping the slash lets "/foo" give "/" instead of ".".
  return CleanSlashPath(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

}  // namespace zumro::base
