/*
 * Drives a real ErrorArea through its states and checks what the label and the link show, then
 * feeds addresses to OpenableDocumentURL. The opener given to NewErrorArea only records addresses,
 * so a click can be checked without a browser. One area serves the whole first test, so each Set
 * or Info must also undo what the call before it left.
 */
#include "app/error_area.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiv2/errors.h"
#include "app/testing.h"
#include "app/qt_util.h"
#include "app/texts.h"

namespace zumro::app {
namespace {

TEST(ErrorAreaTest, InfoAndSet) {
  testing::TestApp();
  std::vector<std::string> opened;
  ErrorArea area = NewErrorArea([&](const std::string& a) { opened.push_back(a); });
  // The box is placed on no page here, so the test owns it. The opener refers to opened, which is
  // declared first and so outlives the widgets.
  std::unique_ptr<QWidget> owner(area.box);
  EXPECT_EQ(area.label->text(), "");
  EXPECT_TRUE(area.fallback->isHidden());
  EXPECT_EQ(area.label->textFormat(), Qt::PlainText);

  const base::Error unreachable = apiv2::UnreachableError(base::Error("connection refused"),
                                                          "https://dash.zumro.invalid/register");
  // Set must find the unreachable error, and its dashboard address, beneath added context.
  const base::Error wrapped("load documents", unreachable);
  const base::Error problem = apiv2::ProblemError(
      {.status = 409, .code = "email_in_use", .title = "<i>That address has an account</i>"});
  struct Case {
    const base::Error* err;
    std::string text;
    std::string link;  // "" when hidden
  };
  const Case cases[] = {
      {&unreachable, kUnreachableSentence, "https://dash.zumro.invalid/register"},
      {&wrapped, kUnreachableSentence, "https://dash.zumro.invalid/register"},
      {&problem, Friendly(problem), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    area.Set(*c.err);
    EXPECT_EQ(S(area.label->text()), c.text);
    EXPECT_EQ(area.label->styleSheet(), kErrorColour);
    EXPECT_EQ(area.fallback->isHidden(), c.link.empty());
    if (!c.link.empty()) EXPECT_EQ(S(area.fallback->accessibleName()), c.link);
  }
  // The loop ended on the problem error, which hid the link. Setting the unreachable error again
  // brings it back for the click.
  area.Set(unreachable);
  area.fallback->click();
  EXPECT_EQ(opened, std::vector<std::string>{"https://dash.zumro.invalid/register"});

  // An address with "&" opens as it is, and shows it (not as a shortcut mark).
  opened.clear();
  // The button's text doubles the "&", since a single one would mark a shortcut. The accessible
  // name and the opened address keep the single one.
  area.Set(apiv2::UnreachableError(base::Error("refused"), "https://dash.invalid/r?a=1&b=2"));
  EXPECT_EQ(area.fallback->text(), "https://dash.invalid/r?a=1&&b=2");
  EXPECT_EQ(area.fallback->accessibleName(), "https://dash.invalid/r?a=1&b=2");
  area.fallback->click();
  EXPECT_EQ(opened, std::vector<std::string>{"https://dash.invalid/r?a=1&b=2"});

  area.Info("Sending…");
  EXPECT_EQ(area.label->text(), "Sending…");
  EXPECT_EQ(area.label->styleSheet(), "");
  EXPECT_TRUE(area.fallback->isHidden());
}

TEST(ErrorAreaTest, OpenableDocumentURL) {
  struct Case {
    std::string address;
    bool ok;
  };
  // The scheme's case does not matter and a port, query or fragment is allowed. With three slashes
  // the host is empty, and a space makes the host invalid, so both are refused.
  const Case cases[] = {
      {"https://zumro.invalid/legal/terms", true},
      {"https://zumro.invalid:8443/t?v=2#s", true},
      {"HTTPS://zumro.invalid/t", true},
      {"http://zumro.invalid/legal/terms", false},
      {"file:///etc/passwd", false},
      {"https:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/legal/terms", false},
      {"", false},
      {"https://exa mple.invalid/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenableDocumentURL(c.address), c.ok) << c.address;
  }
}

}  // namespace
}  // namespace zumro::app
