#include "hl7/fhir/fhir_routes.h"

#include <string>

#include "hl7/fhir/fhir_converter.h"
#include "platform/json_decimal.h"
#include "web/session_auth.h"

namespace tavrin::hl7 {

using http::Request;
using http::Response;
using platform::OrderedJson;

namespace {

// Whether a body value counts as given: null, false, 0 and empty texts, lists and maps do not.
bool given(const OrderedJson& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

Response conversion_failed(const std::string& reason) {
  return Response::error(422, "FHIR conversion failed: " + reason);
}

}  // namespace

void add_fhir_routes(http::RouteGroup& api, const web::WebContext& context) {
  api.post(
      "/fhir/convert", web::api_role_required(context.config, "operator", [](Request& request) {
        const OrderedJson body = web::payload(request);
        const OrderedJson message = body.contains("message") ? body["message"] : OrderedJson();
        if (!given(message)) return Response::error(400, "No message content supplied.");
        const OrderedJson direction =
            body.contains("direction") ? body["direction"] : OrderedJson();
        const bool to_fhir = direction == "toFhir";
        if (!to_fhir && direction != "toHl7") {
          return Response::error(400, "direction must be 'toFhir' or 'toHl7'.");
        }
        // The message travels as text in both directions; anything else is input the
        // converter cannot read.
        if (!message.is_string()) {
          return conversion_failed("message must be text, not a JSON " +
                                   std::string(message.type_name()) + ".");
        }
        const std::string& text = message.get_ref<const std::string&>();
        OrderedJson answer = OrderedJson::object();
        try {
          if (to_fhir) {
            answer["result"] = platform::to_json_file_text(convert_hl7_to_fhir(text), 2);
          } else {
            // Decimals keep the digits they were written with.
            const OrderedJson parsed = platform::parse_json_keeping_decimals(text);
            if (parsed.is_discarded()) {
              return Response::error(400, "Invalid JSON in message body for 'toHl7' direction.");
            }
            answer["result"] = convert_fhir_to_hl7(parsed);
          }
        } catch (const FhirConversionError& error) {
          return conversion_failed(error.what());
        } catch (const std::exception& error) {
          // Whatever else stops a conversion is still a conversion of this input failing.
          return conversion_failed(error.what());
        }
        return Response::json(answer);
      }));
}

}  // namespace tavrin::hl7
