#include "hl7/fhir/fhir_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "hl7/codec/validation.h"
#include "hl7/fhir/fhir_converter.h"
#include "platform/clock.h"
#include "platform/json_decimal.h"
#include "platform/text.h"

namespace tavrin::hl7::fhir {

std::string utc_now(const char* format) {
  return platform::format_utc(platform::Clock::now(), format);
}

// The R4 schema's strings hold no white space but space, tab, CR and LF, and people's values are
// better without control characters: a no-break space, a form feed, a vertical tab (a v2 \X0B\)
// or another control character becomes a space. Each UTF-8 sequence matched here is one white
// space character; bytes of other sequences are never taken for one.
std::string fhir_text(std::string_view text) {
  static constexpr std::string_view kWideSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (c >= 0xC2) {
      bool matched = false;
      for (std::string_view space : kWideSpaces) {
        if (text.substr(i, space.size()) == space) {
          out.push_back(' ');
          i += space.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// A FHIR code: no white space at either end, single spaces inside.
std::string fhir_code(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : fhir_text(text)) {
    if (platform::is_blank_char(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// FHIR JSON has no empty values: empty texts (and texts of white space alone), lists and
// objects, and nulls, are left out, from the innermost out, and every text is made a FHIR
// string. Values the converter writes only when they hold something need no test of their own.
void prune(OrderedJson& value) {
  const auto empty = [](const OrderedJson& v) {
    if (v.is_null()) return true;
    if (v.is_string()) return platform::trim_view(v.get_ref<const std::string&>()).empty();
    return (v.is_object() || v.is_array()) && v.empty();
  };
  if (value.is_string()) {
    value = fhir_text(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      prune(it.value());
      it = empty(it.value()) ? value.erase(it) : std::next(it);
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size();) {
      prune(value[i]);
      if (empty(value[i])) {
        value.erase(i);
      } else {
        ++i;
      }
    }
  }
}

OrderedJson extension(std::string_view url, std::string_view value_key, const std::string& value) {
  OrderedJson out = OrderedJson::object();
  out["url"] = std::string(url);
  out[std::string(value_key)] = value;
  return out;
}

// A required element whose value the message does not give: R4's data-absent-reason.
OrderedJson absent(std::string_view reason) {
  OrderedJson out = OrderedJson::object();
  out["extension"] =
      OrderedJson::array({extension(kDataAbsentReasonExtension, "valueCode", std::string(reason))});
  return out;
}

namespace {

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<V2Date> v2_date(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && is_digit(text[digits])) ++digits;
  if (digits < 4 || digits > 14 || digits % 2 != 0) return std::nullopt;
  const auto number = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  size_t rest = digits;
  if (digits == 14 && rest < text.size() && text[rest] == '.') {
    size_t fraction = 0;
    while (rest + 1 + fraction < text.size() && is_digit(text[rest + 1 + fraction])) {
      ++fraction;
    }
    if (fraction < 1 || fraction > 4) return std::nullopt;
    rest += 1 + fraction;
  }
  if (rest < text.size()) {
    const std::string_view zone = text.substr(rest);
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') ||
        !std::all_of(zone.begin() + 1, zone.end(), is_digit)) {
      return std::nullopt;
    }
    const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (hours > 14 || minutes > 59) return std::nullopt;
  }
  const int year = number(0) * 100 + number(2);
  if (year == 0) return std::nullopt;
  V2Date out{std::string(text.substr(0, 4)), text.size() > 8};
  if (digits >= 6) {
    const int month = number(4);
    if (month < 1 || month > 12) return std::nullopt;
    out.date += "-" + std::string(text.substr(4, 2));
    if (digits >= 8) {
      const int day = number(6);
      if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
      out.date += "-" + std::string(text.substr(6, 2));
    }
  }
  if ((digits >= 10 && number(8) > 23) || (digits >= 12 && number(10) > 59) ||
      (digits >= 14 && number(12) > 59)) {
    return std::nullopt;
  }
  return out;
}

std::optional<V2DateTime> v2_date_time(std::string_view text) {
  const std::optional<V2Date> date = v2_date(text);
  if (!date) return std::nullopt;
  size_t digits = 0;
  while (digits < text.size() && is_digit(text[digits])) ++digits;
  if (digits <= 8) return V2DateTime{date->date, !date->more};
  size_t rest = digits;
  std::string fraction;
  if (rest < text.size() && text[rest] == '.') {
    while (++rest < text.size() && is_digit(text[rest])) fraction.push_back(text[rest]);
  }
  const std::string_view zone = text.substr(rest);
  // R4's zones run from -13:59 to +14:00.
  if (zone.empty() || (zone.substr(1, 2) == "14" && zone.substr(3) != "00")) {
    return V2DateTime{date->date, false};
  }
  const auto pair_at = [&](size_t at) {
    return at + 2 <= digits ? std::string(text.substr(at, 2)) : std::string("00");
  };
  std::string value = date->date + "T" + pair_at(8) + ":" + pair_at(10) + ":" + pair_at(12);
  if (!fraction.empty()) value += "." + fraction;
  value += std::string(zone.substr(0, 3)) + ":" + std::string(zone.substr(3));
  return V2DateTime{value, digits == 14};
}

OrderedJson data_absent_concept(std::string_view reason) {
  OrderedJson coding = OrderedJson::object();
  coding["system"] = std::string(kDataAbsentReasonSystem);
  coding["code"] = std::string(reason);
  OrderedJson absent_concept = OrderedJson::object();
  absent_concept["coding"] = OrderedJson::array({coding});
  return absent_concept;
}

const OrderedJson& first_of(const OrderedJson& list) {
  static const OrderedJson none;
  return list.is_array() && !list.empty() ? list[0] : none;
}

// A value as HL7 text: texts as they are, numbers and flags in their JSON form, nothing for
// absent and null values.
std::string plain_text(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (auto number = platform::json_number_text(value)) return std::move(*number);
  if (value.is_boolean()) return platform::to_json_text(value);
  return "";
}

std::optional<std::string> plain_decimal(std::string_view text) {
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::string digits;
  const auto take_digits = [&] {
    const size_t from = i;
    while (i < text.size() && is_digit(text[i])) digits.push_back(text[i++]);
    return i - from;
  };
  const size_t whole = take_digits();
  size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = take_digits();
  }
  if (whole + fraction == 0) return std::nullopt;
  std::optional<int64_t> exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    exponent = platform::parse_integer(text.substr(i + 1));
    if (!exponent || platform::trim_view(text.substr(i + 1)) != text.substr(i + 1)) {
      return std::nullopt;
    }
    i = text.size();
  }
  if (i != text.size()) return std::nullopt;
  // What a double cannot hold is no number the message can mean; what it can hold has an
  // exponent within a few hundred of its digits, so the digits written below stay that short.
  const std::string unsigned_text(text.substr(text[0] == '-' || text[0] == '+' ? 1 : 0));
  double value = 0.0;
  const auto [end, error] =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  if (error != std::errc() || end != unsigned_text.data() + unsigned_text.size() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  // Zero is zero whatever its exponent ("0e999999" would otherwise be a million digits).
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  const int64_t point = static_cast<int64_t>(whole) + (zero ? 0 : *exponent);
  const auto size = static_cast<int64_t>(digits.size());
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= size) {
    out = digits + std::string(static_cast<size_t>(point - size), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  const size_t leading =
      std::min(out.find_first_not_of('0'),
               out.find('.') == std::string::npos ? out.size() - 1 : out.find('.') - 1);
  out.erase(0, leading);
  return negative ? "-" + out : out;
}

// Writes a value into a field with the HL7 escape sequences, so that a "|", "^", "~", "&" or
// line break inside a FHIR text cannot open another field, component or segment.
std::string escaped(const OrderedJson& value) {
  return escape_hl7_text(plain_text(value), HL7Delimiters{});
}

std::string original_text(const OrderedJson& element) {
  const OrderedJson& extensions = json_member(element, "extension");
  if (extensions.is_array()) {
    for (const auto& item : extensions) {
      if (plain_text(json_member(item, "url")) == kOriginalTextExtension) {
        return plain_text(json_member(item, "valueString"));
      }
    }
  }
  return "";
}

}  // namespace tavrin::hl7::fhir

namespace tavrin::hl7 {

std::optional<std::string> hl7_dt_to_iso(std::string_view value) {
  const std::string text = platform::trim(value);
  if (text.empty()) return std::nullopt;
  switch (text.size()) {
    case 8:
      return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
    case 12:
      return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + "T" +
             text.substr(8, 2) + ":" + text.substr(10, 2) + ":00";
    case 14:
      return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + "T" +
             text.substr(8, 2) + ":" + text.substr(10, 2) + ":" + text.substr(12, 2);
    default:
      return text;
  }
}

}  // namespace tavrin::hl7
