#include "apiv2/s3keys.h"

#include <gtest/gtest.h>

#include <sstream>

#include "apiv2/errors.h"
#include "apiv2/testing.h"
#include "base/timefmt.h"
#include "logging/logger.h"
#include "logging/memory_writer.h"

namespace zumro::apiv2 {
namespace {

using testing::Repeat;
using testing::T;
using namespace std::chrono_literals;
using testbed::AccountService;
using testbed::Reply;
using testing::kEmail;
using testing::kPassword;
using testing::ScopedTZ;
using testing::Sentence;

// Each test gets its own Session, so a sign-in or failure in one can't carry over to the next.
// password_ is the one the service accepts when a key is made; a test of refusals passes another.
class S3KeysTest : public testing::StandInTest {
 protected:
  // The base fixture is set up first, and the Session is built from Config() only after that.
  void SetUp() override {
    StandInTest::SetUp();
    session_ = std::make_unique<Session>(Config());
  }
  std::unique_ptr<Session> session_;
  const base::Secret password_{kPassword};
};

TEST_F(S3KeysTest, KeysAreMadeChangedAndRevoked) {
  // POSIX zone strings count the offset westward, so "XYZ-2" is two hours east of UTC. The instant
  // below is late in the local evening, which keeps local and UTC times clearly apart.
  ScopedTZ tz("XYZ-2");
  // 23:30:15.5 local time.
  clock_.Set(T("2026-03-05T21:30:15.5Z"));
  auto expiry = S3ExpiryFor("30 days", "", clock_.Now());
  ASSERT_TRUE(expiry) << expiry.error().Text();
  // The result holds an optional: the outer check is for failure, this one for a date, because a
  // key that never expires is a success without one.
  ASSERT_TRUE(*expiry);
  const base::LocalTime lt = base::ToLocal(**expiry);
  // The preset keeps the time of day. From 5 March, 26 days reach 31 March and 4 more reach 4
  // April, still at 23:30 local time.
  EXPECT_EQ((std::tuple{lt.year, lt.month, lt.day, lt.hour, lt.minute}),
            (std::tuple{2026, 4, 4, 23, 30}));

  auto key = CreateS3Key(*session_, ctx_, "  backup app \t", *expiry, password_);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->name, "backup app");
  EXPECT_TRUE(key->Active());
  EXPECT_FALSE(key->Restricted());
  EXPECT_FALSE(key->access_key_id.empty());
  EXPECT_FALSE(key->secret_access_key.Empty());
  EXPECT_EQ(key->connection.AddressingText(), "Path-style");
  EXPECT_EQ(key->StatusText(), "Expires 4 Apr 2026");
  // Clear must leave the id alone, since the rename, expiry and revoke calls below still use it.
  key->Clear();
  EXPECT_TRUE(key->secret_access_key.Empty());

  auto never = CreateS3Key(*session_, ctx_, "other", std::nullopt, password_);
  ASSERT_TRUE(never) << never.error().Text();
  EXPECT_EQ(never->StatusText(), "Never expires");
  const auto sent = Sent("POST", "/account/s3-keys");
  ASSERT_EQ(sent.size(), 2u);
  // The name goes out trimmed. The expiry goes out in UTC with its fraction cut, so 21:30:15.5
  // becomes 21:30:15Z.
  EXPECT_EQ(sent[0].body,
            R"({"name":"backup app","expires_at":"2026-04-04T21:30:15Z","password":"pw-ann"})");
  // A key without an expiry says so with an explicit null; the member is not left out.
  EXPECT_EQ(sent[1].body, R"({"name":"other","expires_at":null,"password":"pw-ann"})");

  // The list does not carry secrets.
  auto list = S3Keys(*session_, ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->keys.size(), 2u);
  EXPECT_EQ(list->active_count, 2);
  EXPECT_FALSE(list->limit);
  EXPECT_EQ(list->CountText(), "2 active keys");
  EXPECT_TRUE(list->restricted_available);
  // This searches the service's stored record as text, so a member name such as secret_access_key
  // would fail it just as a value would.
  EXPECT_FALSE(service_.S3KeysOf(kEmail).dump().contains("secret"));

  // Each change sends only the member it is about, so a rename can't disturb the expiry or the
  // other way round. The three PATCH bodies below hold one member each.
  auto renamed = RenameS3Key(*session_, ctx_, key->id, "  nightly  ");
  ASSERT_TRUE(renamed) << renamed.error().Text();
  EXPECT_EQ(renamed->name, "nightly");
  auto redated = SetS3KeyExpiry(*session_, ctx_, key->id, std::nullopt);
  ASSERT_TRUE(redated) << redated.error().Text();
  EXPECT_FALSE(redated->expires_at);
  // 10:00:00.9 at +01:00 is 09:00:00.9 UTC. The fraction is cut before sending, and the answer
  // holds the shortened time too.
  redated = SetS3KeyExpiry(*session_, ctx_, key->id, T("2027-01-01T10:00:00.9+01:00"));
  ASSERT_TRUE(redated) << redated.error().Text();
  EXPECT_EQ(redated->expires_at, T("2027-01-01T09:00:00Z"));
  const auto patches = Sent("PATCH", "/account/s3-keys/" + key->id);
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0].body, R"({"name":"nightly"})");
  EXPECT_EQ(patches[1].body, R"({"expires_at":null})");
  EXPECT_EQ(patches[2].body, R"({"expires_at":"2027-01-01T09:00:00Z"})");

  ASSERT_TRUE(RevokeS3Key(*session_, ctx_, key->id));
  list = S3Keys(*session_, ctx_);
  ASSERT_TRUE(list);
  // A revoked key stays in the list, in its old place, and only drops out of the active count,
  // which goes from 2 to 1. Code that wants usable keys has to look at the status.
  EXPECT_EQ(list->keys.at(0).status, "revoked");
  EXPECT_EQ(list->keys.at(0).StatusText(), "Revoked 5 Mar 2026");
  EXPECT_EQ(list->active_count, 1);
  auto all = RevokeAllS3Keys(*session_, ctx_);
  ASSERT_TRUE(all) << all.error().Text();
  // The number covers the keys this call revoked. The one revoked singly is not counted again, and
  // a second call with nothing left succeeds with 0.
  EXPECT_EQ(*all, 1);
  all = RevokeAllS3Keys(*session_, ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 0);
  auto gone = RevokeS3Key(*session_, ctx_, "no/such");
  ASSERT_FALSE(gone);
  EXPECT_EQ(S3KeyErrorText(gone), "That key no longer exists.");
  // The slash in the id is escaped, so the id stays one path segment. Unescaped, "no/such" would
  // name a different path on the service.
  EXPECT_EQ(Sent("DELETE", "/account/s3-keys/no%2Fsuch").size(), 1u);
}

// Runs through refusals by the service, then an answer the client itself rejects, then a session
// that can't sign in. The same account is used until the last part, so a key made midway still
// counts afterwards.
TEST_F(S3KeysTest, CreationRefusals) {
  // A wrong re-entered password.
  auto key = CreateS3Key(*session_, ctx_, "app", std::nullopt, base::Secret("nope"));
  ASSERT_FALSE(key);
  // The error answers to both the sentinel and the service's Problem, so callers can test for
  // either. Text() keeps the "wrong password" prefix, while S3KeyErrorText gives a sentence fit to
  // show.
  EXPECT_TRUE(base::Is(key.error(), kErrWrongPassword));
  const auto* p = base::As<Problem>(key.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, "invalid_credentials");
  EXPECT_EQ(key.error().Text(),
            "wrong password: That password isn't right. Enter your password again.");
  EXPECT_EQ(S3KeyErrorText(key.error()),
            "That password isn't right. Enter the password you use to sign in to Zumro.");

  // Past the plan's limit.
  service_.SetS3KeyLimit(kEmail, 1, "Your plan has 1 key...");
  // The refused attempt above made no key, so a limit of 1 still leaves room for this one.
  ASSERT_TRUE(CreateS3Key(*session_, ctx_, "one", std::nullopt, password_));
  auto list = S3Keys(*session_, ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->AtLimit());
  EXPECT_EQ(list->CountText(), "1 of 1 active key");
  key = CreateS3Key(*session_, ctx_, "two", std::nullopt, password_);
  ASSERT_FALSE(key);
  EXPECT_TRUE(IsCode(key.error(), "s3_key_limit"));
  // The service's detail ends in three dots. They shrink to one full stop before the advice is
  // added, so the two read as separate sentences.
  EXPECT_EQ(S3KeyErrorText(key.error()),
            "Your plan has 1 key. Revoke a key you no longer use, or upgrade your plan for more.");

  // An answer without the secret or the access key ID is no key.
  for (const char* answer : {R"({"id":"k","access_key_id":"A","status":"active"})",
                             R"({"id":"k","secret_access_key":"s","status":"active"})"}) {
    // The scripted 201 takes the place of the service's own answer, which would be a refusal
    // because the limit of 1 is already used up.
    service_.Script("POST", "/account/s3-keys", Reply::Json(201, answer), 1);
    key = CreateS3Key(*session_, ctx_, "x", std::nullopt, password_);
    ASSERT_FALSE(key);
    // A success status alone is not enough: without both halves a key can't be used, so the
    // outcome is an Unreachable whose fallback is the home page.
    const auto* u = base::As<Unreachable>(key.error());
    ASSERT_NE(u, nullptr) << key.error().Text();
    EXPECT_EQ(u->err.Text(), "the new key came back incomplete");
    EXPECT_EQ(u->fallback, HomePage());
  }

  // Not signed in: nothing is sent.
  Session stranger(Config("wrong"));
  // Earlier steps have already posted keys, so the record is emptied for the counts below to cover
  // this session alone. They show one sign-in attempt and no key request after it failed.
  service_.ClearRequests();
  key = CreateS3Key(stranger, ctx_, "x", std::nullopt, password_);
  ASSERT_FALSE(key);
  EXPECT_EQ(service_.Count("POST", "/account/s3-keys"), 0u);
  EXPECT_EQ(service_.Count("POST", "/auth/login"), 1u);
}

TEST(S3KeyNameTest, Validate) {
  const std::string kEmpty = "Give the key a name, such as the app that will use it.";
  const std::string kLong = "Key names can be at most 64 characters.";
  const std::string kControl = "Key names can't contain control characters.";
  // An empty want means the name is accepted. Trimming comes first, so 64 letters between double
  // spaces pass, and a tab at either end is fine where one in the middle is not. Length is in code
  // points: 64 of "é" are 128 bytes and pass. Bytes that are not UTF-8 get the length message. The
  // control character literals are split because a hex escape would otherwise take in the "a" of
  // "app".
  const struct {
    std::string name;
    std::string want;
  } kCases[] = {
      {"app", ""},
      {"", kEmpty},
      {" \t\n ", kEmpty},
      {"  " + Repeat("a", 64) + "  ", ""},
      {Repeat("a", 65), kLong},
      {Repeat("é", 64), ""},
      {Repeat("é", 65), kLong},
      {"bad\xff", kLong},
      {"\tapp\t", ""},
      {"my\tapp", kControl},
      {"my\x7f"
       "app",
       kControl},
      {"my\xc2\x85"
       "app",
       kControl},
  };
  for (const auto& c : kCases) EXPECT_EQ(Sentence(ValidateS3KeyName(c.name)), c.want) << c.name;
}

TEST(S3ExpiryTest, Choices) {
  // One zone lies east of UTC and one west, so day arithmetic done in UTC would show up. Local
  // midnight on 1 September 2026 is 22:00 UTC the day before in the first and 05:00 UTC the same
  // day in the second.
  for (const char* zone : {"XYZ-2", "ABC+5"}) {
    SCOPED_TRACE(zone);
    ScopedTZ tz(zone);
    // 10:15 local time on 31 August 2026.
    const base::Time now = base::LocalMidnight(2026, 8, 31).Add(10h + 15min);
    auto at = [](int y, int m, int d) { return std::optional(base::LocalMidnight(y, m, d)); };
    // The example date is six months after now. 31 August 2026 leads to 31 February 2027, which
    // carries three days past the 28th to 3 March.
    const std::string kExample = "Enter the date as YYYY-MM-DD, for example 2027-03-03.";
    // Presets keep the time of day, while a custom date means local midnight at its start. 90 days
    // from 31 August is 30 to 30 September, 31 to 31 October and 29 to 29 November. Today is too
    // early and tomorrow is allowed; five years to the day is allowed and one day more is not. The
    // date is ignored for "Never", and a choice must match exactly: three dots are not the
    // ellipsis character.
    const struct {
      const char* choice;
      const char* date;
      std::optional<base::Time> want;
      std::string error;
    } kCases[] = {
        {"", "", std::nullopt, ""},
        {"Never", "2027-01-01", std::nullopt, ""},
        {"30 days", "", now.Add(-10h - 15min).Add(24h * 30).Add(10h + 15min), ""},
        {"90 days", "", base::LocalMidnight(2026, 11, 29).Add(10h + 15min), ""},
        {"1 year", "", base::LocalMidnight(2027, 8, 31).Add(10h + 15min), ""},
        {"Custom date…", "2026-08-31", std::nullopt, "Choose a date after today."},
        {"Custom date…", "2026-08-30", std::nullopt, "Choose a date after today."},
        {"Custom date…", " 2026-09-01 ", at(2026, 9, 1), ""},
        {"Custom date…", "2031-08-31", at(2031, 8, 31), ""},
        {"Custom date…", "2031-09-01", std::nullopt,
         "A key can last at most 5 years. Choose an earlier date."},
        {"Custom date…", "2026-3-5", std::nullopt, kExample},
        {"Custom date…", "2026-02-30", std::nullopt, kExample},
        {"Custom date…", "", std::nullopt, kExample},
        {"Custom date...", "2026-09-01", std::nullopt, "Choose when the key expires."},
        {"2 days", "", std::nullopt, "Choose when the key expires."},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.choice) + " " + c.date);
      auto got = S3ExpiryFor(c.choice, c.date, now);
      // Refused rows also hold nullopt as want, the same value as a key that never expires, so the
      // error text decides which check applies.
      if (!c.error.empty()) {
        EXPECT_EQ(Sentence(got), c.error);
        continue;
      }
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
    // Six months after 28 August 2027 is 28 February 2028; after 31 August
    // 2027 it carries to 2 March in a leap year.
    auto leap = S3ExpiryFor("Custom date…", "x", base::LocalMidnight(2027, 8, 31));
    // The unreadable "x" is there to bring out the message, whose example date is worked out from
    // the time passed in.
    ASSERT_FALSE(leap);
    EXPECT_EQ(leap.error().Text(), "Enter the date as YYYY-MM-DD, for example 2028-03-02.");

    EXPECT_EQ(S3ExpiryChoiceOf(std::nullopt), (S3ExpiryChoice{"Never", ""}));
    // The time of day is dropped and the day is the local one. In the western zone 23:00 on 9
    // January is already 04:00 UTC on the 10th, so a UTC date would be a day late.
    EXPECT_EQ(S3ExpiryChoiceOf(base::LocalMidnight(2027, 1, 9).Add(23h)),
              (S3ExpiryChoice{"Custom date…", "2027-01-09"}));
  }
}

TEST(S3KeyTextTest, StatusCountAndHelp) {
  ScopedTZ tz("XYZ-2");
  const base::Time d = T("2026-03-05T10:00:00Z");
  // An expired key shows expires_at when it has one, even if revoked_at is three days later, then
  // falls back to revoked_at, then to the bare word. Known revoke reasons are put into words in
  // brackets, and "other" adds nothing. A status without wording of its own, such as "suspended",
  // appears as it came.
  const struct {
    S3Key key;
    const char* want;
  } kCases[] = {
      {{.status = "active"}, "Never expires"},
      {{.status = "active", .expires_at = d}, "Expires 5 Mar 2026"},
      {{.status = "expired", .expires_at = d, .revoked_at = d.Add(24h * 3)}, "Expired 5 Mar 2026"},
      {{.status = "expired", .revoked_at = d.Add(24h * 3)}, "Expired 8 Mar 2026"},
      {{.status = "expired"}, "Expired"},
      {{.status = "revoked", .revoked_at = d, .revoke_reason = "account_closed"},
       "Revoked 5 Mar 2026 (account closed)"},
      {{.status = "revoked", .revoke_reason = "account_deleted"}, "Revoked (account deleted)"},
      {{.status = "revoked", .revoke_reason = "create_failed"}, "Revoked (not created)"},
      {{.status = "revoked", .revoke_reason = "other"}, "Revoked"},
      {{.status = "suspended"}, "suspended"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.key.StatusText(), c.want);

  // The limit is reached at or above it, so 3 of 2 and 0 of 0 both count. No limit is different
  // from a limit of 0: it never blocks, and the text leaves out the "of" part.
  const struct {
    std::optional<int64_t> limit;
    int64_t active;
    const char* text;
    bool at_limit;
  } kCounts[] = {
      {1, 1, "1 of 1 active key", true},        {std::nullopt, 0, "0 active keys", false},
      {std::nullopt, 1, "1 active key", false}, {5, 2, "2 of 5 active keys", false},
      {2, 3, "3 of 2 active keys", true},       {0, 0, "0 of 0 active keys", true},
  };
  for (const auto& c : kCounts) {
    const S3KeyList list{.limit = c.limit, .active_count = c.active};
    EXPECT_EQ(list.CountText(), c.text);
    EXPECT_EQ(list.AtLimit(), c.at_limit) << c.text;
  }

  S3KeyList list;
  const auto plain = list.HelpLines();
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[0], "Each key reaches all of your Zumro storage, read and write.");
  EXPECT_EQ(plain[3], "S3 apps must use path-style addressing.");
  list.restricted_available = true;
  const auto advanced = list.HelpLines();
  EXPECT_EQ(advanced[0],
            "A normal key reaches all of your Zumro storage, read and write. Advanced has keys "
            "that reach less.");
  // Restricted keys change only the first line of help; the rest has to stay the same word for
  // word.
  EXPECT_EQ(std::vector(advanced.begin() + 1, advanced.end()),
            std::vector(plain.begin() + 1, plain.end()));
  EXPECT_EQ(list.HelpLines()[0], advanced[0]);
  // This value has no wording of its own and comes back unchanged, unlike the one shown as
  // "Path-style" for a new key.
  EXPECT_EQ((S3Connection{.addressing = "virtual"}.AddressingText()), "virtual");
}

TEST(S3KeyRecordTest, NullListsAreEmptyAndWrittenAsLists) {
  // One list is null and the other two are absent, and both forms have to decode to empty lists.
  // The extra "secret" member does not make decoding fail.
  auto v = base::ParseJson(
      R"({"id":"k","status":"active","access":{"allow":null,"status":"pending"},"secret":"x"})");
  ASSERT_TRUE(v);
  S3Key key;
  ASSERT_TRUE(DecodeJson(*v, key));
  // Having an access record is what makes a key restricted, even while it is pending and allows
  // nothing yet.
  ASSERT_TRUE(key.Restricted());
  EXPECT_EQ(key.access, (S3KeyAccess{.status = "pending"}));
  EXPECT_EQ(*base::EncodeJson(ToJson(*key.access)),
            R"({"allow":[],"prefixes":[],"source_ips":[],"status":"pending"})");
  // The two kinds of absence are written differently: a key without an access record leaves the
  // member out, while one without an expiry writes null.
  EXPECT_FALSE(ToJson(S3Key{}).contains("access"));
  EXPECT_TRUE(ToJson(S3Key{})["expires_at"].is_null());
  // Fractions are cut, not rounded: 15.999 seconds stays 15, where rounding would give 16.
  EXPECT_EQ(UtcOrNull(T("2026-03-05T23:30:15.999+02:00")), "2026-03-05T21:30:15Z");
  EXPECT_TRUE(UtcOrNull(std::nullopt).is_null());
}

TEST(S3KeyErrorTextTest, RuleByRule) {
  // Every problem made here has status 400, even "forbidden" and "not_found", so the texts below
  // must be chosen by the code and not by the HTTP status.
  auto problem = [](std::string code, std::string detail = "", std::string title = "",
                    std::string action = "") {
    return ProblemError(
        {.status = 400, .code = code, .title = title, .detail = detail, .action = action});
  };
  // This error fits two rules. The deadline has to be looked for first, or the general text for an
  // unreachable service would hide it.
  const base::Error deadline_in_unreachable =
      UnreachableError(base::Wrap(base::kErrDeadlineExceeded, "Get x"), HomePage());
  // The service's detail wins for unavailable, forbidden and codes without a rule, but "not_found"
  // keeps its fixed sentence and drops "gone". Without a detail, title and action are joined, so
  // "Signed out" and "Sign in again." become two sentences, while a title alone stays as it is. An
  // error that is no Problem shows its own text.
  const struct {
    const char* name;
    base::Error err;
    std::string want;
  } kCases[] = {
      {"wrong password",
       base::Error("wrong password: x",
                   base::Join({kErrWrongPassword, problem("invalid_credentials")})),
       "That password isn't right. Enter the password you use to sign in to Zumro."},
      {"two-step", base::Wrap(kErrTwoStepNeedsTerminal, "sign in"),
       "sign in: " + kErrTwoStepNeedsTerminal.Text()},
      {"not signed in", kErrAPINotSignedIn, kErrAPINotSignedIn.Text()},
      {"deadline, also inside an Unreachable", deadline_in_unreachable,
       "Zumro took too long to answer. Check your internet connection and try again."},
      {"unavailable with a detail",
       UnreachableError(problem("unavailable", "Down for maintenance."), HomePage()),
       "Down for maintenance."},
      {"unavailable without one", UnreachableError(problem("unavailable"), HomePage()),
       "S3 keys can't be changed right now. Try again in a moment."},
      {"out of reach", UnreachableError(base::Error("connection refused"), HomePage()),
       "Zumro can't be reached right now. Check your internet connection and try again."},
      {"no problem", base::Error("disk full"), "disk full"},
      {"forbidden with a detail", problem("forbidden", "Not on this plan."), "Not on this plan."},
      {"forbidden", problem("forbidden"), "This account can't make S3 keys."},
      {"not found", problem("not_found", "gone"), "That key no longer exists."},
      {"rate limited", problem("rate_limited"),
       "Too many attempts. Wait a few minutes and try again."},
      {"limit with dots", problem("s3_key_limit", "Plan full..."),
       "Plan full. Revoke a key you no longer use, or upgrade your plan for more."},
      {"limit", problem("s3_key_limit"),
       "Your plan's S3 keys are all in use. Revoke a key you no longer use, or upgrade your plan "
       "for more."},
      {"session revoked", problem("session_revoked", "", "Signed out", "Sign in again."),
       "Signed out. Sign in again."},
      {"other code with a detail", problem("odd", "Odd thing."), "Odd thing."},
      {"other code", problem("odd", "", "Odd"), "Odd"},
  };
  for (const auto& c : kCases) EXPECT_EQ(S3KeyErrorText(c.err), c.want) << c.name;
  // A success gives an empty text, so an outcome can be passed in without checking it first.
  EXPECT_EQ(S3KeyErrorText(base::Status()), "");
}

TEST(NewS3KeyTest, PrintedAndLoggedWithoutTheSecret) {
  NewS3Key key;
  key.id = "key-1";
  // The quotes in the name check that it is escaped in the printed form. String, fmt and streams
  // must all give that same form.
  key.name = "backup \"app\"";
  key.access_key_id = "ZAK1";
  key.secret_access_key = base::Secret("very-secret-value");
  const std::string want = R"(S3 key "backup \"app\"" (ZAK1, secret hidden))";
  EXPECT_EQ(key.String(), want);
  EXPECT_EQ(fmt::format("{}", key), want);
  std::ostringstream os;
  os << key;
  EXPECT_EQ(os.str(), want);

  auto out = std::make_shared<logging::MemoryWriter>();
  logging::Logger log(out, logging::Level::kDebug);
  std::vector<logging::Attr> attrs;
  const auto fields = key.LogValue();
  for (const auto& [k, v] : fields) attrs.push_back({k, v});
  // The secret is handed to the logger directly, on top of the key's own fields, to check that a
  // Secret stays hidden even when someone logs it by itself.
  attrs.push_back({"secret", key.secret_access_key});
  attrs.push_back({"key", key.String()});
  for (auto level : {logging::Level::kDebug, logging::Level::kInfo, logging::Level::kWarn,
                     logging::Level::kError}) {
    log.LogAttrs(level, "s3 key made", attrs);
  }
  // The logger is set to debug, so all four levels write a line. Fewer would mean the check for
  // the secret had missed a level.
  EXPECT_EQ(out->Lines().size(), 4u);
  // Only the start of the secret is searched for, so a shortened value would be caught as well.
  EXPECT_FALSE(out->Text().contains("very-secret")) << out->Text();
  EXPECT_TRUE(out->Text().contains("id=key-1 access_key_id=ZAK1")) << out->Text();
  key.Clear();
  EXPECT_TRUE(key.secret_access_key.Empty());
}

}  // namespace
}  // namespace zumro::apiv2
