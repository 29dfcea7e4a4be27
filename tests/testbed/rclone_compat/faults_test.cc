/*
 * Checks how ParseFaults turns a JSON object into faults, and how FaultSource builds them from two
 * texts, an environment variable's value and a file. The parser tests go through accepted input
 * field by field, then through a table of input that must be refused with a telling message. The
 * FaultSource tests rewrite the file between loads of one object, which shows that Load reads it
 * afresh and merges it over the variable.
 */
#include "testbed/rclone_compat/faults.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zumro::testbed::compat {
namespace {

using base::Json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(ParseFaultsTest, ReadsEveryKind) {
  auto f = ParseFaults(Json::parse(R"({
    "never_ready": true, "ignore_sigterm": true,
    "methods": {
      "vfs/stats": {"delay_ms": 250},
      "core/stats": {"drop": true, "delay_ms": 5},
      "vfs/queue": {"status": 503, "error": "busy"},
      "mount/mount": {"body": {"error": "x"}},
      "core/quit": {"status": 418, "body": "teapot"},
      "core/version": {"status": 500},
      "rc/noop": null
    }})"));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->never_ready);
  EXPECT_TRUE(f->ignore_sigterm);
  // Seven methods are given but six are kept: the null entry of "rc/noop" is not stored, so For
  // finds nothing for it.
  EXPECT_EQ(f->methods.size(), 6u);
  EXPECT_EQ(f->For("rc/noop"), nullptr);
  EXPECT_EQ(f->For("vfs/stats")->delay, 250ms);
  // A delay alone leaves status at 0, which Layer::Serve takes as no answer to inject, so the call
  // goes on after the wait.
  EXPECT_EQ(f->For("vfs/stats")->status, 0);
  EXPECT_TRUE(f->For("core/stats")->drop);
  EXPECT_EQ(f->For("core/stats")->delay, 5ms);
  EXPECT_EQ(f->For("vfs/queue")->status, 503);
  EXPECT_EQ(f->For("vfs/queue")->error, "busy");
  // A body without a status answers 500; an object body is sent as JSON.
  EXPECT_EQ(f->For("mount/mount")->status, 500);
  EXPECT_EQ(f->For("mount/mount")->body, R"({"error":"x"})");
  EXPECT_TRUE(f->For("mount/mount")->body_is_json);
  EXPECT_EQ(f->For("core/quit")->body, "teapot");
  EXPECT_FALSE(f->For("core/quit")->body_is_json);
  EXPECT_FALSE(f->For("core/version")->body);
  EXPECT_FALSE(f->For("core/version")->error);
}

TEST(ParseFaultsTest, RefusesWhatItWouldMisread) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"([])", "not a JSON object"},
      {R"({"never_redy": true})", "unknown key \"never_redy\""},
      {R"({"methods": {"vfs/stats": {"delay": 5}}})", "unknown key \"delay\""},
      {R"({"methods": {"vfs/stats": 5}})", "not an object"},
      {R"({"methods": []})", "\"methods\" is not an object"},
      {R"({"ignore_sigterm": "yes"})", "ignore_sigterm"},
      {R"({"methods": {"x": {"delay_ms": 1.5}}})", "delay_ms"},
      {R"({"methods": {"x": {"delay_ms": -1}}})", "negative delay_ms"},
      {R"({"methods": {"x": {"body": "a", "error": "b"}}})", "both \"body\" and \"error\""},
      {R"({"methods": {"x": {"drop": true, "status": 500}}})", "both a drop and an answer"},
      {R"({"methods": {"x": {"status": 42}}})", "out of range"},
      {R"({"methods": {"x": {"error": 7}}})", "error"},
  };
  for (const Case& c : cases) {
    auto f = ParseFaults(Json::parse(c.json));
    ASSERT_FALSE(f) << c.json;
    EXPECT_THAT(f.error().Text(), HasSubstr(c.error)) << c.json;
  }
}

class FaultSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/compat-faults-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/faults.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next Load. Truncating removes the previous, perhaps longer, JSON.
  void Write(const std::string& text) { std::ofstream(file_, std::ios::trunc) << text; }

  std::string dir_, file_;
};

TEST_F(FaultSourceTest, LaysTheFileOverTheVariableOnEveryLoad) {
  FaultSource src(
      R"({"ignore_sigterm": true, "methods": {"a": {"drop": true}, "b": {"status": 500}}})", file_);
  // No file yet: the variable alone.
  auto f = src.Load();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->ignore_sigterm);
  EXPECT_TRUE(f->For("a")->drop);
  EXPECT_EQ(f->For("b")->status, 500);

  // The null takes away the variable's fault for "a", "b" gets the new status 503 and "c" is
  // added, while ignore_sigterm, which the file leaves out, keeps the variable's true.
  Write(R"({"methods": {"a": null, "b": {"status": 503}, "c": {"delay_ms": 1}}})");
  f = src.Load();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->ignore_sigterm);
  EXPECT_EQ(f->For("a"), nullptr);
  EXPECT_EQ(f->For("b")->status, 503);
  EXPECT_EQ(f->For("c")->delay, 1ms);

  // Changed while running: read again.
  Write(R"({"ignore_sigterm": false})");
  f = src.Load();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_FALSE(f->ignore_sigterm);
  // The null of the previous file is gone, so "a" is back: a load starts from the variable and not
  // from the last result.
  EXPECT_TRUE(f->For("a")->drop);

  Write("{not json");
  f = src.Load();
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().Text(), HasSubstr(file_));
}

TEST_F(FaultSourceTest, NoSourcesMeanNoFaultsAndABadVariableIsAnError) {
  auto none = FaultSource("", "").Load();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->methods.empty());
  EXPECT_FALSE(none->never_ready);

  // The fixture's file was not written in this test, so the error can only come from the
  // variable's text, and it must name the variable.
  auto bad = FaultSource("{", file_).Load();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr(kFaultsEnv));
}

}  // namespace
}  // namespace zumro::testbed::compat
