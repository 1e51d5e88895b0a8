// The CSV form of exported rows (messages, audit log): a header line of the first row's keys in
// their order, then one line per row with the values in that order, comma separated, every line
// ended by CR LF. A field is put in double quotes only when it holds a comma, a double quote, CR
// or LF, with inner double quotes doubled; absent and null values are empty fields. A text that
// begins with "=", "+", "-", "@", a tab or CR gets a single quote in front, so that no
// spreadsheet runs it as a formula. No rows give an empty text, without a header.
#pragma once

#include <string>
#include <vector>

#include "platform/json_text.h"

namespace tavrin::platform {

std::string rows_to_csv(const std::vector<OrderedJson>& rows);

// One field as it stands in a line.
std::string csv_field(const OrderedJson& value);

}  // namespace tavrin::platform
