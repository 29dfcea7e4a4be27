#include "apiv2/s3access.h"

#include <gtest/gtest.h>

#include "apiv2/errors.h"
#include "apiv2/testing.h"
#include "base/timefmt.h"

namespace zumro::apiv2 {
namespace {

using testbed::Reply;
using testing::kEmail;
using testing::kPassword;
using testing::ScopedTZ;
using testing::Sentence;

using Lines = std::vector<std::string>;

// Gives n different folder lines, each closed by a newline: Numbered(2, "f") is "f0/\nf1/\n". The
// count in the name keeps them distinct, which the tests of the folder limit depend on.
std::string Numbered(size_t n, std::string_view prefix) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string(prefix) + std::to_string(i) + "/\n";
  return out;
}

// Presets are looked up by position here, so moving or inserting one fails this test even when its
// contents are right. The size is asserted first because p[4] would otherwise read past the end of
// a shorter table.
TEST(S3PresetsTest, Table) {
  EXPECT_EQ(S3Verbs(), (Lines{"list", "read", "write", "delete"}));
  const auto& p = S3Presets();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].preset, "read");
  EXPECT_EQ(p[0].label, "Read only");
  EXPECT_EQ(p[1].help,
            "Upload, but not list, download or delete. It can replace files with the same name.");
  EXPECT_EQ(p[3].allow, S3Verbs());
  EXPECT_EQ(p[4].label, "Custom");
  EXPECT_TRUE(p[4].allow.empty());
}

TEST(S3AccessFormTest, Access) {
  const std::string kFolderForm =
      "A folder must be written like photos/ or work/reports/, without a slash in front.";
  const std::string kAddresses =
      "Addresses must look like 203.0.113.7 or 203.0.113.0/24, one on each line.";
  // The slash counts towards the length: 511 letters and the slash make 512 bytes, the longest
  // folder accepted, and one more letter gives the shortest that is refused.
  const std::string k512 = std::string(511, 'a') + "/";
  const std::string k513 = std::string(512, 'a') + "/";
  // The first prefix has spaces around it that trimming would remove. A form that carries this
  // record in .before must give it back unchanged, while "  docs/  " in the same text is matched
  // only after trimming.
  const S3KeyAccess before{.prefixes = {" spaced/ ", "docs/"}};
  // Verbs come out in the order of S3Verbs() and unknown ones are dropped, so {"delete", "bogus",
  // "list"} gives {"list", "delete"}. The folder limit counts distinct lines: f0/ to f19/ with f0/
  // again is 21 lines but 20 folders, and passes.
  const struct {
    const char* name;
    S3AccessForm form;
    S3Access want;
    // An empty string means the form must succeed and want is compared; otherwise this is the
    // exact sentence expected, and want is ignored.
    std::string error;
  } kCases[] = {
      {"verbs in order",
       {.kind = "custom", .allow = {"delete", "bogus", "list"}},
       {.allow = {"list", "delete"}, .prefixes = {""}},
       ""},
      {"no verbs",
       {.kind = "custom", .allow = {"bogus"}},
       {},
       "Choose at least one thing the key may do."},
      {"folder lines with a repeat and a blank",
       {.kind = "custom", .allow = {"read"}, .folders = "photos/\r\n\n  \nphotos/\r docs/ "},
       {.allow = {"read"}, .prefixes = {"photos/", "docs/"}},
       ""},
      {"21 distinct folders",
       {.kind = "custom", .allow = {"read"}, .folders = Numbered(21, "f")},
       {},
       "A key can name at most 20 folders."},
      {"21 folders with a repeat",
       {.kind = "custom", .allow = {"read"}, .folders = Numbered(20, "f") + "f0/"},
       {.allow = {"read"}, .prefixes = FormLines(Numbered(20, "f"), {})},
       ""},
      {"512 bytes",
       {.kind = "custom", .allow = {"read"}, .folders = k512},
       {.allow = {"read"}, .prefixes = {k512}},
       ""},
      {"513 bytes", {.kind = "custom", .allow = {"read"}, .folders = k513}, {}, kFolderForm},
      {"a slash in front",
       {.kind = "custom", .allow = {"read"}, .folders = "/photos/"},
       {},
       kFolderForm},
      {"a control character",
       {.kind = "custom", .allow = {"read"}, .folders = "a\tb/"},
       {},
       kFolderForm},
      {"not UTF-8", {.kind = "custom", .allow = {"read"}, .folders = "a\xff/"}, {}, kFolderForm},
      {"reserved",
       {.kind = "custom", .allow = {"read"}, .folders = ".file-segments/old"},
       {},
       "The folder .file-segments is reserved. Choose another folder."},
      {"reserved itself",
       {.kind = "custom", .allow = {"read"}, .folders = ".file-segments"},
       {},
       "The folder .file-segments is reserved. Choose another folder."},
      {"not reserved",
       {.kind = "custom", .allow = {"read"}, .folders = ".file-segments2/"},
       {.allow = {"read"}, .prefixes = {".file-segments2/"}},
       ""},
      {"a dot",
       {.kind = "custom", .allow = {"read"}, .folders = "a/./b"},
       {},
       "A folder can't have . or .. in its path."},
      {"two dots",
       {.kind = "custom", .allow = {"read"}, .folders = "a/../b"},
       {},
       "A folder can't have . or .. in its path."},
      {"current prefixes kept untrimmed",
       {.kind = "custom", .allow = {"read"}, .folders = " spaced/ \n  docs/  ", .before = before},
       {.allow = {"read"}, .prefixes = {" spaced/ ", "docs/"}},
       ""},
      {"a preset's folder",
       {.kind = "read", .folder = " /photos/ "},
       {.allow = {"list", "read"}, .prefixes = {"photos/"}},
       ""},
      {"a preset everywhere", {.kind = "read"}, {.allow = {"list", "read"}, .prefixes = {""}}, ""},
      {"folder without a folder",
       {.kind = "folder", .folder = " // "},
       {},
       "Enter the folder this key should be limited to."},
      {"folder",
       {.kind = "folder", .folder = "work/reports"},
       {.allow = {"list", "read", "write", "delete"}, .prefixes = {"work/reports/"}},
       ""},
      {"no kind", {}, {}, "Choose what this key should be able to do."},
      {"unknown kind", {.kind = "admin"}, {}, "Choose what this key should be able to do."},
      {"addresses",
       {.kind = "upload", .addresses = " 203.0.113.7 \n\n2001:db8::/32\n203.0.113.7"},
       {.allow = {"write"},
        .prefixes = {""},
        .source_ips = {"203.0.113.7", "2001:db8::/32", "203.0.113.7"}},
       ""},
      {"21 addresses with repeats",
       {.kind = "upload",
        .addresses =
            [] {
              std::string s;
              // The remainder leaves just three different addresses spread over 21 lines. The
              // refusal shows that the address limit counts repeats, unlike the folder limit, and
              // the case before it shows that repeated addresses are also kept in the result.
              for (int i = 0; i < 21; ++i) s += "203.0.113." + std::to_string(i % 3) + "\n";
              return s;
            }()},
       {},
       "A key can name at most 20 addresses."},
      {"a host name", {.kind = "upload", .addresses = "example.com"}, {}, kAddresses},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = c.form.Access();
    EXPECT_EQ(Sentence(got), c.error);
    // A failed result has no value to dereference, so the record is compared only when there is
    // one and success was expected.
    if (got && c.error.empty()) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // The second argument names lines to keep exactly as they are: " a " stays untrimmed, while " b"
  // becomes "b". Carriage returns and newlines both end a line and blank lines vanish. The
  // repeated " a " stays, so dropping repeated folders is the work of Access() and not of
  // FormLines.
  EXPECT_EQ(FormLines(" a \r\n\r b\n a ", {" a "}), (Lines{" a ", "b", " a "}));
}

TEST(S3SourceTest, StrictForms) {
  const struct {
    const char* line;
    bool ok;
  } kCases[] = {
      {"203.0.113.7", true},
      {"203.0.113.0/24", true},
      {"203.0.113.7/24", true},
      {"0.0.0.0/0", true},
      {"2001:db8::/32", true},
      {"2001:db8::1", true},
      {"::ffff:203.0.113.7", true},
      {"fe80::1%eth0", false},
      {"fe80::1%eth0/64", false},
      {"example.com", false},
      {"203.0.113.7/33", false},
      {"2001:db8::/129", false},
      {"::ffff:203.0.113.0/120", false},
      {"::ffff:0:0/96", false},
      {"0:0:0:0:0:ffff:cb00:7100/120", false},
      {"01.2.3.4", false},
      {"203.0.113.7/024", false},
      {"203.0.113.7/+24", false},
      {"203.0.113.7/ 24", false},
      {"203.0.113.7/", false},
      {" 203.0.113.7", false},
      {"203.0.113.7x", false},
      {"203.0.113", false},
      {"", false},
  };
  // The line is streamed into the failure message because the rows have no names of their own.
  for (const auto& c : kCases) EXPECT_EQ(ValidS3Source(c.line), c.ok) << c.line;
}

// A preset is recognised by its set of verbs, in any order, together with a single prefix that is
// "" or ends in a slash. All four verbs count as the "folder" preset only with a folder;
// everywhere they are "custom". Custom texts list the verbs in their stored order, not in that of
// S3Verbs().
TEST(S3AccessFormOfTest, PresetsAndTexts) {
  // POSIX zone strings count westwards, so "XYZ-2" is two hours ahead of UTC. The expiry
  // 2026-03-05T10:00:00Z is then 12:00 local time, and its text shows 5 Mar whatever the zone of
  // the machine.
  ScopedTZ tz("XYZ-2");
  const struct {
    const char* name;
    S3KeyAccess access;
    std::optional<base::Time> expiry;
    const char* kind;
    const char* folder;
    const char* text;
  } kCases[] = {
      {"read in any order",
       {.allow = {"read", "list"}, .prefixes = {"photos/"}, .source_ips = {"203.0.113.7"}},
       std::nullopt,
       "read",
       "photos",
       "Read only, in photos/, from 203.0.113.7. Does not expire."},
      {"two prefixes, verbs in their stored order",
       {.allow = {"read", "list"}, .prefixes = {"photos/", "docs/"}},
       std::nullopt,
       "custom",
       "",
       "read, list, in photos/, docs/. Does not expire."},
      {"all verbs everywhere",
       {.allow = {"list", "read", "write", "delete"}, .prefixes = {""}},
       std::nullopt,
       "custom",
       "",
       "list, read, write, delete, everywhere. Does not expire."},
      {"all verbs in a folder",
       {.allow = {"delete", "write", "read", "list"}, .prefixes = {"work/"}},
       *base::ParseRFC3339("2026-03-05T10:00:00Z"),
       "folder",
       "work",
       "Everything, in work/. Stops working on 5 Mar 2026."},
      {"a prefix without its slash",
       {.allow = {"list", "read"}, .prefixes = {"photos"}},
       std::nullopt,
       "custom",
       "",
       "list, read, in photos. Does not expire."},
      {"upload everywhere, pending",
       {.allow = {"write"}, .prefixes = {""}, .status = "pending"},
       std::nullopt,
       "upload",
       "",
       "Upload only, everywhere. Does not expire. A change is being saved."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const S3AccessForm form = S3AccessFormOf(c.access);
    EXPECT_EQ(form.kind, c.kind);
    EXPECT_EQ(form.folder, c.folder);
    // The form has to carry the whole stored record, since Access() needs its prefixes to
    // recognise lines it must not trim.
    EXPECT_EQ(form.before, c.access);
    const S3Key key{.expires_at = c.expiry, .access = c.access};
    EXPECT_EQ(key.AccessText(), c.text);
  }
  const S3AccessForm custom = S3AccessFormOf(
      {.allow = {"read"}, .prefixes = {"a/", "b/"}, .source_ips = {"1.2.3.4", "::1"}});
  // Joined lines have no newline after the last one.
  EXPECT_EQ(custom.folders, "a/\nb/");
  EXPECT_EQ(custom.addresses, "1.2.3.4\n::1");
  // An empty prefix already covers the whole storage, so "a/" beside it adds nothing and the
  // folder text is left empty, which Access() reads as everywhere.
  EXPECT_EQ(S3AccessFormOf({.allow = {"read"}, .prefixes = {"a/", ""}}).folders, "");
  // A key without limits has no access text, yet the saved text still gives the five-minute
  // sentence, because only a "pending" status changes it.
  EXPECT_EQ(S3Key{}.AccessText(), "");
  EXPECT_EQ(S3Key{}.AccessSavedText(), "Saved. Takes effect within 5 minutes.");
}

class S3AccessTest : public testing::StandInTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, so that Config() is asked for after it has finished.
    StandInTest::SetUp();
    session_ = std::make_unique<Session>(Config());
  }
  std::unique_ptr<Session> session_;
  const base::Secret password_{kPassword};
};

TEST_F(S3AccessTest, ARestrictedKeyEndToEnd) {
  // The slashes around the folder and the spaces around the key name below are there to be
  // removed: the body sent holds "photos/" and "photos app".
  const S3AccessForm form{.kind = "read", .folder = "/photos/", .addresses = "203.0.113.7"};
  auto access = form.Access();
  ASSERT_TRUE(access) << access.error().Text();
  auto key =
      CreateRestrictedS3Key(*session_, ctx_, " photos app ", std::nullopt, password_, *access);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE(key->Restricted());
  EXPECT_FALSE(key->secret_access_key.Empty());
  EXPECT_EQ(key->AccessText(), "Read only, in photos/, from 203.0.113.7. Does not expire.");
  const auto sent = Sent("POST", "/account/s3-keys/restricted");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, which also fixes the order of its members. It shows that no
  // expiry is sent as null and that the limits sit inside "access".
  EXPECT_EQ(sent[0].body,
            R"({"name":"photos app","expires_at":null,"password":"pw-ann","access":{"allow":)"
            R"(["list","read"],"prefixes":["photos/"],"source_ips":["203.0.113.7"]}})");

  // New limits, held "pending" at the service.
  service_.HoldS3Access(true);
  // Starting from the stored record fills .before, as it would when someone edits an existing key.
  auto changed = S3AccessFormOf(*key->access);
  changed.kind = "custom";
  changed.allow = {"write", "list"};
  changed.folders = "photos/\nshared/";
  // Clearing the text lifts the address limit; the body below then has no "source_ips" member at
  // all.
  changed.addresses = "";
  access = changed.Access();
  ASSERT_TRUE(access) << access.error().Text();
  auto updated = SetS3KeyAccess(*session_, ctx_, key->id, password_, *access);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->AccessSavedText(), "Saved. Takes effect shortly.");
  EXPECT_EQ(updated->AccessText(),
            "list, write, in photos/, shared/. Does not expire. A change is being saved.");
  const auto put = Sent("PUT", "/account/s3-keys/" + key->id + "/access");
  ASSERT_EQ(put.size(), 1u);
  // Unlike in the creation call, the limits are top-level members here, next to the password.
  EXPECT_EQ(put[0].body,
            R"({"allow":["list","write"],"prefixes":["photos/","shared/"],"password":"pw-ann"})");
  service_.HoldS3Access(false);
  // Saves the same limits again to see the other sentence. It has to follow the count of PUT
  // requests above, because it sends a second one to the same path.
  updated = SetS3KeyAccess(*session_, ctx_, key->id, password_, *access);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->AccessSavedText(), "Saved. Takes effect within 5 minutes.");

  // A wrong password, on either call.
  updated = SetS3KeyAccess(*session_, ctx_, key->id, base::Secret("x"), *access);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(base::Is(updated.error(), kErrWrongPassword));
  // Both checks must hold for one error: callers look for kErrWrongPassword, while the service's
  // own code stays reachable behind it.
  EXPECT_TRUE(IsCode(updated.error(), "invalid_credentials"));
  // This overwrites the key made at the start, so it comes after the last use of key->id.
  key = CreateRestrictedS3Key(*session_, ctx_, "x", std::nullopt, base::Secret("x"), *access);
  ASSERT_FALSE(key);
  EXPECT_TRUE(base::Is(key.error(), kErrWrongPassword));
}

TEST_F(S3AccessTest, RestrictedRefusals) {
  const S3Access everything{.allow = {"read"}, .prefixes = {""}};
  service_.SetS3Restricted(kEmail, false);
  auto key = CreateRestrictedS3Key(*session_, ctx_, "x", std::nullopt, base::Secret(kPassword),
                                   everything);
  ASSERT_FALSE(key);
  EXPECT_EQ(S3KeyErrorText(key.error()), "This account can't make S3 keys.");

  // A key back without its limits is no key.
  service_.Script("POST", "/account/s3-keys/restricted",
                  Reply::Json(201, R"({"id":"k","access_key_id":"A","secret_access_key":"s"})"), 1);
  key = CreateRestrictedS3Key(*session_, ctx_, "x", std::nullopt, base::Secret(kPassword),
                              everything);
  ASSERT_FALSE(key);
  const auto* u = base::As<Unreachable>(key.error());
  ASSERT_NE(u, nullptr) << key.error().Text();
  // Compares the wrapped error, not the outer text, to tell this failure from an answer that is
  // incomplete in another way.
  EXPECT_EQ(u->err.Text(), "the new key came back without its limits");
}

TEST_F(S3AccessTest, CurrentAddress) {
  const std::string other = service_.IssueTokens(kEmail).session_id;
  service_.SetLastIP(other, "198.51.100.1");
  auto address = CurrentAddress(*session_, ctx_);
  ASSERT_TRUE(address) << address.error().Text();
  EXPECT_EQ(*address, "");
  // The ids are read only after the first call. The last one has to be this session's own entry,
  // not the other one, for the address set next to be returned.
  const auto ids = service_.SessionIDs(kEmail);
  service_.SetLastIP(ids.back(), "203.0.113.7");
  address = CurrentAddress(*session_, ctx_);
  ASSERT_TRUE(address) << address.error().Text();
  EXPECT_EQ(*address, "203.0.113.7");

  // Without a current entry in the answer: empty, and no error.
  service_.Script("GET", "/auth/sessions",
                  Reply::Json(200, R"({"sessions":[{"id":"s","last_ip":"1.2.3.4"}]})"), 1);
  address = CurrentAddress(*session_, ctx_);
  ASSERT_TRUE(address) << address.error().Text();
  EXPECT_EQ(*address, "");
}

}  // namespace
}  // namespace zumro::apiv2
