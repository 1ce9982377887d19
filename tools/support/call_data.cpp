/*
 * Turns a JSON call into a CallData by way of the command line's own argument syntax.
 * parseCallData walks the root object's keys and hands each element of "args" to parseArg, which
 * finds its kind and value; wordOf then writes them as a KIND:VALUE word for parseArgument. Ranges
 * and number formats are therefore checked in one place for both ways of giving a call. The first
 * problem stops the parse, and its reason travels up through `error`.
 */
#include "call_data.h"

#include <array>

#include "arg_text.h"
#include "json_text.h"

namespace qorrpc::tools {

namespace {

using Type = JsonValue::Type;

// What --json prints beside the call itself.
constexpr std::array<std::string_view, 6> kOutcomeKeys = {"status", "exception", "error",
                                                          "code",   "reason",    "exit"};

// Such a key is accepted by name alone; its value is never looked at.
bool isOutcomeKey(std::string_view name) {
  for (const auto key : kOutcomeKeys) {
    if (key == name) return true;
  }
  return false;
}

bool isFloatingKind(ArgType kind) {
  return kind == ArgType::Float || kind == ArgType::Double;
}

// The KIND:VALUE word that says the same as the JSON value, or the reason it
// does not fit the kind.
bool wordOf(ArgType kind, const JsonValue& value, std::string& word, std::string& error) {
  const std::string name(kindName(kind));
  if (isArrayKind(kind)) {
    if (value.type != Type::Array) {
      error = name + " takes a JSON array";
      return false;
    }
    // The array's JSON text is passed on unchanged, as parseArgument takes a JSON array: an
    // Int32Array of [3,-4] gives "Int32Array:[3,-4]". This step does not check the elements.
    word = name + ":" + std::string(value.raw);
  } else if (kind == ArgType::String) {
    if (value.type != Type::String) {
      error = "String takes a JSON string";
      return false;
    }
    word = name + ":" + value.text;
  } else if (value.type == Type::Number || (isFloatingKind(kind) && value.type == Type::String)) {
    word = name + ":" + value.text;
  } else {
    error = name + " takes a JSON number";
    return false;
  }
  return true;
}

bool parseArg(const JsonValue& item, ArgValue& arg, std::string& error) {
  if (item.type != Type::Object) {
    error = "expected {\"type\":KIND,\"value\":VALUE}";
    return false;
  }
  const JsonValue* type = nullptr;
  const JsonValue* value = nullptr;
  for (const auto& [name, member] : item.members) {
    if (name == "type") {
      type = &member;
    } else if (name == "value") {
      value = &member;
    } else {
      error = "unknown key " + jsonString(name);
      return false;
    }
  }
  if (type == nullptr || value == nullptr) {
    error = "expected {\"type\":KIND,\"value\":VALUE}";
    return false;
  }
  // A "type" that is not a string counts as an unknown kind, and the message then shows its raw
  // JSON: {"type":7,"value":1} gives "unknown kind 7".
  const auto kind = type->type == Type::String ? kindOfName(type->text) : std::nullopt;
  if (!kind) {
    error = "unknown kind " +
            (type->type == Type::String ? jsonString(type->text) : std::string(type->raw));
    return false;
  }
  std::string word;
  return wordOf(*kind, *value, word, error) && parseArgument(word, arg, error);
}

bool takeName(const JsonValue& member, const char* key, std::string& name, std::string& error) {
  if (member.type != Type::String) {
    error = std::string("\"") + key + "\" is a JSON string";
    return false;
  }
  name = member.text;
  return true;
}

}  // namespace

bool parseCallData(std::string_view json, CallData& call, std::string& error) {
  // Clears whatever the caller had in `call`. After a failure it may hold the part read so far, so
  // it is usable only when true is returned.
  call = CallData{};
  JsonValue root;
  if (!readJson(json, root, error)) return false;
  if (root.type != Type::Object) {
    error = "expected a JSON object";
    return false;
  }
  bool hasInterface = false;
  bool hasMethod = false;
  for (const auto& [name, member] : root.members) {
    if (name == "interface") {
      if (!takeName(member, "interface", call.interfaceName, error)) return false;
      hasInterface = true;
    } else if (name == "method") {
      if (!takeName(member, "method", call.methodName, error)) return false;
      hasMethod = true;
    } else if (name == "args") {
      if (member.type != Type::Array) {
        error = "\"args\" is a JSON array";
        return false;
      }
      for (std::size_t i = 0; i < member.items.size(); ++i) {
        std::string reason;
        // The argument is parsed straight into its new place in the list. Messages count from one,
        // so a fault in items[1] reads "argument 2: ...".
        if (!parseArg(member.items[i], call.args.emplace_back(), reason)) {
          error = "argument " + std::to_string(i + 1) + ": " + reason;
          return false;
        }
      }
    } else if (!isOutcomeKey(name)) {
      error = "unknown key " + jsonString(name);
      return false;
    }
  }
  if (!hasInterface || !hasMethod) {
    // With both names missing, only "interface" is reported.
    error = hasInterface ? "\"method\" is missing" : "\"interface\" is missing";
    return false;
  }
  return true;
}

}  // namespace qorrpc::tools
