#include "forge/engine_error.hpp"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(EngineErrorText, GermanTexts) {
  const std::vector<std::pair<EngineError, std::string>> cases = {
      {EngineError::offline("detail that is never shown"),
       "Keine Verbindung zu GitHub – bitte Internetverbindung prüfen."},
      {EngineError::not_found(),
       "Repository nicht gefunden – es existiert nicht oder ist privat (dann unter Einstellungen → GitHub "
       "verbinden)."},
      {EngineError::branch_missing("main"), "Der Branch „main“ existiert nicht (mehr)."},
      {EngineError::branch_missing("{}"), "Der Branch „{}“ existiert nicht (mehr)."},
      {EngineError::empty_repository(), "Das Repository ist leer – es gibt noch nichts zu sichern."},
      {EngineError::rate_limited(std::chrono::system_clock::time_point(std::chrono::seconds(86400))),
       "GitHub-Limit erreicht – bitte später erneut versuchen oder ein Token hinterlegen."},
      {EngineError::http_status(500), "GitHub antwortet mit Fehler 500."},
      {EngineError::http_status(7), "GitHub antwortet mit Fehler 7."},
      {EngineError::message("Eigener Text."), "Eigener Text."},
      {file_error(std::make_error_code(std::errc::no_space_on_device)),
       "Dateifehler: No space left on device"},
      {EngineError::cancelled(), "Abgebrochen."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(engine_error_text(error), text);
}

TEST(OfflineError, DetailJoinsTheCauseChain) {
  EXPECT_EQ(offline_error(HttpError{"GET failed", {}, false}).detail(), "GET failed");
  auto e =
      offline_error(HttpError{"GET failed", {"Couldn't connect (curl code 7)", "Connection refused"}, false});
  EXPECT_EQ(e.kind(), EngineErrorKind::Offline);
  EXPECT_EQ(e.detail(), "GET failed: Couldn't connect (curl code 7): Connection refused");
  EXPECT_EQ(engine_error_text(e).find("refused"), std::string::npos);
}

}  // namespace
}  // namespace kestrin
