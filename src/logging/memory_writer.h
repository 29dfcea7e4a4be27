// A Writer that keeps what it is given, for tests that check what was logged:
//
//   auto out = std::make_shared<logging::MemoryWriter>();
//   logging::Logger log(out, logging::Level::kDebug);
//   ...
//   EXPECT_THAT(out->Lines(), Contains(HasSubstr("msg=\"mount failed\"")));
//
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/writer.h"

namespace zumro::logging {

class MemoryWriter final : public Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return {};
  }

  // Everything written so far.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

  // The lines written so far, without their newlines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace zumro::logging
