/*
 * Builds each failure value through a named factory and turns it into the sentence the user reads.
 * A factory sets the kind first and then fills at most the one field that kind uses; the other
 * fields keep their defaults, so two errors made from the same input compare equal.
 * engine_error_text switches on the kind and picks the language on each call, so a stored error
 * can be shown later in another language. The free functions at the end convert HTTP and system
 * errors into such values.
 */
#include "forge/engine_error.hpp"

#include <fmt/format.h>

#include "model/text.hpp"

namespace kestrin {

EngineError EngineError::offline(std::string detail) {
  EngineError e(EngineErrorKind::Offline);
  e.text_ = std::move(detail);
  return e;
}
EngineError EngineError::not_found() { return EngineError(EngineErrorKind::NotFound); }
EngineError EngineError::branch_missing(std::string branch) {
  EngineError e(EngineErrorKind::BranchMissing);
  e.text_ = std::move(branch);
  return e;
}
EngineError EngineError::empty_repository() { return EngineError(EngineErrorKind::EmptyRepository); }
EngineError EngineError::rate_limited(std::optional<Time> reset_at) {
  EngineError e(EngineErrorKind::RateLimited);
  e.reset_at_ = reset_at;
  return e;
}
EngineError EngineError::http_status(uint16_t status) {
  EngineError e(EngineErrorKind::HttpStatus);
  e.status_ = status;
  return e;
}
EngineError EngineError::message(std::string text) {
  EngineError e(EngineErrorKind::Message);
  e.text_ = std::move(text);
  return e;
}
EngineError EngineError::file_error(std::string io_text) {
  EngineError e(EngineErrorKind::FileError);
  e.text_ = std::move(io_text);
  return e;
}
EngineError EngineError::cancelled() { return EngineError(EngineErrorKind::Cancelled); }

std::string engine_error_text(const EngineError& error) {
  switch (error.kind()) {
    case EngineErrorKind::Offline:
      return pick_text("Keine Verbindung zu GitHub – bitte Internetverbindung prüfen.",
                       "Can’t reach GitHub – please check your internet connection.");
    case EngineErrorKind::NotFound:
      return pick_text(
          "Repository nicht gefunden – es existiert nicht oder ist privat (dann unter Einstellungen → GitHub "
          "verbinden).",
          "Repository not found – it doesn’t exist or is private (then connect GitHub under Settings).");
    case EngineErrorKind::BranchMissing:
      // The pattern is picked at run time, so fmt cannot check it while compiling and fmt::runtime
      // is needed. Both translations must keep to the single {} for the branch; a second one would
      // throw here.
      return fmt::format(fmt::runtime(pick_text("Der Branch „{}“ existiert nicht (mehr).",
                                                "The branch “{}” doesn’t exist (anymore).")),
                         error.detail());
    case EngineErrorKind::EmptyRepository:
      return pick_text("Das Repository ist leer – es gibt noch nichts zu sichern.",
                       "The repository is empty – nothing to back up yet.");
    case EngineErrorKind::RateLimited:
      return pick_text("GitHub-Limit erreicht – bitte später erneut versuchen oder ein Token hinterlegen.",
                       "GitHub rate limit reached – please try again later or add a token.");
    case EngineErrorKind::HttpStatus:
      // The number comes last and bare: status 502 gives “GitHub responded with error 502.”
      return fmt::format("{} {}.", pick_text("GitHub antwortet mit Fehler", "GitHub responded with error"),
                         error.status());
    case EngineErrorKind::Message:
      return error.detail();
    case EngineErrorKind::FileError:
      return fmt::format("{}: {}", pick_text("Dateifehler", "File error"), error.detail());
    case EngineErrorKind::Cancelled:
      return pick_text("Abgebrochen.", "Cancelled.");
  }
  // Reached only with a kind outside the enumeration. The switch has no default label, so a
  // compiler can warn when a new kind has no text.
  return {};
}

EngineError offline_error(const HttpError& error) { return EngineError::offline(http_error_text(error)); }

// Only the message survives; the code's number and category are lost, so a caller that must tell
// one system error from another has to do it before this call.
EngineError file_error(const std::error_code& error) { return EngineError::file_error(error.message()); }

}  // namespace kestrin
