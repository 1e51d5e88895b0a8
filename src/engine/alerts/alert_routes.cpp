#include "engine/alerts/alert_routes.h"

#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/repositories/alert_repositories.h"
#include "platform/repositories/base.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "web/accounts/secret_masking.h"
#include "web/session_auth.h"

namespace tavrin::engine {

using http::HttpError;
using http::Request;
using http::Response;
using platform::Config;
using platform::OrderedJson;

namespace {

std::string id_details(std::string_view key, int64_t id) {
  return platform::to_json_text(OrderedJson{{std::string(key), id}});
}

// Runs a store write; a payload the store refuses, or a row the table's constraints refuse,
// answers 400 with the reason and stores nothing.
template <class Work>
auto refusing_bad_payload(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const web::UnresolvedMaskedValueError& error) {
    OrderedJson extra = OrderedJson::object();
    extra["paths"] = error.paths();
    throw HttpError(400, "Masked values cannot be saved without a stored value to keep.",
                    std::move(extra));
  } catch (const std::invalid_argument& error) {
    throw HttpError(400, error.what());
  } catch (const platform::DatabaseError& error) {
    if (error.is_constraint()) throw HttpError(400, error.what());
    throw;
  }
}

// A creation has no stored record to take masked values back from.
void refuse_masked(const OrderedJson& body) {
  const auto paths = web::find_masked_values(body);
  if (!paths.empty()) throw web::UnresolvedMaskedValueError(paths);
}

OrderedJson masked_list(const std::vector<OrderedJson>& records) {
  OrderedJson items = OrderedJson::array();
  for (const OrderedJson& record : records) items.push_back(web::mask_secrets(record));
  return items;
}

// The collection and item routes of one store of named records.
template <class Store>
void add_record_routes(http::RouteGroup& api, const std::shared_ptr<const Config>& config,
                       const std::string& path, const std::string& id_key,
                       const std::string& action_prefix, const std::string& not_found) {
  const std::string item_path = path + "/<int:record_id>";

  api.get(path, web::api_role_required(config, "admin", [config](Request&) {
            return Response::json(masked_list(Store(*config).list()));
          }));

  api.post(path, web::api_role_required(
                     config, "admin", [config, id_key, action_prefix](Request& request) {
                       const OrderedJson body = web::payload(request);
                       const int64_t id = refusing_bad_payload([&] {
                         refuse_masked(body);
                         return Store(*config).create(body);
                       });
                       platform::log_audit(*config, action_prefix + "_CREATED",
                                           id_details(id_key, id), web::actor(request));
                       return Response::json(OrderedJson{{"success", true}, {"id", id}}, 201);
                     }));

  api.put(item_path,
          web::api_role_required(
              config, "admin", [config, id_key, action_prefix, not_found](Request& request) {
                const int64_t id = request.path_id_or_404("record_id");
                const OrderedJson body = web::payload(request);
                const bool changed = refusing_bad_payload([&] {
                  const Store store(*config);
                  const std::optional<OrderedJson> stored = store.get(id);
                  if (!stored) return false;
                  return store.update(id, web::merge_preserving_masked(body, *stored));
                });
                if (!changed) throw HttpError(404, not_found);
                platform::log_audit(*config, action_prefix + "_UPDATED", id_details(id_key, id),
                                    web::actor(request));
                return Response::json(OrderedJson{{"success", true}});
              }));

  api.del(item_path,
          web::api_role_required(config, "admin",
                                 [config, id_key, action_prefix, not_found](Request& request) {
                                   const int64_t id = request.path_id_or_404("record_id");
                                   if (!Store(*config).remove(id)) throw HttpError(404, not_found);
                                   platform::log_audit(*config, action_prefix + "_DELETED",
                                                       id_details(id_key, id), web::actor(request));
                                   return Response::json(OrderedJson{{"success", true}});
                                 }));
}

}  // namespace

void add_alert_routes(http::RouteGroup& api, const web::WebContext& context) {
  const std::shared_ptr<const Config> config = context.config;

  api.get("/alerts", web::api_login_required(config, [config](Request& request) {
            platform::AlertFilters filters;
            filters.status = request.query_param("status").value_or("");
            filters.severity = request.query_param("severity").value_or("");
            filters.event_type = request.query_param("event_type").value_or("");
            filters.channel_id = request.query_integer("channel_id", 0);
            const int64_t limit = request.query_integer("limit", 200);
            const int64_t offset = request.query_integer("offset", 0);
            return Response::json(
                platform::AlertRepository(*config).list(filters, limit, offset).to_json());
          }));

  api.get("/alerts/stats", web::api_login_required(config, [config](Request&) {
            return Response::json(platform::AlertRepository(*config).counts());
          }));

  api.post("/alerts/<int:alert_id>/acknowledge",
           web::api_role_required(config, "operator", [config](Request& request) {
             const int64_t id = request.path_id_or_404("alert_id");
             const std::string who = web::actor(request);
             if (!platform::AlertRepository(*config).acknowledge(id, who)) {
               throw HttpError(404, "Alert not found.");
             }
             platform::log_audit(*config, "ALERT_ACKNOWLEDGED",
                                 "Acknowledged alert " + std::to_string(id), who);
             return Response::json(OrderedJson{{"success", true}});
           }));

  add_record_routes<platform::AlertRuleRepository>(api, config, "/alert-rules", "rule_id",
                                                   "ALERT_RULE", "Alert rule not found.");
  add_record_routes<platform::NotificationRouteRepository>(api, config, "/notification-routes",
                                                           "route_id", "NOTIFICATION_ROUTE",
                                                           "Notification route not found.");
}

}  // namespace tavrin::engine
