// "roverevodo search": finds files and folders by name in the storage (and
// what others shared with the account) through the account service's
// search, with filters of type, extension, folder, time, size and trash; a
// table or JSON, one page or with --all every page.
//
// Names from the service go through Printable in the table and stay as they
// are in JSON.
//
// Not thread-safe: a command runs once, on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apiv2/search.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zumro::cli {

base::Status CmdSearch(std::span<const std::string> args);

struct SearchOpts {
  std::vector<std::string> words;
  std::vector<std::string> types;
  std::vector<std::string> exts;
  std::string in;
  std::string after;
  std::string before;
  std::string min_size;
  std::string max_size;
  bool trash = false;
  bool no_shared = false;
  std::string sort;
  bool asc = false;
  bool desc = false;
  int64_t limit = 50;
  bool limit_given = false;
  bool all = false;
  bool json = false;
};

// The usage text from "Usage:" to its last line.
const std::string& SearchUsage();

// The options, or none for a help request (usage and flag list written to
// usage_out). Parser complaints go there too, with the usage.
base::Result<std::optional<SearchOpts>> ParseSearchArgs(std::span<const std::string> args,
                                                        std::ostream& usage_out);

// The non-empty, trimmed items of a comma-separated text.
std::vector<std::string> SplitList(std::string_view text);
// "10MB", "1.5 GB", "1KiB", "500": a byte count (at most 2^62).
base::Result<int64_t> ParseSize(std::string_view text);
// A date (local midnight), an RFC 3339 time, or how long ago (12h, 7d, 2w).
base::Result<base::Time> ParseWhen(std::string_view flag, std::string_view text,
                                   const base::Time& now);
// The query of the options, without folder, cursor and limit.
base::Result<apiv2::SearchQuery> BuildSearchQuery(const base::Time& now, const SearchOpts& opts);

// The work after parsing: results to out, notes to msg.
base::Status RunSearch(const base::Context& ctx, apiv2::Session& session,
                       const std::vector<std::string>& roots, std::ostream& out,
                       const SearchOpts& opts, std::ostream& msg,
                       const base::Time& now = base::Now());

// "search may be incomplete: …", or "" for a finished index.
std::string IndexWarning(const apiv2::SearchIndex& index);
// The table of found items.
base::Status WriteSearchTable(std::ostream& out, const std::vector<apiv2::Item>& items);
// A search's error in words for its Problem code, or unchanged.
base::Error SearchErr(const base::Error& err);

}  // namespace zumro::cli
