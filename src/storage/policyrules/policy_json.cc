// The JSON form of a policy: reading (with validation), writing, and building
// a policy component by component through that form.

#include "foundation/gojson.h"
#include "foundation/qlog.h"
#include "storage/policyrules/compiled.h"
#include "storage/policyrules/plainlog.h"
#include "storage/policyrules/policy.h"

namespace policyrules {

using namespace std::literals;

namespace {

// The "args" of a component as parsed JSON, decoded by kind later. Unlike a
// plain value it tells a missing key from an explicit null.
struct RawArgs {
  // Still false when no "args" value was decoded, which is how DecodeArgs tells a missing key from
  // one that was given.
  bool present = false;
  gojson::Json value;
};

struct IntermediateComponent {
  ComponentType Type;
  RawArgs Args;
};

struct IntermediatePolicy {
  std::vector<IntermediateComponent> Components;
};

constexpr auto GoJsonFields(const IntermediateComponent*) {
  return gojson::Record<IntermediateComponent>("policyrules.IntermediateComponent",
                                               gojson::Field("type", &IntermediateComponent::Type),
                                               gojson::Field("args", &IntermediateComponent::Args));
}

constexpr auto GoJsonFields(const IntermediatePolicy*) {
  return gojson::Record<IntermediatePolicy>("policyrules.IntermediatePolicy",
                                            gojson::Field("components", &IntermediatePolicy::Components));
}

}  // namespace

// One field table serves both directions: DecodeArgs and AddOperand read through it, and
// MarshalJSON and AddOperand write through it. Changing a key here therefore changes what is
// accepted as well as what is produced.
constexpr auto GoJsonFields(const RuleOperand*) {
  return gojson::Record<RuleOperand>("policyrules.RuleOperand", gojson::Field("rule", &RuleOperand::Rule),
                                     gojson::Field("condition", &RuleOperand::Condition),
                                     gojson::Field("criteria", &RuleOperand::Criteria));
}

constexpr auto GoJsonFields(const RuleOperator*) {
  return gojson::Record<RuleOperator>("policyrules.RuleOperator", gojson::Field("operator", &RuleOperator::Operator));
}

}  // namespace policyrules

// Decoding only stores the JSON value. The choice between RuleOperand and RuleOperator needs the
// component's "type", and JSON lets "args" stand before "type" in the object, so the typed
// decoding waits until the whole component is read.
template <>
struct gojson::Codec<policyrules::RawArgs> {
  static std::string GoType() { return "json.RawMessage"; }
  static void Encode(Encoder& e, const policyrules::RawArgs& v) { detail::EncodeJson(e, v.value); }
  static void Decode(Decoder&, const Json& j, policyrules::RawArgs& v) {
    v.present = true;
    v.value = j;
  }
};

namespace policyrules {

namespace {

errs::error FormatError(std::string message, errs::error cause = nullptr) {
  return detail::Err(vornerr::ErrInvalidPolicyFormat, std::move(message), std::move(cause));
}

// Decodes the "args" of a component into `out`; a missing "args" is refused
// as Go refuses to decode empty input.
template <class T>
errs::error DecodeArgs(const RawArgs& args, T& out) {
  if (!args.present) return errs::New("unexpected end of JSON input");
  return gojson::FromJson(args.value, out);
}

}  // namespace

// Parses the whole text into the intermediate form first, then takes the components in order:
// decode the args by kind, validate, check the placement, compile. A text that does not parse
// returns before Mutable is called, so it leaves the policy untouched.
errs::error Policy::UnmarshalJSON(std::string_view data) {
  IntermediatePolicy in;
  if (gojson::Unmarshal(data, in)) return FormatError("Error decoding policy from JSON format");
  plainlog::Printf("Number of Components: %d", in.Components.size());

  detail::Compiled& c = Mutable();
  // `depth` is the number of values evaluation would have on its stack after each component: an
  // operand adds one, an operator takes two and leaves one. For operand, operand, "and" it runs 1,
  // 2, 1.
  int operands = 0, operators = 0, depth = 0;
  for (size_t i = 0; i < in.Components.size(); ++i) {
    const IntermediateComponent& ic = in.Components[i];
    RuleComponent component;
    if (ic.Type == kOperand) {
      RuleOperand o;
      if (DecodeArgs(ic.Args, o)) return FormatError("Error decoding policy component from JSON format");
      component = std::move(o);
    } else if (ic.Type == kOperator) {
      RuleOperator o;
      if (DecodeArgs(ic.Args, o)) return FormatError("Error decoding policy component from JSON format");
      component = std::move(o);
    } else {
      return detail::Err(vornerr::ErrInvalidRuleType,
                         gofmt::Sprintf("Invalid component(%s) type at index: %d\n", ic.Type, i));
    }
    // Comes before the placement check, so a misplaced operator with an unknown word is reported
    // for its word and not for its place.
    if (errs::error err = Validate(component)) return err;
    if (std::holds_alternative<RuleOperand>(component)) {
      ++operands;
      ++depth;
    } else {
      ++operators;
      // An operator needs two values before it. Operand, "and" arrives here with depth 1 and is
      // refused.
      if (depth < 2) {
        return FormatError(gofmt::Sprintf("Invalid placement for operator, operands: %d, operators: %d\n", operands,
                                          operators));
      }
      --depth;
    }
    detail::Compile(c, component);
  }
  // A complete policy ends at depth 1, and an empty one at 0. Three operands and one "and" run 1,
  // 2, 3, 2 and are refused, because two results would be left over.
  if (depth >= 2) {
    return FormatError(gofmt::Sprintf(
        "Operand and operator mismatch, not enough operators, operands: %d, operators: %d\n", operands, operators));
  }
  if (c.components.empty()) {
    // Not a fault of the text, but a job with it moves every file.
    qlog::Warnf("Policy has no components: every file is selected");
  }
  return nullptr;
}

// Writes the components in their stored order. The "type" word is added by hand around each args
// object, because the field tables of the two kinds do not contain it.
std::pair<std::string, errs::error> Policy::MarshalJSON() const {
  plainlog::Printf("%s: start", "Policy::MarshalJSON"sv);
  const auto& components = c_->components;
  if (components.empty()) return {R"({"components":null})", nullptr};  // a nil list, as Go writes it
  std::string out = R"({"components":[)";
  gojson::Encoder enc(out);
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"type":)";
    enc.String(Type(components[i]));
    out += R"(,"args":)";
    // Each args object is built in its own string and joined only after it succeeded; a failure
    // returns an empty text, never half a document.
    std::string args;
    const errs::error err = std::visit([&](const auto& x) { return gojson::Marshal(x, args); }, components[i]);
    if (err) return {"", FormatError("Error marshalling component to JSON", err)};
    out += args;
    out += '}';
  }
  out += "]}";
  return {std::move(out), nullptr};
}

// Sends the operand through JSON and back, so that what gets compiled has passed the same decoding
// as a component read by UnmarshalJSON. Every failure returns before Mutable is called and leaves
// the policy as it was.
errs::error Policy::AddOperand(const RuleOperand& operand) {
  std::string text;
  if (errs::error err = gojson::Marshal(operand, text)) {
    return FormatError("Error marshalling rule operand to JSON", err);
  }
  RuleOperand o;
  if (errs::error err = gojson::Unmarshal(text, o)) return FormatError("Error unmarshalling component from JSON", err);
  if (errs::error err = o.Validate()) return err;
  plainlog::Printf("Type: %s\n", o.Type());
  detail::Compile(Mutable(), o);
  return nullptr;
}

// Takes the same route through JSON as AddOperand. Only the operator word is checked, so the
// caller must already have added the two values it works on.
errs::error Policy::AddOperator(const RuleOperator& op) {
  std::string text;
  if (errs::error err = gojson::Marshal(op, text)) {
    errs::error failure = FormatError("Error marshalling operand", err);
    plainlog::Printf("%s: %s\n", "Policy::AddOperator"sv, failure);
    return failure;
  }
  RuleOperator o;
  if (errs::error err = gojson::Unmarshal(text, o)) return FormatError("Error unmarshalling component from JSON", err);
  if (errs::error err = o.Validate()) return err;
  detail::Compile(Mutable(), o);
  return nullptr;
}

}  // namespace policyrules
