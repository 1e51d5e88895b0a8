// The collection and item routes of one store of named records (scheduled jobs, diagnostics
// profiles): operators list, administrators create, save and delete. Answers mask credentials;
// a save merges masked values back from the stored record; a creation refuses them. A payload
// the store or the table refuses answers 400 and stores nothing; an id that names no record
// answers 404. Each change is audited under the signed-in user's name.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/http/router.h"
#include "platform/repositories/base.h"
#include "platform/sqlite.h"
#include "web/accounts/secret_masking.h"
#include "web/api_foundation.h"
#include "web/session_auth.h"

namespace tavrin::engine {

struct StoredRecordRoutes {
  std::string path;           // the collection, "/schedules"
  std::string id_key;         // the audit detail's key, "job_id"
  std::string action_prefix;  // "SCHEDULE" gives SCHEDULE_CREATED, _UPDATED, _DELETED
  std::string not_found;      // the 404 text
};

namespace record_routes_detail {

// Runs a store write; a refused payload or row answers 400 with the reason.
template <class Work>
auto refusing_bad_payload(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const web::UnresolvedMaskedValueError& error) {
    platform::OrderedJson extra = platform::OrderedJson::object();
    extra["paths"] = error.paths();
    throw http::HttpError(400, "Masked values cannot be saved without a stored value to keep.",
                          std::move(extra));
  } catch (const std::invalid_argument& error) {
    throw http::HttpError(400, error.what());
  } catch (const platform::DatabaseError& error) {
    if (error.is_constraint()) throw http::HttpError(400, error.what());
    throw;
  }
}

inline std::string id_details(const std::string& key, int64_t id) {
  return platform::to_json_text(platform::OrderedJson{{key, id}});
}

}  // namespace record_routes_detail

// The item routes take the id from "<int:record_id>".
template <class Store>
void add_stored_record_routes(http::RouteGroup& api,
                              const std::shared_ptr<const platform::Config>& config,
                              const StoredRecordRoutes& names) {
  using http::HttpError;
  using http::Request;
  using http::Response;
  using platform::OrderedJson;
  using record_routes_detail::id_details;
  using record_routes_detail::refusing_bad_payload;
  const std::string item_path = names.path + "/<int:record_id>";

  api.get(names.path, web::api_role_required(config, "operator", [config](Request&) {
            OrderedJson items = OrderedJson::array();
            for (const OrderedJson& record : Store(*config).list()) {
              items.push_back(web::mask_secrets(record));
            }
            return Response::json(items);
          }));

  api.post(names.path, web::api_role_required(config, "admin", [config, names](Request& request) {
             const OrderedJson body = web::payload(request);
             const int64_t id = refusing_bad_payload([&] {
               const auto masked = web::find_masked_values(body);
               if (!masked.empty()) throw web::UnresolvedMaskedValueError(masked);
               return Store(*config).create(body);
             });
             platform::log_audit(*config, names.action_prefix + "_CREATED",
                                 id_details(names.id_key, id), web::actor(request));
             return Response::json(OrderedJson{{"success", true}, {"id", id}}, 201);
           }));

  api.put(item_path, web::api_role_required(config, "admin", [config, names](Request& request) {
            const int64_t id = request.path_id_or_404("record_id");
            const OrderedJson body = web::payload(request);
            const Store store(*config);
            const std::optional<OrderedJson> stored = store.get(id);
            if (!stored) throw HttpError(404, names.not_found);
            refusing_bad_payload(
                [&] { return store.update(id, web::merge_preserving_masked(body, *stored)); });
            platform::log_audit(*config, names.action_prefix + "_UPDATED",
                                id_details(names.id_key, id), web::actor(request));
            return Response::json(OrderedJson{{"success", true}});
          }));

  api.del(item_path, web::api_role_required(config, "admin", [config, names](Request& request) {
            const int64_t id = request.path_id_or_404("record_id");
            if (!Store(*config).remove(id)) throw HttpError(404, names.not_found);
            platform::log_audit(*config, names.action_prefix + "_DELETED",
                                id_details(names.id_key, id), web::actor(request));
            return Response::json(OrderedJson{{"success", true}});
          }));
}

}  // namespace tavrin::engine
