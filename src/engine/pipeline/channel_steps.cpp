// The configurable pieces of a channel run: the evaluator over a context, filters with their
// rule groups, transformer step lists and metadata extraction, and the context maps.
#include <algorithm>
#include <stdexcept>

#include "engine/mllp/mllp.h"
#include "engine/pipeline/channel_steps.h"
#include "engine/pipeline/interface_engine.h"
#include "engine/processing/processing_support.h"
#include "hl7/codec/field_path.h"
#include "hl7/codec/validation.h"
#include "platform/json_values.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace tavrin::engine {

namespace {

using platform::json_member;

// The text form of a configuration value: texts as they are, null as the empty text, numbers
// and the rest as the language writes them.
std::string config_text(const OrderedJson& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return text_form(value_from_json(value));
}

// Only null and the empty text count as unset here; 0, false and an empty list are values. Callers
// use it to choose between alternative keys and defaults.
bool has_value(const OrderedJson& object, std::string_view key) {
  const OrderedJson value = json_member(object, key);
  return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

// The step list of a configuration column: a list, or the `steps` of a map.
const OrderedJson& step_list(const OrderedJson& config) {
  // The result is a reference, so the fallback has to outlive the call. In the other cases the
  // reference points into `config`, which must stay alive and unchanged while the steps are
  // walked.
  static const OrderedJson kEmpty = OrderedJson::array();
  if (config.is_array()) return config;
  if (config.is_object()) {
    const auto it = config.find("steps");
    if (it != config.end() && it->is_array()) return *it;
  }
  return kEmpty;
}

// A text with every {{ }} placeholder rendered.
std::string render(const OrderedJson& value, const SafeExpressionEvaluator& evaluator) {
  if (value.is_null()) return "";
  // Placeholders are looked for only in a value that is itself a text; texts nested in a list or
  // map are written out as they stand.
  if (!value.is_string()) return config_text(value);
  return render_template(value.get_ref<const std::string&>(), evaluator);
}

// A step value: one expression when its flag is on, a template for other texts, anything else
// as configured.
Value step_value(const OrderedJson& step, std::string_view key, std::string_view flag_key,
                 const SafeExpressionEvaluator& evaluator) {
  const OrderedJson value = json_member(step, key);
  if (value.is_string()) {
    // The flag matters only for texts. A number, list or map skips both branches and keeps its own
    // kind.
    if (is_truthy(json_member(step, flag_key))) {
      return evaluator.evaluate(value.get_ref<const std::string&>());
    }
    return Value(render_template(value.get_ref<const std::string&>(), evaluator));
  }
  return value_from_json(value);
}

// None is written as the empty text and not as the language's word for it, so an expression that
// yields nothing empties a field in "set_field".
std::string written_text(const Value& value) {
  return value.is_none() ? std::string() : text_form(value);
}

// The left or right side of a comparison rule.
Value rule_side(const OrderedJson& rule, std::string_view key, std::string_view type_key,
                const SafeExpressionEvaluator& evaluator) {
  // Without the type "expression" a text side is taken literally: unlike a step value, it is not
  // rendered as a template.
  const OrderedJson value = json_member(rule, key);
  if (platform::to_lower(config_text(json_member(rule, type_key))) == "expression") {
    return value.is_string() ? evaluator.evaluate(value.get_ref<const std::string&>())
                             : value_from_json(value);
  }
  return value_from_json(value);
}

// Text form for the text comparisons; a missing side compares as the empty text.
std::string comparison_text(const Value& value) {
  return value.is_none() ? std::string() : text_form(value);
}

// A value's kind as a refusal names it.
std::string kind_words(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::None:
      return "nothing";
    case Value::Kind::Boolean:
      return "a yes/no value";
    case Value::Kind::Integer:
    case Value::Kind::Fraction:
      return "a number";
    case Value::Kind::Text:
      return "a text";
    case Value::Kind::List:
    case Value::Kind::FixedList:
      return "a list";
    case Value::Kind::Map:
      return "a map";
    case Value::Kind::Function:
      return "a function";
  }
  return "a value";
}

// Ordering of two language values: numbers with numbers, texts with texts; anything else fails.
int order_values(const Value& left, const Value& right, std::string_view op) {
  // Mixed numbers are compared as doubles, with a yes/no value converted to 1 or 0.
  if (left.is_number() && right.is_number()) {
    auto as_double = [](const Value& v) {
      switch (v.kind()) {
        case Value::Kind::Boolean:
          return v.as_bool() ? 1.0 : 0.0;
        case Value::Kind::Integer:
          return static_cast<double>(v.as_integer());
        default:
          return v.as_fraction();
      }
    };
    // Two whole numbers are compared as 64-bit integers because doubles lose exactness above 2^53:
    // 9007199254740993 and 9007199254740992 would come out equal as doubles.
    if (left.kind() != Value::Kind::Fraction && right.kind() != Value::Kind::Fraction) {
      auto as_int = [](const Value& v) {
        return v.kind() == Value::Kind::Boolean ? (v.as_bool() ? 1 : 0) : v.as_integer();
      };
      const int64_t a = as_int(left), b = as_int(right);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    const double a = as_double(left), b = as_double(right);
    return a < b ? -1 : a > b ? 1 : 0;
  }
  if (left.is_text() && right.is_text()) {
    // Texts are ordered character by character, not by the number they spell, so "10" comes before
    // "9".
    const int c = left.as_text().compare(right.as_text());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  throw std::runtime_error("A filter rule cannot order " + kind_words(left) + " against " +
                           kind_words(right) + " with '" + std::string(op) + "'.");
}

// Expects `op` in lower case, as `rule_matches` passes it. An unknown operator throws and does not
// count as a mismatch, so a misspelt rule cannot quietly turn messages away.
bool compare(const Value& left, const Value& right, const std::string& op) {
  if (op == "=" || op == "equals" || op == "==") return values_equal(left, right);
  if (op == "not_equals" || op == "!=") return !values_equal(left, right);
  if (op == "contains") {
    // An empty or missing right side is found in any text, so "contains", "starts_with" and
    // "ends_with" all hold for it.
    return comparison_text(left).find(comparison_text(right)) != std::string::npos;
  }
  if (op == "starts_with") return comparison_text(left).starts_with(comparison_text(right));
  if (op == "ends_with") return comparison_text(left).ends_with(comparison_text(right));
  if (op == "regex") {
    // The right side is the pattern and the left side the text searched. The pattern is compiled
    // anew for each comparison, and a failure to compile it leaves through the caller.
    const platform::Regex regex(comparison_text(right));
    return regex.search(comparison_text(left));
  }
  if (op == ">" || op == "gt") return order_values(left, right, ">") > 0;
  if (op == "<" || op == "lt") return order_values(left, right, "<") < 0;
  if (op == ">=" || op == "gte") return order_values(left, right, ">=") >= 0;
  if (op == "<=" || op == "lte") return order_values(left, right, "<=") <= 0;
  throw std::runtime_error("Unsupported rule operator: " + op);
}

// Declared ahead because rules and groups call each other: a rule that has a "rules" member is
// itself a group, to any depth.
bool rule_group_matches(const OrderedJson& group, const ChannelContext& context,
                        const SafeExpressionEvaluator& evaluator);

// The form of the rule is settled in a fixed order: nested group, then a whole expression, then a
// comparison of two sides. Members belonging to a later form are ignored once an earlier one
// applies.
bool rule_matches(const OrderedJson& rule, const ChannelContext& context,
                  const SafeExpressionEvaluator& evaluator) {
  // An entry that is no object counts as false: it fails an "and" group and adds nothing to an
  // "or" group.
  if (!rule.is_object()) return false;
  if (rule.contains("rules")) return rule_group_matches(rule, context, evaluator);
  if (has_value(rule, "expression")) {
    return truth(evaluator.evaluate(config_text(rule["expression"])));
  }
  Value left;
  if (has_value(rule, "path")) {
    // A path replaces the left side and yields text, so ordering it against a number is refused by
    // `order_values`. Errors are not caught here, whereas the evaluator's field getter turns a
    // text that is no message into an empty result.
    left = Value(hl7::get_path_value(context.current_message, config_text(rule["path"])));
  } else {
    left = rule_side(rule, "left", "left_type", evaluator);
  }
  const Value right = rule_side(rule, "right", "right_type", evaluator);
  // "op" wins over "operator", and a rule with neither tests for equality.
  std::string op = has_value(rule, "op")         ? config_text(rule["op"])
                   : has_value(rule, "operator") ? config_text(rule["operator"])
                                                 : std::string("equals");
  return compare(left, right, platform::to_lower(op));
}

bool rule_group_matches(const OrderedJson& group, const ChannelContext& context,
                        const SafeExpressionEvaluator& evaluator) {
  const OrderedJson rules = json_member(group, "rules");
  std::vector<bool> results;
  if (rules.is_array()) {
    // Each rule is evaluated before the results are combined, with no early exit, so a rule that
    // throws fails the whole group even where an earlier result had already settled it.
    for (const auto& rule : rules) results.push_back(rule_matches(rule, context, evaluator));
  }
  // "or" is the only special word; any other operator behaves as "and".
  const std::string op = platform::to_lower(
      has_value(group, "operator") ? config_text(group["operator"]) : std::string("and"));
  if (op == "or") return std::any_of(results.begin(), results.end(), [](bool b) { return b; });
  // With no results "and" holds and "or" does not, so an empty nested group passes unless it is
  // marked "or".
  return std::all_of(results.begin(), results.end(), [](bool b) { return b; });
}

bool list_holds(const OrderedJson& list, const std::string& value) {
  // A missing or empty list sets no restriction. Otherwise one item must equal the value exactly,
  // case included, after being put in its text form.
  if (!list.is_array() || list.empty()) return true;
  return std::any_of(list.begin(), list.end(),
                     [&](const OrderedJson& item) { return config_text(item) == value; });
}

std::string summary_text(const OrderedJson& summary, std::string_view key) {
  return config_text(json_member(summary, key));
}

// "remove_segment": the index-th line (from 1) that starts with the name; lines split on CR and
// empty ones dropped. Without a name nothing is removed: every line starts with the empty text,
// so an empty name would take the message header away.
std::string remove_segment(const std::string& text, const std::string& name, int64_t index) {
  if (name.empty()) return text;
  std::vector<std::string> lines;
  size_t start = 0;
  // `start` may equal the size after a closing CR; the search then finds nothing, the empty rest
  // is dropped and the loop ends.
  while (start <= text.size()) {
    const size_t end = text.find('\r', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  int64_t seen = 0;
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    // `seen` goes up only for lines that start with the name. With lines MSH, OBX, OBX, the name
    // "OBX" and index 2, the third line goes. An index below 1 is never reached, so nothing is
    // removed. Erasing invalidates the iterator, hence the immediate `break`.
    if (it->starts_with(name) && ++seen == index) {
      lines.erase(it);
      break;
    }
  }
  // The lines are joined again with single CRs even if none was removed, so blank lines and a
  // closing CR disappear in either case.
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\r');
    out += lines[i];
  }
  return out;
}

}  // namespace

// ---- Maps ---------------------------------------------------------------------------------------

std::shared_ptr<OrderedJson> ChannelMaps::scope(std::string_view name) const {
  // The returned pointer shares ownership of the live map, so writes through it are seen by every
  // holder. Null can also mean a global map that was never attached to the context; callers treat
  // that like an unknown name.
  if (name == "response") return response;
  if (name == "connector") return connector;
  if (name == "channel") return channel;
  if (name == "source") return source;
  if (name == "global_channel") return global_channel;
  if (name == "global") return global;
  if (name == "configuration") return configuration;
  return nullptr;
}

ChannelContext ChannelContext::for_destination() const {
  // The member-wise copy duplicates the texts, the summary and the metadata, but only the pointers
  // of the maps. A "channel" value written by a destination therefore reaches the source context,
  // while its metadata stays its own.
  ChannelContext copy = *this;
  copy.response_message.clear();
  // New objects are needed here; clearing the copied ones would empty the maps of the context
  // being copied, since both point at the same object.
  copy.maps.response = std::make_shared<OrderedJson>(OrderedJson::object());
  copy.maps.connector = std::make_shared<OrderedJson>(OrderedJson::object());
  return copy;
}

// Finds the channel's map or creates it on first use. The lock covers only the lookup; the
// contents of the returned map need the same lock again on each access.
std::shared_ptr<OrderedJson> ChannelSteps::channel_map(int64_t channel_id) {
  platform::MutexLock lock(maps_mutex_);
  auto& slot = global_channel_maps_[channel_id];
  if (!slot) slot = std::make_shared<OrderedJson>(OrderedJson::object());
  return slot;
}

void ChannelSteps::reset_channel_map(int64_t channel_id, bool drop) {
  platform::MutexLock lock(maps_mutex_);
  if (drop) {
    // Runs that already hold the old map keep it alive through their own pointer and go on using
    // it; only contexts that fetch the map afterwards see the change. The same is true of the
    // replacement below.
    global_channel_maps_.erase(channel_id);
  } else {
    global_channel_maps_[channel_id] = std::make_shared<OrderedJson>(OrderedJson::object());
  }
}

OrderedJson ChannelSteps::maps_snapshot(const ChannelContext& context, bool with_configuration) {
  OrderedJson out = OrderedJson::object();
  // Copies the maps, so later writes do not show in the result. The lock is taken separately for
  // each shared scope, which means "global_channel" and "global" may reflect slightly different
  // moments.
  for (const std::string_view scope : MAP_SCOPES) {
    if (!with_configuration && scope == "configuration") continue;
    const auto map = context.maps.scope(scope);
    if (!map) {
      // A map that is not attached still gets an empty object, so readers find the same keys for
      // every run.
      out[std::string(scope)] = OrderedJson::object();
    } else if (ChannelMaps::is_shared_scope(scope)) {
      platform::MutexLock lock(maps_mutex_);
      out[std::string(scope)] = *map;
    } else {
      out[std::string(scope)] = *map;
    }
  }
  return out;
}

std::string ChannelSteps::run_maps_text(const ChannelContext& context) {
  std::string text;
  {
    // Gives the scopes in the order of `maps_snapshot`, without "configuration", but writes each
    // map straight into the text and so avoids copying it first. The inner block ends the writer
    // before `text` is returned.
    platform::JsonTextWriter out(text);
    out.begin_object();
    for (const std::string_view scope : MAP_SCOPES) {
      if (scope == "configuration") continue;
      out.key(scope);
      const auto map = context.maps.scope(scope);
      if (!map) {
        out.begin_object();
        out.end_object();
      } else if (ChannelMaps::is_shared_scope(scope)) {
        // The lock is held while the whole map is written out, because another run could otherwise
        // change it midway. Other users of the shared maps wait that long.
        platform::MutexLock lock(maps_mutex_);
        out.value(*map);
      } else {
        out.value(*map);
      }
    }
    out.end_object();
  }
  return text;
}

OrderedJson ChannelSteps::map_read(const ChannelContext& context, std::string_view scope,
                                   const std::string& key, const OrderedJson& default_value) {
  const auto map = context.maps.scope(scope);
  // Reading an unknown scope gives the default, while `map_write` refuses it with an error. A
  // stored null is returned as null and not replaced by the default.
  if (!map) return default_value;
  // The lock is created open and closed only for the two shared scopes; the per-message maps are
  // used without it. The mutex is a plain `std::mutex`, so a caller must not already hold it. The
  // returned value is copied before the lock is released.
  std::unique_lock<std::mutex> lock(maps_mutex_.native(), std::defer_lock);
  if (ChannelMaps::is_shared_scope(scope)) lock.lock();
  const auto it = map->find(key);
  return it == map->end() ? default_value : *it;
}

void ChannelSteps::map_write(ChannelContext& context, std::string_view scope,
                             const std::string& key, OrderedJson value) {
  const auto map = context.maps.scope(scope);
  if (!map) throw std::runtime_error("Unsupported map scope: " + std::string(scope));
  std::unique_lock<std::mutex> lock(maps_mutex_.native(), std::defer_lock);
  // Needed even for a single assignment: adding a key can move the map's storage while another run
  // is reading it.
  if (ChannelMaps::is_shared_scope(scope)) lock.lock();
  (*map)[key] = std::move(value);
}

// ---- Evaluator ----------------------------------------------------------------------------------

SafeExpressionEvaluator ChannelSteps::make_evaluator(const ChannelContext& context,
                                                     const OrderedJson& destination) {
  // The getters keep this pointer and not a copy, so the context must outlive the evaluator. In
  // return they see texts and maps as earlier steps have left them.
  const ChannelContext* live = &context;
  FieldGetter field_getter = [live](const std::string& path, const std::string& name) {
    // Any name other than "response" and "original" reads the current message.
    const std::string& text = name == "response"   ? live->response_message
                              : name == "original" ? live->original_message
                                                   : live->current_message;
    hl7::parse_field_path(path);  // a malformed path fails the call, whatever the text
    if (platform::trim(text).empty()) return std::string();
    try {
      return hl7::get_path_value(text, path);
    } catch (const hl7::HL7PathError&) {
      throw;
    } catch (const std::exception&) {
      return std::string();  // a text that is no message has no fields
    }
  };
  MapGetter map_getter = [this, live](const std::string& scope, const std::string& key,
                                      const Value& default_value) -> Value {
    // A blank scope means "channel", while an unknown one gives the default value.
    const std::string chosen = platform::trim(scope).empty() ? std::string("channel") : scope;
    const auto map = live->maps.scope(chosen);
    if (!map) return default_value;
    std::unique_lock<std::mutex> lock(maps_mutex_.native(), std::defer_lock);
    if (ChannelMaps::is_shared_scope(chosen)) lock.lock();
    const auto it = map->find(key);
    if (it == map->end()) return default_value;
    // The value is copied so that the lock can be released before the conversion, which then does
    // not hold up other runs. `unlock` throws on a lock that is not held, hence the check for the
    // per-message scopes.
    OrderedJson found = *it;
    if (lock.owns_lock()) lock.unlock();
    return value_from_json(found);
  };
  NameTable names = default_functions(std::move(field_getter), std::move(map_getter));
  names["summary"] = AttrDict::wrap(value_from_json(context.summary));
  names["source"] = AttrDict::wrap(value_from_json(context.source));
  names["channel"] = AttrDict::wrap(value_from_json(context.channel));
  // This and the other data names are fixed when the evaluator is built. After a "set_map" step,
  // `maps` still shows the old value while the map getter returns the new one; likewise `message`
  // keeps the earlier text while the field getter reads the changed one.
  names["maps"] = AttrDict::wrap(value_from_json(maps_snapshot(context)));
  names["metadata"] = AttrDict::wrap(value_from_json(context.metadata));
  names["destination"] = AttrDict::wrap(
      value_from_json(destination.is_object() ? destination : OrderedJson::object()));
  names["message"] = Value(context.current_message);
  names["original_message"] = Value(context.original_message);
  names["response_message"] = Value(context.response_message);
  // These names let expressions use the JSON spellings of the constants.
  names["true"] = Value(true);
  names["false"] = Value(false);
  names["null"] = Value();
  return SafeExpressionEvaluator(std::move(names));
}

// ---- Filters ------------------------------------------------------------------------------------

bool ChannelSteps::matches_filter(const OrderedJson& filter_config, const ChannelContext& context,
                                  const OrderedJson& destination) {
  // No filter means every message passes. Otherwise the first form present decides alone: an
  // expression, then a non-empty rule list, then the plain lists and the pattern, which must all
  // hold.
  if (!filter_config.is_object() || filter_config.empty()) return true;
  if (has_value(filter_config, "expression")) {
    const SafeExpressionEvaluator evaluator = make_evaluator(context, destination);
    return truth(evaluator.evaluate(config_text(filter_config["expression"])));
  }
  const OrderedJson rules = json_member(filter_config, "rules");
  if (rules.is_array() && !rules.empty()) {
    const SafeExpressionEvaluator evaluator = make_evaluator(context, destination);
    // The filter object itself serves as the outermost group, so its own "operator" joins the
    // rules.
    return rule_group_matches(filter_config, context, evaluator);
  }
  // The lists look at the summary stored in the context, which the transformer steps do not
  // refresh. Changes to the current text are visible to expressions and path rules, but not here.
  const OrderedJson& summary = context.summary;
  if (!list_holds(json_member(filter_config, "message_types"),
                  summary_text(summary, "message_type"))) {
    return false;
  }
  if (!list_holds(json_member(filter_config, "sending_facilities"),
                  summary_text(summary, "sending_facility"))) {
    return false;
  }
  if (!list_holds(json_member(filter_config, "receiving_facilities"),
                  summary_text(summary, "receiving_facility"))) {
    return false;
  }
  if (has_value(filter_config, "control_id_regex")) {
    const platform::Regex regex(config_text(filter_config["control_id_regex"]));
    // A missing control id is searched as the empty text, so it passes only if the pattern accepts
    // that.
    if (!regex.search(summary_text(summary, "control_id"))) return false;
  }
  return true;
}

// ---- Transformer steps --------------------------------------------------------------------------

void ChannelSteps::apply_transformers(const OrderedJson& transformers, ChannelContext& context,
                                      const OrderedJson& destination, bool response_mode) {
  const OrderedJson& steps = step_list(transformers);
  if (steps.empty()) return;
  // One evaluator serves the whole list, so its data names describe the context before the first
  // step; steps that depend on earlier ones have to go through the getter functions.
  const SafeExpressionEvaluator evaluator = make_evaluator(context, destination);
  size_t position = 0;
  for (const OrderedJson& step : steps) {
    // Counted from 1 and before any entry is skipped, so the number in an error matches the place
    // in the configured list.
    ++position;
    if (!step.is_object()) continue;
    const std::string type = platform::to_lower(config_text(json_member(step, "type")));
    if (type.empty()) continue;
    const size_t bound = max_message_bytes_;
    // Only builds the exception; each caller throws it, which lets the checks below share one
    // wording.
    const auto too_long = [&] {
      return std::runtime_error("Transformer step " + std::to_string(position) + " (" + type +
                                ") would make the message longer than " +
                                platform::byte_count_text(bound) + ".");
    };

    const std::string target_name = has_value(step, "target")
                                        ? config_text(step["target"])
                                        : config_text(json_member(step, "message"));
    // Response mode overrides whatever target the step names. Outside it, an unrecognised target
    // falls back to the current message.
    std::string* target = &context.current_message;
    if (response_mode || target_name == "ack" || target_name == "response" ||
        target_name == "response_message") {
      target = &context.response_message;
    } else if (target_name == "original") {
      target = &context.original_message;
    }

    if (type == "set_field") {
      std::string path = config_text(json_member(step, "path"));
      if (path.empty()) {
        // Without a path one is put together from its parts: segment PID, field 5, component 1 and
        // subcomponent 2 give "PID-5.1.2". A subcomponent without a component is ignored.
        path = config_text(json_member(step, "segment")) + "-" +
               config_text(json_member(step, "field"));
        if (has_value(step, "component")) {
          path += "." + config_text(step["component"]);
          if (has_value(step, "subcomponent")) path += "." + config_text(step["subcomponent"]);
        }
      }
      const Value value = step_value(step, "value", "value_expression", evaluator);
      *target = hl7::set_hl7_path(*target, path, written_text(value));
    } else if (type == "replace_text") {
      // The search text is used as configured; only the replacement may be a template or an
      // expression. The replacement is evaluated before the check for an empty search text, so its
      // errors surface even when nothing would be replaced.
      const std::string find = config_text(json_member(step, "find"));
      const std::string replacement =
          written_text(step_value(step, "replace", "replace_expression", evaluator));
      if (find.empty()) continue;  // nothing to look for changes nothing
      if (is_truthy(json_member(step, "regex"))) {
        const platform::Regex regex(find);
        try {
          *target = regex.replace_all(*target, replacement, bound);
        } catch (const platform::RegexResultTooLong&) {
          throw too_long();
        }
      } else {
        // Only a longer replacement can make the text grow, and the condition also keeps the size
        // subtraction below from wrapping.
        if (replacement.size() > find.size()) {
          size_t count = 0;
          for (size_t at = target->find(find); at != std::string::npos;
               at = target->find(find, at + find.size())) {
            ++count;
          }
          // `min` keeps the room at 0 when the text already exceeds the limit, where a plain
          // subtraction would wrap to a huge number.
          const size_t room = bound - std::min(bound, target->size());
          // Dividing avoids an overflow that growth times count could cause. With a limit of 120,
          // a text of 100 and 4 extra bytes per hit, the room is 20: five hits pass (4 against
          // 20/5 = 4), six are refused (4 against 20/6 = 3).
          if (count != 0 && replacement.size() - find.size() > room / count) throw too_long();
        }
        *target = platform::replace_all(*target, find, replacement);
      }
    } else if (type == "append_segment") {
      *target = hl7::append_segment(*target, render(json_member(step, "segment_text"), evaluator));
    } else if (type == "append_text") {
      // "value" is preferred to "text", yet the "value_expression" flag governs both.
      const std::string_view key = has_value(step, "value") ? "value" : "text";
      const Value value = step_value(step, key, "value_expression", evaluator);
      if (truth(value)) {
        const std::string addition = text_form(value);
        // Checked before appending, so a refused addition leaves the target unchanged.
        if (addition.size() > bound - std::min(bound, target->size())) throw too_long();
        *target += addition;
      }
    } else if (type == "set_map") {
      // Only a missing or null scope becomes "channel"; an empty text is refused as unsupported,
      // unlike in the map getter.
      const std::string scope = step.contains("scope") && !step["scope"].is_null()
                                    ? config_text(step["scope"])
                                    : "channel";
      if (!context.maps.scope(scope)) {
        throw std::runtime_error("Unsupported map scope: " + scope);
      }
      const Value value = step_value(step, "value", "value_expression", evaluator);
      map_write(context, scope, config_text(json_member(step, "key")), json_from_value(value));
    } else if (type == "build_message") {
      *target = render(json_member(step, "template"), evaluator);
    } else if (type == "drop_message") {
      // Without "when" the step drops unconditionally. A text is evaluated as an expression
      // without needing a flag; any other value is judged by its own truth, so false lets the run
      // continue.
      const OrderedJson when = json_member(step, "when");
      bool drop = when.is_null();
      if (!drop) {
        drop = when.is_string() ? truth(evaluator.evaluate(when.get_ref<const std::string&>()))
                                : truth(value_from_json(when));
      }
      if (drop) {
        // Leaves the loop, so later steps do not run. Changes made by earlier steps stay in the
        // context, and the caller learns of the drop from this flag.
        context.dropped = true;
        break;
      }
    } else if (type == "remove_segment") {
      const std::string name = platform::to_upper(config_text(json_member(step, "segment")));
      const OrderedJson index_value = json_member(step, "index");
      int64_t index = 1;
      if (!index_value.is_null()) {
        const Value parsed = value_from_json(index_value);
        if (parsed.kind() == Value::Kind::Integer) {
          index = parsed.as_integer();
        } else {
          // Other kinds are read through their text: "2" gives 2, and reading stops at the first
          // character that is no digit, so "2.7" also gives 2. A text without a leading number
          // throws.
          index = std::stoll(config_text(index_value));
        }
      }
      *target = remove_segment(*target, name, index);
    } else if (type == "create_ack") {
      const std::string code =
          has_value(step, "ack_code") ? render(step["ack_code"], evaluator) : std::string("AA");
      const std::string text = has_value(step, "text") ? render(step["text"], evaluator)
                                                       : std::string("Message accepted");
      // The acknowledgement answers the original text where there is one, because the current
      // message may have been rewritten by earlier steps. The result goes to the response text
      // whatever target the step names.
      const std::string& base =
          context.original_message.empty() ? context.current_message : context.original_message;
      context.response_message = hl7::build_ack(base, code, text);
    } else {
      throw std::runtime_error("Unsupported transformer type: " + type);
    }
    // Catches the steps that do not measure beforehand, such as "set_field", "append_segment" and
    // "build_message". The response is tested separately because "create_ack" writes it even when
    // the target is another text. The oversized text is already in the context when this throws.
    if (target->size() > bound || context.response_message.size() > bound) throw too_long();
  }
}

// ---- Metadata -----------------------------------------------------------------------------------

OrderedJson ChannelSteps::extract_metadata(const OrderedJson& metadata_config,
                                           ChannelContext& context) {
  // Holds only what this call extracts, while `context.metadata` gathers the same values on top of
  // those already there.
  OrderedJson extracted = OrderedJson::object();
  const OrderedJson& items = step_list(metadata_config);
  if (items.empty()) return extracted;
  // Built once before the loop, so the `metadata` name does not show values that earlier items of
  // the same list have just extracted.
  const SafeExpressionEvaluator evaluator = make_evaluator(context);
  for (const OrderedJson& item : items) {
    if (!item.is_object()) continue;
    const std::string name =
        has_value(item, "name") ? config_text(item["name"]) : config_text(json_member(item, "key"));
    if (name.empty()) continue;
    OrderedJson value;
    // An expression wins over a path, and a path over a fixed value. Only the expression keeps its
    // kind, such as a number or a list; the other two store text.
    if (has_value(item, "expression")) {
      value = json_from_value(evaluator.evaluate(config_text(item["expression"])));
    } else if (has_value(item, "path")) {
      value = hl7::get_path_value(context.current_message, config_text(item["path"]));
    } else {
      value = render(json_member(item, "value"), evaluator);
    }
    // Copied first and moved second; the other order would store an emptied value. When a name
    // occurs twice, the later item replaces the earlier one in both places.
    extracted[name] = value;
    context.metadata[name] = std::move(value);
  }
  return extracted;
}

// ---- Values as JSON -----------------------------------------------------------------------------

OrderedJson json_from_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::None:
      return nullptr;
    case Value::Kind::Boolean:
      return value.as_bool();
    case Value::Kind::Integer:
      return value.as_integer();
    case Value::Kind::Fraction:
      return value.as_fraction();
    case Value::Kind::Text:
      return value.as_text();
    case Value::Kind::List:
    // Both list kinds become a plain JSON array, so the difference between them is lost once a
    // value has been stored in a map or in the metadata.
    case Value::Kind::FixedList: {
      OrderedJson out = OrderedJson::array();
      for (const Value& item : value.items()) out.push_back(json_from_value(item));
      return out;
    }
    case Value::Kind::Map: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [key, item] : value.as_map().items) {
        // JSON member names must be texts, so other keys take their text form. If two keys end up
        // with the same text, the later one replaces the earlier.
        out[key.is_text() ? key.as_text() : text_form(key)] = json_from_value(item);
      }
      return out;
    }
    case Value::Kind::Function:
      // JSON has no kind for a function, so its text form stands in for it and the conversion does
      // not fail.
      return text_form(value);
  }
  return nullptr;
}

}  // namespace tavrin::engine
