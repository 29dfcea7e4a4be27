/*
 * Turns the arguments of a name search into a service query, reads one page or follows the
 * cursors, and prints a table or JSON. Control runs from CmdSearch through ParseSearchArgs, which
 * checks how the flags combine, to RunSearch, which calls BuildSearchQuery for the dates and sizes
 * that the parser kept as raw text. So a conflict between flags is reported before a session is
 * opened, while a bad date or size comes up after it, though before the first search request.
 * Results go to one stream and notes to another, which keeps JSON output parseable.
 */
#include "cli/search_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "apiv2/errors.h"
#include "apiv2/format_bytes.h"
#include "apiv2/items.h"
#include "base/duration.h"
#include "base/slashpath.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/control.h"
#include "cli/flags.h"
#include "cli/prompt.h"
#include "cli/session.h"
#include "cli/share_cmd.h"

namespace zumro::cli {
namespace {

using Args = std::span<const std::string>;

// One budget for the whole command: CmdSearch makes a single context with it, shared by the folder
// lookup and the page requests.
constexpr base::Duration kSearchLimit = std::chrono::seconds(300);
// Inclusive. The help text of --limit repeats the number by hand, while the error and the note
// about more results format it in.
constexpr int64_t kMaxLimit = 1000;
// Asked for with --all in place of the limit option; 1200 matches then take at least three
// requests.
constexpr int64_t kAllPageSize = 500;
// The error texts for this and the next two limits spell out the number, so a new value has to be
// changed there as well.
constexpr size_t kMaxExts = 20;
constexpr size_t kMaxChars = 200;
constexpr size_t kMaxWords = 10;
// Applies to the count before the unit: 36500w passes and means 255500 days. The bound also keeps
// the multiplication into seconds far inside int64_t.
constexpr int64_t kMaxDayCount = 36500;
// Below the largest int64_t, so the cast at the end of ParseSize stays in range.
constexpr long double kMaxSize = 4611686018427387904.0L;  // 2^62

// The order here is the order shown in the flag's help and in the error for an unknown type.
const std::vector<std::string>& SearchTypes() {
  static const std::vector<std::string> types = {"photos",   "videos",  "audio", "documents",
                                                 "archives", "folders", "other"};
  return types;
}

// Whether a separator is due is read from out being empty, so this relies on non-empty items;
// Fields yields no empty word.
std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// Expects lower case. An unknown name comes back unchanged, so that the caller's check against
// SearchTypes can refuse it and quote it.
std::string TypeAlias(const std::string& t) {
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"photo", "photos"},     {"image", "photos"},       {"images", "photos"},
      {"video", "videos"},     {"document", "documents"}, {"docs", "documents"},
      {"archive", "archives"}, {"folder", "folders"},
  };
  auto it = aliases.find(t);
  return it == aliases.end() ? t : it->second;
}

// Splits at runs of whitespace and yields no empty item: "beach  photos" gives two words. The cast
// to unsigned char matters for UTF-8 bytes, which may be negative as char and are then not valid
// input for isspace.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Nothing is left between i and j when the text ends in whitespace.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Digits with at most one point, and at least one digit: "5", "1.5" and ".5" pass; "", ".", "-1"
// and "1e3" do not.
bool PlainDecimal(std::string_view s) {
  bool digit = false, point = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// The month is checked before it serves as an index into kDays. For 2026-02-30 the limit is 28, so
// the day is refused; 2000 counts as a leap year, 1900 does not.
bool ValidDate(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The parent folder of a storage path: "/Photos/beach.jpg" gives "Photos", and "beach.jpg", with
// no slash left after trimming, gives "/". Outer slashes go first, or a folder path ending in one
// would be shown as its own parent.
std::string FolderCell(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "/";
  const std::string folder = base::CleanSlashPath(path.substr(0, slash));
  return folder.empty() || folder == "." ? "/" : folder;
}

}  // namespace

const std::string& SearchUsage() {
  static const std::string usage =
      "Usage:\n"
      "  roverevodo search <words\u2026> [--type "
      "photos,videos,documents,audio,folders,archives,other]\n"
      "      [--ext pdf,docx] [--in <path>] [--modified-after <date|7d>] [--modified-before "
      "<date|7d>]\n"
      "      [--min-size 10MB] [--max-size 1GB] [--trash] [--no-shared]\n"
      "      [--sort relevance|name|modified|size] [--asc|--desc] [--limit N | --all] [--json]\n"
      "\n"
      "Searches the names of everything in your Zumro storage (not file contents),\n"
      "including what other Zumro users shared with you (--no-shared leaves that out).\n"
      "Every word must appear in the name. Words may be left out when a filter is given.\n"
      "--in limits the search to a folder: a folder in your Zumro drive (e.g.\n"
      "~/Zumro/Photos) or a path in your Zumro storage (e.g. Photos; prefix with\n"
      "zumro: if it could be mistaken for a local folder). Dates are 2026-10-01 (local\n"
      "midnight) or an RFC 3339 time; 30m, 12h, 7d or 2w mean that long ago. Sizes are\n"
      "bytes or KB, MB, GB, TB (1 KB = 1000 bytes; KiB, MiB\u2026 are 1024). --trash searches "
      "only the trash.\n";
  return usage;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size(), so the piece after the last comma gets its turn even when it
  // is empty; start then moves past the end and the loop stops.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = base::TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// The result has three states: an error, no options after a help request, or options that passed
// the checks. The checks run in a fixed order and the first failure is the one reported, so moving
// one changes which message a user sees for several mistakes at once. Dates and sizes are not
// parsed here.
base::Result<std::optional<SearchOpts>> ParseSearchArgs(Args args, std::ostream& usage_out) {
  SearchOpts o;
  std::string types, exts;
  FlagSet flags("search");
  flags.String(&types, "type", "",
               "only these types, comma-separated: " + Join(SearchTypes(), ","));
  flags.String(&exts, "ext", "", "only files with these extensions, comma-separated (pdf,docx)");
  flags.String(&o.in, "in", "", "only inside this folder (and its subfolders)");
  flags.String(&o.after, "modified-after", "",
               "modified at or after this date, or this long ago (7d)");
  flags.String(&o.before, "modified-before", "", "modified before this date, or this long ago");
  flags.String(&o.min_size, "min-size", "", "at least this big (10MB)");
  flags.String(&o.max_size, "max-size", "", "at most this big (1GB)");
  flags.Bool(&o.trash, "trash", false, "search only the trash");
  flags.Bool(&o.no_shared, "no-shared", false, "leave out what others shared with you");
  flags.String(&o.sort, "sort", "",
               "relevance (default with words), name, modified (default without) or size");
  flags.Bool(&o.asc, "asc", false, "ascending order");
  flags.Bool(&o.desc, "desc", false, "descending order");
  flags.Int(&o.limit, "limit", 50, "show at most this many results (1-1000)");
  flags.Bool(&o.all, "all", false, "show every result (reads every page)");
  flags.Bool(&o.json, "json", false, "print JSON");
  auto parsed = ParseOwnArgs(flags, args, SearchUsage(), usage_out);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->help) return std::optional<SearchOpts>();
  // A quoted operand is no phrase: it is split like separate arguments, so the word limit below
  // counts real words.
  for (const std::string& operand : parsed->operands) {
    for (std::string& w : Fields(operand)) o.words.push_back(std::move(w));
  }
  // Tells a typed --limit 50 from the default 50; only the typed one conflicts with --all.
  o.limit_given = parsed->IsSet("limit");

  // Lower case comes before the alias lookup, whose keys are lower case: "Photo,IMAGES" becomes
  // "photos" twice and is kept once, at its first place.
  for (const std::string& item : SplitList(types)) {
    const std::string t = TypeAlias(Lower(item));
    if (std::find(SearchTypes().begin(), SearchTypes().end(), t) == SearchTypes().end()) {
      return base::Fail(
          fmt::format("--type {}: use {}", base::Quote(t), Join(SearchTypes(), ", ")));
    }
    if (std::find(o.types.begin(), o.types.end(), t) == o.types.end()) o.types.push_back(t);
  }
  for (const std::string& item : SplitList(exts)) {
    // Leading dots are dropped, so ".PDF" and "pdf" are one extension. An item of dots alone ends
    // up empty and is skipped.
    std::string_view e = item;
    while (!e.empty() && e.front() == '.') e.remove_prefix(1);
    const std::string ext = Lower(std::string(e));
    if (ext.empty()) continue;
    if (std::find(o.exts.begin(), o.exts.end(), ext) == o.exts.end()) o.exts.push_back(ext);
  }
  // Counted after duplicates are gone: 22 items with 20 distinct extensions pass.
  if (o.exts.size() > kMaxExts) return base::Fail("--ext takes at most 20 extensions");
  if (o.limit_given && o.all) return base::Fail("use either --limit or --all");
  if (o.limit < 1 || o.limit > kMaxLimit) {
    return base::Fail(fmt::format("--limit must be 1 to {} (or use --all)", kMaxLimit));
  }
  if (o.asc && o.desc) return base::Fail("use either --asc or --desc");
  if (!o.sort.empty() && o.sort != "relevance" && o.sort != "name" && o.sort != "modified" &&
      o.sort != "size") {
    return base::Fail(
        fmt::format("--sort {}: use relevance, name, modified or size", base::Quote(o.sort)));
  }
  // With words, an empty sort means relevance, which has no direction to choose. Without words the
  // default is by modification time, so --asc alone is accepted there.
  if ((o.asc || o.desc) && (o.sort == "relevance" || (o.sort.empty() && !o.words.empty()))) {
    return base::Fail(
        "relevance order is always best match first; add --sort name, modified or size to use "
        "--asc or --desc");
  }
  if (o.sort == "relevance" && o.words.empty()) {
    return base::Fail("--sort relevance needs words to search for");
  }
  if (o.no_shared && (!o.in.empty() || o.trash)) {
    return base::Fail(
        "--no-shared can't be combined with --in or --trash (they decide whose files are "
        "searched)");
  }
  // Counts characters rather than bytes, in the same joined text that BuildSearchQuery sends, so
  // the single spaces between words count too.
  if (base::RuneCount(Join(o.words, " ")) > kMaxChars) {
    return base::Fail("search for at most 200 characters");
  }
  if (o.words.size() > kMaxWords) return base::Fail("search for at most 10 words");
  // Only words and real filters make a search. Flags such as --no-shared, --sort or --all do not
  // narrow it enough to stand alone, whereas --trash does. A --type of only commas leaves o.types
  // empty and counts as not given.
  if (o.words.empty() && o.types.empty() && o.exts.empty() && o.after.empty() && o.before.empty() &&
      o.min_size.empty() && o.max_size.empty() && o.in.empty() && !o.trash) {
    return base::Fail("say what to search for\n\n" + SearchUsage());
  }
  return std::optional<SearchOpts>(std::move(o));
}

base::Result<int64_t> ParseSize(std::string_view text) {
  const auto fail = [&] {
    return base::Fail(
        fmt::format("size {}: use bytes or a size like 500KB, 10MB or 1.5GB", base::Quote(text)));
  };
  std::string s;
  // Case and inner spaces are evened out first, so "1.5 gb" is read as "1.5GB".
  for (char c : base::TrimSpace(text)) {
    if (c != ' ') s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Walks back over the trailing letters: "1.5GB" splits into "1.5" and "GB". Letters further in
  // stay in the number part, where PlainDecimal refuses them.
  size_t unit_at = s.size();
  while (unit_at > 0 && s[unit_at - 1] >= 'A' && s[unit_at - 1] <= 'Z') --unit_at;
  std::string unit = s.substr(unit_at);
  const std::string number = s.substr(0, unit_at);
  bool binary = false;
  // Needs a letter before "IB": "KIB" leaves "K" with factor 1024, while a bare "IB" falls to the
  // next branch, leaves "I" and finds no factor.
  if (unit.size() > 2 && unit.ends_with("IB")) {
    unit.resize(unit.size() - 2);
    binary = true;
  } else if (!unit.empty() && unit.back() == 'B') {
    unit.pop_back();
  }
  // Zero stands for an unknown unit and is refused below.
  long double factor = 0;
  if (binary) {
    if (unit == "K") factor = 1024.0L;
    if (unit == "M") factor = 1048576.0L;
    if (unit == "G") factor = 1073741824.0L;
    if (unit == "T") factor = 1099511627776.0L;
  } else {
    if (unit.empty()) factor = 1;
    if (unit == "K") factor = 1e3L;
    if (unit == "M") factor = 1e6L;
    if (unit == "G") factor = 1e9L;
    if (unit == "T") factor = 1e12L;
  }
  // Plain decimal numbers only: strtold alone would take "0x1p3", "inf" and
  // "nan" as well.
  if (factor == 0 || !PlainDecimal(number)) return fail();
  const long double bytes = std::strtold(number.c_str(), nullptr) * factor;
  // A number too long for long double turns into infinity and fails this comparison too.
  if (!(bytes <= kMaxSize)) return fail();
  // A fraction of a byte is cut off: "1.5" gives 1.
  return static_cast<int64_t>(bytes);
}

// Tries the forms from the strictest to the loosest: RFC 3339, a date, a count of days or weeks,
// then a duration. Relative forms are counted back from the now passed in, so two calls with the
// same now can be compared exactly.
base::Result<base::Time> ParseWhen(std::string_view flag, std::string_view text_in,
                                   const base::Time& now) {
  const std::string_view text = base::TrimSpace(text_in);
  const auto fail = [&] {
    return base::Fail(fmt::format(
        "--{} {}: use a date like 2026-10-01, a time like 2026-10-01T18:00:00Z, or how long ago "
        "like 12h, 7d or 2w",
        flag, base::Quote(text)));
  };
  // Has to come before text.back() below, which needs a non-empty text.
  if (text.empty()) return fail();
  if (auto t = base::ParseRFC3339(text)) return *t;
  // Only the shape is tested here. If a part is not made of digits, the text goes on to the forms
  // below and is judged there.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    auto num = [&](size_t at, size_t n) -> std::optional<int> {
      int v = 0;
      for (size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
      }
      return v;
    };
    auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
    if (y && m && d) {
      // A day that does not exist is refused, not carried over to the next
      // month.
      if (!ValidDate(*y, *m, *d)) return fail();
      return base::LocalMidnight(*y, *m, *d);
    }
  }
  const char unit = text.back();
  // Days and weeks are handled here, ahead of ParseDuration, which gets the remaining units such
  // as 12h or 30m.
  if (unit == 'd' || unit == 'w') {
    auto count = SignedCount(text.substr(0, text.size() - 1));
    if (!count || *count < 0 || *count > kMaxDayCount) return fail();
    // In whole seconds: 36500 weeks do not fit a nanosecond count.
    const int64_t days = *count * (unit == 'w' ? 7 : 1);
    return base::Time::FromUnix(now.UnixSeconds() - days * 86400, now.Nanos(), now.OffsetSeconds());
  }
  auto span = base::ParseDuration(text);
  // A negative span would lie in the future, so "-5m" is refused like "-1d" above.
  if (!span || *span < base::Duration::zero()) return fail();
  return now.Add(-*span);
}

// Checks what can only be judged once values are parsed. Both times use the same now, so "7d" for
// both gives equal instants, an empty range, and is refused. Equal sizes are allowed, since both
// size bounds are inclusive.
base::Result<apiv2::SearchQuery> BuildSearchQuery(const base::Time& now, const SearchOpts& o) {
  apiv2::SearchQuery q{.text = Join(o.words, " "), .types = o.types, .exts = o.exts};
  q.trashed = o.trash;
  q.sort = o.sort;
  if (!o.after.empty()) {
    auto t = ParseWhen("modified-after", o.after, now);
    if (!t) return base::Fail(t.error());
    q.modified_after = *t;
  }
  if (!o.before.empty()) {
    auto t = ParseWhen("modified-before", o.before, now);
    if (!t) return base::Fail(t.error());
    q.modified_before = *t;
  }
  if (!o.after.empty() && !o.before.empty() && !(q.modified_after < q.modified_before)) {
    return base::Fail("--modified-after must be earlier than --modified-before");
  }
  if (!o.min_size.empty()) {
    auto n = ParseSize(o.min_size);
    if (!n) return base::Fail(base::Wrap(n.error(), "--min-size"));
    q.min_size = *n;
  }
  if (!o.max_size.empty()) {
    auto n = ParseSize(o.max_size);
    if (!n) return base::Fail(base::Wrap(n.error(), "--max-size"));
    q.max_size = *n;
  }
  if (q.min_size && q.max_size && *q.max_size < *q.min_size) {
    return base::Fail("--min-size is bigger than --max-size");
  }
  // Set only when asked for; otherwise the field keeps the default of SearchQuery.
  if (o.no_shared) q.include_shared = false;
  if (o.asc) {
    q.order = "asc";
  } else if (o.desc) {
    q.order = "desc";
  }
  return q;
}

std::string IndexWarning(const apiv2::SearchIndex& index) {
  if (index.Done()) return "";
  std::string line = "search may be incomplete: still indexing your files";
  if (index.folders_pending > 0) line += fmt::format(" ({} folders to go)", index.folders_pending);
  return line;
}

// Cells are separated by tabs and rows by newlines until AlignColumns lays them out. Printable
// therefore matters for the layout too: a tab inside a name would otherwise open another column.
base::Status WriteSearchTable(std::ostream& out, const std::vector<apiv2::Item>& items) {
  std::string text = "NAME\tFOLDER\tSIZE\tMODIFIED\tSHARED\n";
  for (const apiv2::Item& item : items) {
    std::string shared;
    // A share id wins over the shared flag, so such an item reads "with you", plus its permission
    // if there is one, and not "yes".
    if (!item.share_id.empty()) {
      shared = "with you";
      if (!item.permission.empty()) shared += " (" + Printable(item.permission) + ")";
    } else if (item.shared) {
      shared = "yes";
    }
    text += fmt::format(
        "{}\t{}\t{}\t{}\t{}\n", Printable(item.IsFolder() ? item.name + "/" : item.name),
        Printable(FolderCell(item.path)), item.IsFolder() ? "-" : apiv2::FormatBytes(item.size),
        item.modified_at.IsZero() ? "" : base::FormatLocalMinute(item.modified_at), shared);
  }
  out << AlignColumns(text);
  // Flushed before the check, so that a write failing only when the buffer empties is still
  // reported.
  out.flush();
  if (!out) return base::Fail("write output: failed");
  return {};
}

base::Error SearchErr(const base::Error& err) {
  return apiv2::WrapByCode(
      err, {{"not_found",
             "Zumro couldn't find the --in folder (it may have been moved, deleted, or not "
             "uploaded yet)"},
            {"rate_limited", "too many searches in a short time; wait a minute and try again"},
            {"session_revoked", "Zumro Drive could not sign in to search"},
            {"invalid_credentials", "Zumro Drive could not sign in to search"}});
}

// Resolves the folder, gathers the pages in memory and prints only after the last one, so a
// failure on a later page leaves out untouched.
base::Status RunSearch(const base::Context& ctx, apiv2::Session& session,
                       const std::vector<std::string>& roots, std::ostream& out,
                       const SearchOpts& opts, std::ostream& msg, const base::Time& now) {
  auto query = BuildSearchQuery(now, opts);
  if (!query) return base::Fail(query.error());
  if (!opts.in.empty()) {
    auto path = ZumroPath(opts.in, roots);
    if (!path) return base::Fail(path.error());
    // An empty path is the root of the storage; no folder id is set then and the search covers the
    // whole of it.
    if (!path->empty()) {
      auto item = apiv2::Resolve(session, ctx, *path);
      if (!item) return base::Fail(SearchErr(item.error()));
      if (!item->IsFolder()) {
        return base::Fail(fmt::format("--in {} is a file; give a folder", opts.in));
      }
      query->folder_id = item->id;
    }
  }
  query->limit = opts.all ? kAllPageSize : opts.limit;

  apiv2::SearchPage collected;
  // Cursors already received, with "" put in from the start so that it never counts as new.
  std::set<std::string> sent{""};
  for (;;) {
    auto page = apiv2::Search(session, ctx, *query);
    if (!page) return base::Fail(SearchErr(page.error()));
    // Items are added before the cursor is examined, so the page that ends the loop still counts.
    // Cursor and index state are those of the latest page.
    for (auto& item : page->items) collected.items.push_back(std::move(item));
    collected.next_cursor = page->next_cursor;
    collected.index = page->index;
    if (!opts.all || !page->next_cursor || page->next_cursor->empty()) break;
    // A cursor already sent in this run ends the reading, as a last page
    // does: a service going round in a cycle cannot keep it asking.
    if (!sent.insert(*page->next_cursor).second) break;
    query->cursor = *page->next_cursor;
  }
  // After --all a cursor left over from a repeated one must not appear in the JSON or set off the
  // note below.
  if (opts.all) collected.next_cursor.reset();

  if (opts.json) {
    if (auto st = WriteJSONOut(out, apiv2::ToJson(collected)); !st) return st;
  } else if (collected.items.empty()) {
    out << "No matches.\n";
    out.flush();
    if (!out) return base::Fail("write output: failed");
  } else if (auto st = WriteSearchTable(out, collected.items); !st) {
    return st;
  }
  if (collected.next_cursor && !collected.next_cursor->empty()) {
    msg << fmt::format("More results: use --all, or --limit N for up to {}.\n", kMaxLimit);
  }
  if (const std::string warning = IndexWarning(collected.index); !warning.empty()) {
    msg << warning << "\n";
  }
  return {};
}

// A help request ends in success, its text already written to std::cerr. The drive roots are
// looked up only for --in, the one option that needs them to turn a local folder into a storage
// path.
base::Status CmdSearch(Args args) {
  auto parsed = ParseSearchArgs(args, std::cerr);
  if (!parsed) return base::Fail(parsed.error());
  if (!*parsed) return {};
  const SearchOpts opts = std::move(**parsed);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSearchLimit);
  auto session = ApiSession(StdPrompter());
  if (!session) return base::Fail(session.error());
  std::vector<std::string> roots;
  if (!opts.in.empty()) roots = DriveRoots(ctx);
  return RunSearch(ctx, **session, roots, std::cout, opts, std::cerr);
}

}  // namespace zumro::cli
