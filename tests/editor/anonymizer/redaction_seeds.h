// The seeds the PDF redaction tests give the redaction: each name replaced by one fixed token.
#pragma once

#include <string>
#include <vector>

#include "editor/anonymizer/embedded_pdf_redaction.h"

namespace tavrin::editor::testing_seeds {

inline constexpr const char* kToken = "REDACTED-NAME-0A1B2C3D4E5F";

inline ContextSeeds seeds_of(const std::vector<std::string>& seeds) {
  ContextSeeds out;
  for (const std::string& seed : seeds) out.add(seed, kToken, "redact_name");
  return out;
}

}  // namespace tavrin::editor::testing_seeds
