/*
 * Turns the access form into checked limits, turns a key's limits back into a form or a sentence,
 * and sends limits to the account service. S3AccessForm::Access does the checking: it builds verbs
 * and prefixes from a preset or the custom fields, then tests folders and addresses.
 * S3AccessFormOf goes the other way and runs Access on each candidate preset to see whether it
 * reproduces the key, and AccessText words the key from that result. The sending calls take an
 * S3Access as given, so Access has to run first. Comparisons between verb lists rely on the order
 * of S3Verbs.
 */
#include "apiv2/s3access.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "apiv2/devices.h"
#include "apiv2/errors.h"
#include "base/text.h"
#include "base/url.h"

namespace zumro::apiv2 {
namespace {

constexpr size_t kMaxPrefixes = 20;
constexpr size_t kMaxSources = 20;
// Counted in bytes, not characters: 256 two-byte letters such as é already fill it.
constexpr size_t kMaxPrefixBytes = 512;

base::Error Invalid(std::string sentence) { return InvalidInputError(std::move(sentence)); }

std::string JoinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A prefix length in plain decimal (no sign, no blank, no leading zero) of
// at most max.
bool PrefixLength(std::string_view s, int max) {
  // Three digits at most keep n at 999 or below, so the sum can't overflow however long the input
  // is. "0" passes, "024" doesn't.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= max;
}

// An IPv6 address that is an IPv4 one in IPv6 form (::ffff:a.b.c.d).
bool IsV4Mapped(const in6_addr& a) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The first 12 of the 16 address bytes mark the mapped form; the last four hold the IPv4 address
  // and don't matter here.
  return std::memcmp(a.s6_addr, kMapped, sizeof kMapped) == 0;
}

}  // namespace

const std::vector<std::string>& S3Verbs() {
  // Built on first use and deliberately not freed, so the reference stays valid even while other
  // static objects are destroyed at exit.
  static const auto* const kVerbs = new std::vector<std::string>{"list", "read", "write", "delete"};
  return *kVerbs;
}

const std::vector<S3PresetInfo>& S3Presets() {
  // Each allow list must be in S3Verbs order, because S3AccessFormOf sorts a key's verbs that way
  // and then compares whole lists. Labels also appear in AccessText.
  static const auto* const kPresets = new std::vector<S3PresetInfo>{
      {"read", "Read only", "See file names and download.", {"list", "read"}},
      {"upload",
       "Upload only",
       "Upload, but not list, download or delete. It can replace files with the same name.",
       {"write"}},
      {"upload_read",
       "Upload and read",
       "Everything except delete. It can replace files with the same name.",
       {"list", "read", "write"}},
      {"folder", "One folder only", "Everything, but only inside one folder.", S3Verbs()},
      {"custom", "Custom", "Choose each permission yourself.", {}},
  };
  return *kPresets;
}

base::Json ToJson(const S3Access& access) {
  base::Json v = base::Json::object();
  v["allow"] = access.allow;
  v["prefixes"] = access.prefixes;
  if (!access.source_ips.empty()) v["source_ips"] = access.source_ips;
  return v;
}

std::vector<std::string> FormLines(std::string_view text, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that a last line without a line break is cut too. In "a\r\nb"
  // the carriage return ends "a", the empty piece before the line feed is dropped, and i == 4 ends
  // "b".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    const std::string_view piece = text.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    // Compared before trimming: if a key already has the prefix " a/", trimming would silently
    // turn it into another folder when the form is saved again.
    std::string line = std::ranges::find(keep, piece) != keep.end()
                           ? std::string(piece)
                           : std::string(base::TrimSpace(piece));
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

base::Status CheckS3Prefix(std::string_view p) {
  bool written_right = p.size() <= kMaxPrefixBytes && !p.starts_with('/');
  for (size_t i = 0; i < p.size() && written_right; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and the test below would take
    // every non-ASCII letter for a control character.
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 32 || c == 127 || !base::RuneValid(p, i)) written_right = false;
  }
  if (!written_right) {
    return base::Fail(Invalid(
        "A folder must be written like photos/ or work/reports/, without a slash in front."));
  }
  // Tests for the name itself or the name with a slash, so a different folder such as
  // ".file-segments2/" is still allowed.
  if (p == ".file-segments" || p.starts_with(".file-segments/")) {
    return base::Fail(Invalid("The folder .file-segments is reserved. Choose another folder."));
  }
  size_t start = 0;
  // Cuts at each slash and at the end, and compares whole parts: "a/../b" is refused, "a..b/"
  // passes. The empty prefix is one empty part and passes.
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    const std::string_view part = p.substr(start, i - start);
    if (part == "." || part == "..") {
      return base::Fail(Invalid("A folder can't have . or .. in its path."));
    }
    start = i + 1;
  }
  return {};
}

bool ValidS3Source(std::string_view line) {
  const size_t slash = line.find('/');
  // Without a slash, find gives npos and substr takes the whole line.
  const std::string address(line.substr(0, slash));
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
  const bool is_v6 = !is_v4 && inet_pton(AF_INET6, address.c_str(), &v6) == 1;
  if (!is_v4 && !is_v6) return false;
  // A single address is done here, so an IPv4-mapped one passes; the refusal at the end concerns
  // networks.
  if (slash == std::string_view::npos) return true;
  // A slash with nothing behind it fails here, as PrefixLength refuses an empty text.
  if (!PrefixLength(line.substr(slash + 1), is_v4 ? 32 : 128)) return false;
  return !(is_v6 && IsV4Mapped(v6));
}

base::Result<S3Access> S3AccessForm::Access() const {
  S3Access out;
  if (kind == "custom") {
    // Walks S3Verbs instead of allow, which sets the order and drops repeats and unknown verbs:
    // ticked "write", "list" becomes "list", "write".
    for (const std::string& verb : S3Verbs()) {
      if (std::ranges::find(allow, verb) != allow.end()) out.allow.push_back(verb);
    }
    if (out.allow.empty()) return base::Fail(Invalid("Choose at least one thing the key may do."));
    const std::vector<std::string> keep = before ? before->prefixes : std::vector<std::string>{};
    for (std::string& line : FormLines(folders, keep)) {
      // Repeats are looked for after trimming, so "a/" and " a/ " count once unless the latter is
      // kept from before. The first occurrence sets the place.
      if (std::ranges::find(out.prefixes, line) == out.prefixes.end()) {
        out.prefixes.push_back(std::move(line));
      }
    }
    // No folder lines mean the whole storage, which is written as one empty prefix and not as an
    // empty list.
    if (out.prefixes.empty()) out.prefixes.emplace_back();
  } else {
    const auto& presets = S3Presets();
    auto preset = std::ranges::find(presets, kind, &S3PresetInfo::preset);
    if (preset == presets.end()) {
      return base::Fail(Invalid("Choose what this key should be able to do."));
    }
    out.allow = preset->allow;
    // Blanks go first, then slashes at both ends: " //photos/ " becomes "photos" and is stored as
    // "photos/". A lone "/" ends up empty, which means the whole storage, or an error for
    // "folder".
    std::string_view f = base::TrimSpace(folder);
    while (f.starts_with('/')) f.remove_prefix(1);
    while (f.ends_with('/')) f.remove_suffix(1);
    if (!f.empty()) {
      out.prefixes.push_back(std::string(f) + "/");
    } else if (kind == "folder") {
      return base::Fail(Invalid("Enter the folder this key should be limited to."));
    } else {
      out.prefixes.emplace_back();
    }
  }
  if (out.prefixes.size() > kMaxPrefixes) {
    return base::Fail(Invalid(fmt::format("A key can name at most {} folders.", kMaxPrefixes)));
  }
  for (const std::string& prefix : out.prefixes) {
    if (auto st = CheckS3Prefix(prefix); !st) return base::Fail(st.error());
  }
  out.source_ips = FormLines(addresses, {});
  // FormLines keeps repeats and nothing removes them here, so the same address on 21 lines is over
  // the limit.
  if (out.source_ips.size() > kMaxSources) {
    return base::Fail(Invalid(fmt::format("A key can name at most {} addresses.", kMaxSources)));
  }
  for (const std::string& source : out.source_ips) {
    if (!ValidS3Source(source)) {
      return base::Fail(
          Invalid("Addresses must look like 203.0.113.7 or 203.0.113.0/24, one on each line."));
    }
  }
  return out;
}

// Starts from a "custom" form that holds the limits as they are and changes it to a preset when
// one fits exactly. Keeping the access in before lets a later Access() leave unedited folder lines
// untouched.
S3AccessForm S3AccessFormOf(const S3KeyAccess& access) {
  S3AccessForm form{.kind = "custom",
                    .folder = "",
                    .allow = access.allow,
                    .folders = "",
                    .addresses = JoinWith(access.source_ips, "\n"),
                    .before = access};
  // With an empty prefix among them the key reaches the whole storage, so folders stays empty, and
  // Access() turns that back into the single empty prefix.
  if (std::ranges::find(access.prefixes, "") == access.prefixes.end()) {
    form.folders = JoinWith(access.prefixes, "\n");
  }
  // A preset form has room for one folder, so keys with several prefixes, or none, stay "custom".
  if (access.prefixes.size() != 1) return form;

  auto place = [](const std::string& verb) {
    const auto& verbs = S3Verbs();
    auto it = std::ranges::find(verbs, verb);
    // Unknown verbs sort to the front, and since no preset contains one, such a key stays
    // "custom".
    return it == verbs.end() ? -1 : static_cast<int>(it - verbs.begin());
  };
  std::vector<std::string> sorted = access.allow;
  std::ranges::stable_sort(sorted, {}, place);
  std::string folder = access.prefixes.front();
  if (folder.ends_with('/')) folder.pop_back();
  for (const S3PresetInfo& preset : S3Presets()) {
    if (preset.allow != sorted) continue;
    // Running the real conversion proves that saving the form unchanged would give the same
    // prefix. "photos/" gives folder "photos" and comes back as "photos/", but a key with "photos"
    // would also come back as "photos/" and so stays "custom". All verbs on the whole storage stay
    // "custom" too, because "folder" refuses an empty folder.
    auto made = S3AccessForm{.kind = preset.preset, .folder = folder}.Access();
    if (made && made->prefixes == access.prefixes) {
      form.kind = preset.preset;
      form.folder = folder;
      break;
    }
  }
  return form;
}

// Words are put together in a fixed order: what, where, from which addresses, until when. A key
// with list and read on photos/, no addresses and no expiry reads "Read only, in photos/. Does not
// expire."
std::string S3Key::AccessText() const {
  if (!access) return "";
  const S3AccessForm form = S3AccessFormOf(*access);
  std::string text;
  if (form.kind == "custom") {
    text = JoinWith(access->allow, ", ");
  } else if (form.kind == "folder") {
    text = "Everything";
  } else {
    // The lookup can't miss: a kind other than "custom" was copied from this same list by
    // S3AccessFormOf.
    text = std::ranges::find(S3Presets(), form.kind, &S3PresetInfo::preset)->label;
  }
  if (std::ranges::find(access->prefixes, "") == access->prefixes.end()) {
    text += ", in " + JoinWith(access->prefixes, ", ");
  } else {
    text += ", everywhere";
  }
  if (!access->source_ips.empty()) text += ", from " + JoinWith(access->source_ips, ", ");
  text += expires_at ? ". Stops working on " + S3Date(*expires_at) + "." : ". Does not expire.";
  if (access->status == "pending") text += " A change is being saved.";
  return text;
}

std::string S3Key::AccessSavedText() const {
  return access && access->status == "pending" ? "Saved. Takes effect shortly."
                                               : "Saved. Takes effect within 5 minutes.";
}

base::Result<NewS3Key> CreateRestrictedS3Key(Session& session, const base::Context& ctx,
                                             std::string_view name,
                                             std::optional<base::Time> expiry,
                                             const base::Secret& password, const S3Access& access) {
  base::Json body = base::Json::object();
  body["name"] = std::string(base::TrimSpace(name));
  body["expires_at"] = UtcOrNull(expiry);
  body["password"] = password.Reveal();
  body["access"] = ToJson(access);
  auto key = CreateKeyAt(session, ctx, "/account/s3-keys/restricted", body);
  if (!key) return key;
  // A key without limits in the answer can't be shown to be restricted, so it is cleared and
  // reported as an error instead of being handed to the caller.
  if (!key->access) {
    key->Clear();
    return base::Fail(
        UnreachableError(base::Error("the new key came back without its limits"), HomePage()));
  }
  return key;
}

base::Result<S3Key> SetS3KeyAccess(Session& session, const base::Context& ctx, std::string_view id,
                                   const base::Secret& password, const S3Access& access) {
  // Signing in separately keeps its errors apart from the PUT's: a failed sign-in returns as it
  // is, while the PUT's error goes through WrongPasswordOr. The token itself isn't used here.
  if (auto token = session.Token(ctx); !token) return base::Fail(token.error());
  base::Json body = ToJson(access);
  body["password"] = password.Reveal();
  S3Key key;
  // The id is escaped so that a slash or question mark in it stays within its own path segment.
  if (auto st =
          session.Do(ctx, "PUT", "/account/s3-keys/" + base::EscapePathSegment(id) + "/access",
                     body, Into(key));
      !st) {
    return base::Fail(WrongPasswordOr(st.error()));
  }
  return key;
}

// Takes the first entry marked current. A failed listing is an error, which keeps it distinct from
// the empty text for a list without a current entry.
base::Result<std::string> CurrentAddress(Session& session, const base::Context& ctx) {
  auto devices = Sessions(session, ctx);
  if (!devices) return base::Fail(devices.error());
  for (const SignedInDevice& d : *devices) {
    if (d.current) return d.last_ip;
  }
  return std::string();
}

}  // namespace zumro::apiv2
