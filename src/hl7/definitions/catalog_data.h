// Constant data of the catalog: versions, fallbacks, category labels, reference documents and
// the common message structures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::hl7::catalog_data {

struct ReferenceDocs {
  std::vector<std::string> documents;
  std::string reference_mode;
  std::string source_detail;
};

// The entry of a supported version, or null for any other text.
const ReferenceDocs* reference_docs(std::string_view version);

struct StructureRow {
  std::string type;
  std::vector<std::string> required_segments;
};
// The 111 common structures, in table order.
const std::vector<StructureRow>& common_structure_rows();

// The label of a family, or null when the family has none.
const char* family_label(std::string_view family);

}  // namespace tavrin::hl7::catalog_data
