// The reader of the reference catalog file (see `use_spec_catalog_file` in catalog.h for what it
// holds): where each version's entry lies, found without parsing the whole file, and each entry
// parsed when a catalog is built from it. The catalog's one way to the file; safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/json_text.h"

namespace tavrin::hl7 {

// `hl7_spec_catalog.json` in the `data` folder of the program's root.
std::filesystem::path default_spec_catalog_path();

// The entry of `version` in the file in use, read and parsed anew on each ask, or null when the
// file has none or it is not a JSON object. The file in use is, until replaced, the one at
// `default_spec_catalog_path()`, read at the first ask.
std::shared_ptr<const platform::OrderedJson> spec_catalog_entry(std::string_view version);

// Reads `path` as the file in use from now on; an empty path or no file there means none. The
// catalogs built from the last file are the caller's to clear.
void replace_spec_catalog(const std::filesystem::path& path);

}  // namespace tavrin::hl7
