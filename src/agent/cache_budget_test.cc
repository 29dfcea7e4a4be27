#include "agent/cache_budget.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "base/testing.h"

namespace zumro::agent {
namespace {

struct SizeCase {
  std::string text;
  std::optional<int64_t> want;
};

const SizeCase kSizeCases[] = {
    {"10G", 10737418240},
    {" 1.5g\t", 1610612736},
    {"512", 524288},  // KiB without a suffix
    {"100b", 100},
    {"100B", 100},
    {"0", 0},
    {"4096P", int64_t{1} << 62},
    {"4096.0P", int64_t{1} << 62},
    {"1k", 1024},
    {"2M", 2097152},
    {"1t", 1099511627776},
    {"1p", 1125899906842624},
    {"0.1k", 102},  // the fraction of the product is dropped
    {".5k", 512},
    {"5.k", 5120},
    {"1e3", 1024000},
    {"1.5E+1m", 15728640},
    {"25e-1k", 2560},
    {"1e-400", 0},
    {"000000000000000000000000010b", 10},
    {"4611686018427387903b", 4611686018427387903},  // exact, no binary rounding
    {"4611686018427387904.5b", std::nullopt},
    {"4096.000000000000001P", std::nullopt},
    {"4097P", std::nullopt},
    {"1e400", std::nullopt},
    {"10GB", std::nullopt},
    {"10 G", std::nullopt},
    {"-1", std::nullopt},
    {"+1", std::nullopt},
    {"-0G", std::nullopt},
    {"off", std::nullopt},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"8E", std::nullopt},
    {"G", std::nullopt},
    {".", std::nullopt},
    {"1e", std::nullopt},
    {"1e+k", std::nullopt},
    {"1,5G", std::nullopt},
    {"1_000k", std::nullopt},
    {"0x10k", std::nullopt},
    {"infk", std::nullopt},
    {"nan", std::nullopt},
    {"1.2.3k", std::nullopt},
};

struct BudgetCase {
  std::string setting;
  int64_t pinned;
  std::string want;
};

const BudgetCase kBudgetCases[] = {
    {"10G", 0, "10G"},
    {"10G", -5, "10G"},
    {"10G", 1, "10241M"},
    {"10G", 1500000000, "11671M"},
    {"10G", 1048576, "10241M"},  // a whole MiB is not rounded up
    {" 1.5g ", 1, "1537M"},
    {"0", 5, "1M"},
    {"plenty", 5, "plenty"},
    {"off", 5, "off"},
    {"", 5, ""},
    // The sum would not fit in 64 bits.
    {"4096P", INT64_MAX - (int64_t{1} << 62) + 1, "4096P"},
    // The largest sum that fits, rounded up without overflowing.
    {"1b", INT64_MAX - 1, "8796093022208M"},
};

void ExpectTables() {
  for (const SizeCase& c : kSizeCases) {
    EXPECT_EQ(ParseRcloneSize(c.text), c.want) << '"' << c.text << '"';
  }
  for (const BudgetCase& c : kBudgetCases) {
    EXPECT_EQ(CacheBudget(c.setting, c.pinned), c.want) << c.setting << " + " << c.pinned;
  }
}

TEST(CacheBudgetTest, Tables) { ExpectTables(); }

// Switches the whole process to a locale whose decimal separator is a comma
// for one scope. Uses an installed one, else builds de_DE with localedef
// into a temporary folder; without either the test is skipped.
class CommaLocale {
 public:
  CommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
      if (Use(name)) return;
    }
    const char* path = std::getenv("PATH");
    auto localedef = base::LookPath("localedef", path != nullptr ? path : "/usr/bin:/bin");
    if (!localedef) return;
    dir_.emplace("comma-locale-");
    auto out = base::Run(base::Context::Background(),
                         {*localedef, "-i", "de_DE", "-f", "UTF-8", dir_->Join("de_DE.UTF-8")}, {});
    if (!out || !out->status.Success()) return;
    ::setenv("LOCPATH", dir_->path().c_str(), 1);
    set_locpath_ = true;
    Use("de_DE.UTF-8");
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  ~CommaLocale() {
    std::setlocale(LC_ALL, "C");
    if (set_locpath_) ::unsetenv("LOCPATH");
  }

  bool active() const { return active_; }

 private:
  bool Use(const char* name) {
    if (std::setlocale(LC_ALL, name) == nullptr) return false;
    active_ = std::string(std::localeconv()->decimal_point) == ",";
    return active_;
  }

  std::optional<base::testing::TempDir> dir_;
  bool set_locpath_ = false;
  bool active_ = false;
};

TEST(CacheBudgetTest, TablesDoNotDependOnTheLocale) {
  CommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma here";
  ASSERT_EQ(std::strtod("1,5", nullptr), 1.5);  // the locale is really in force
  ExpectTables();
}

}  // namespace
}  // namespace zumro::agent
