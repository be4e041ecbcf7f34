/*
 * Checks that an EngineError gets its German or English wording when it is shown, not when it is
 * made, and that an offline error keeps its technical causes out of that wording. The table test
 * renders each error twice and switches the shared UI language in between, so the fixture has to
 * put the earlier language back. The detail test needs no fixture: it sets no language and only
 * looks for a word that neither wording contains.
 */
#include "forge/engine_error.hpp"

#include <gtest/gtest.h>

#include "model/text.hpp"

namespace kestrin {
namespace {

class EngineErrorText : public ::testing::Test {
 protected:
  // Runs after a failed expectation too, so the English set by the loop's last step does not reach
  // later tests.
  void TearDown() override { set_ui_english(saved_); }
  // Read while the fixture is constructed, before the test body switches the language.
  bool saved_ = ui_english();
};

TEST_F(EngineErrorText, BothLanguagesNameGitHubForEveryForge) {
  struct Case {
    EngineError error;
    std::string german, english;
  };
  // The branch named {} shows that a name is inserted as plain data and not taken for a
  // placeholder. Status 7 lies outside the HTTP range and is still printed as it is.
  const std::vector<Case> cases = {
      {EngineError::offline("detail that is never shown"),
       "Keine Verbindung zu GitHub – bitte Internetverbindung prüfen.",
       "Can’t reach GitHub – please check your internet connection."},
      {EngineError::not_found(),
       "Repository nicht gefunden – es existiert nicht oder ist privat (dann unter Einstellungen → GitHub "
       "verbinden).",
       "Repository not found – it doesn’t exist or is private (then connect GitHub under Settings)."},
      {EngineError::branch_missing("main"), "Der Branch „main“ existiert nicht (mehr).",
       "The branch “main” doesn’t exist (anymore)."},
      {EngineError::branch_missing("{}"), "Der Branch „{}“ existiert nicht (mehr).",
       "The branch “{}” doesn’t exist (anymore)."},
      {EngineError::empty_repository(), "Das Repository ist leer – es gibt noch nichts zu sichern.",
       "The repository is empty – nothing to back up yet."},
      {EngineError::rate_limited(std::chrono::system_clock::time_point(std::chrono::seconds(86400))),
       "GitHub-Limit erreicht – bitte später erneut versuchen oder ein Token hinterlegen.",
       "GitHub rate limit reached – please try again later or add a token."},
      {EngineError::http_status(500), "GitHub antwortet mit Fehler 500.", "GitHub responded with error 500."},
      {EngineError::http_status(7), "GitHub antwortet mit Fehler 7.", "GitHub responded with error 7."},
      {EngineError::message("Eigener Text."), "Eigener Text.", "Eigener Text."},
      {file_error(std::make_error_code(std::errc::no_space_on_device)),
       "Dateifehler: No space left on device", "File error: No space left on device"},
      {EngineError::cancelled(), "Abgebrochen.", "Cancelled."},
  };
  // Made once, shown in both languages: only a Message keeps the text it was made with.
  for (const auto& c : cases) {
    set_ui_english(false);
    EXPECT_EQ(engine_error_text(c.error), c.german);
    set_ui_english(true);
    EXPECT_EQ(engine_error_text(c.error), c.english);
  }
}

TEST(OfflineError, DetailJoinsTheCauseChain) {
  // Without causes the detail is the message alone, with no trailing separator. With causes they
  // follow the message in their given order, each after a colon and a space.
  EXPECT_EQ(offline_error(HttpError{"GET failed", {}, false}).detail(), "GET failed");
  auto e =
      offline_error(HttpError{"GET failed", {"Couldn't connect (curl code 7)", "Connection refused"}, false});
  EXPECT_EQ(e.kind(), EngineErrorKind::Offline);
  EXPECT_EQ(e.detail(), "GET failed: Couldn't connect (curl code 7): Connection refused");
  EXPECT_EQ(engine_error_text(e).find("refused"), std::string::npos);
}

}  // namespace
}  // namespace kestrin
