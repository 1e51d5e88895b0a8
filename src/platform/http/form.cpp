/*
 * Turns a request body into form fields plus at most one uploaded file, choosing the reader by
 * media type. URL-encoded bodies go through parse_query, while multipart bodies go through POCO,
 * which hands file parts to UploadPartHandler during the load. Both paths insert with emplace, so
 * a repeated name keeps its first value.
 */
#include "platform/http/form.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/PartHandler.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <climits>
#include <sstream>

namespace tavrin::http {
namespace {

// Keeps the file part named "file" with the name it was uploaded under; other parts become form
// fields through HTMLForm.
class UploadPartHandler : public Poco::Net::PartHandler {
 public:
  void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override {
    std::string disposition;
    Poco::Net::NameValueCollection parameters;
    Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition,
                                              parameters);
    std::ostringstream data;
    Poco::StreamCopier::copyStream(stream, data);
    // The first matching part wins; a later one has already been read in full above, but its data
    // is dropped.
    if (parameters.get("name", "") == "file" && !file) {
      file = UploadedFile{parameters.get("filename", ""), data.str()};
    }
  }
  std::optional<UploadedFile> file;
};

}  // namespace

FormData read_form(const Request& request) {
  FormData out;
  const std::string mime = request.mime_type();
  if (mime == "application/x-www-form-urlencoded") {
    for (const auto& [name, value] : parse_query(request.body)) out.fields.emplace(name, value);
  } else if (mime == "multipart/form-data") {
    try {
      // HTMLForm takes the multipart boundary from the request's Content-Type, so a minimal POST
      // request carrying that header is enough.
      Poco::Net::HTTPRequest poco_request(Poco::Net::HTTPRequest::HTTP_POST, "/",
                                          Poco::Net::HTTPMessage::HTTP_1_1);
      poco_request.setContentType(request.header_or("Content-Type"));
      std::istringstream body(request.body);
      UploadPartHandler files;
      Poco::Net::HTMLForm form;
      // The limit is the body size held within 1 to INT_MAX: an empty body gives 1, one of 5000
      // bytes gives 5000.
      form.setValueLengthLimit(
          static_cast<int>(std::min<size_t>(std::max<size_t>(request.body.size(), 1), INT_MAX)));
      form.load(poco_request, body, files);
      for (const auto& [name, value] : form) out.fields.emplace(name, value);
      out.file = std::move(files.file);
    } catch (const std::exception& error) {
      // The partly filled form is abandoned here, so a caller gets either a complete form or a
      // FormError.
      throw FormError(error.what());
    }
  }
  return out;
}

}  // namespace tavrin::http
