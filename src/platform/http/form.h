// Form bodies: the fields of a URL-encoded or multipart request and its uploaded file, read
// through POCO's HTMLForm. The server has already bounded the body, so a field may be as large as
// the body itself (a whole message pasted into a text field).
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/http/http_message.h"

namespace tavrin::http {

struct UploadedFile {
  std::string file_name;  // as the client named it; reduce it before using it as a path
  std::string data;       // the bytes
};

struct FormData {
  std::map<std::string, std::string> fields;  // the first value of each name
  std::optional<UploadedFile> file;           // the first file part named "file"

  std::string field(const std::string& name) const {
    const auto it = fields.find(name);
    return it == fields.end() ? "" : it->second;
  }
};

class FormError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The form of a URL-encoded or multipart body; an empty form for any other media type. Throws
// FormError when a multipart body cannot be read.
FormData read_form(const Request& request);

}  // namespace tavrin::http
