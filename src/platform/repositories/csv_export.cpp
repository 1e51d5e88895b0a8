#include "platform/repositories/csv_export.h"

namespace tavrin::platform {

namespace {

// Spreadsheets run a cell that starts with one of these as a formula (a tab or CR before one
// hides it from a quick look). Texts come from outside systems (a patient name, a sending
// application), so such a cell is written as text by a leading single quote.
bool opens_formula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

}  // namespace

std::string csv_field(const OrderedJson& value) {
  std::string text;
  if (value.is_null()) return text;
  if (value.is_string()) {
    text = value.get<std::string>();
    if (opens_formula(text)) text.insert(text.begin(), '\'');
  } else {
    text = to_json_text(value);
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string rows_to_csv(const std::vector<OrderedJson>& rows) {
  std::string out;
  if (rows.empty() || !rows.front().is_object()) return out;
  std::vector<std::string> keys;
  for (auto it = rows.front().begin(); it != rows.front().end(); ++it) keys.push_back(it.key());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out.push_back(',');
    out += csv_field(keys[i]);
  }
  out += "\r\n";
  for (const auto& row : rows) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) out.push_back(',');
      if (row.is_object()) {
        const auto found = row.find(keys[i]);
        if (found != row.end()) out += csv_field(*found);
      }
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace tavrin::platform
