// A small Fluent (FTL) parser and formatter: the syntax of Project Fluent 1.0 as far as our
// shipped messages and ordinary translations use it.
//
// Supported: comments ("#", "##", "###"), messages and terms with single- and multi-line
// values and attributes, CR LF or LF line ends, placeables holding string and number literals,
// variable references, message and term references (with attributes) and nested placeables,
// and select expressions. Not supported: function calls and parameterised terms (a parse
// error), and plural categories (a select falls back to its default variant unless a key
// matches exactly).
//
// Entries that do not parse become errors (the parser recovers at the next entry, as
// Fluent's junk handling does). Formatting never fails: what cannot be resolved is written as
// Fluent writes it ("{$name}", "{-term}", "{???}") and reported in the error list.
//
// Values of these types are immutable once built and may be shared between threads; a
// FluentBundle is not synchronised (build one per use, or share it read-only).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::i18n {

struct FluentExpression;

// One piece of a pattern: text, or a placeable when `placeable` is set.
struct FluentElement {
  std::string text;
  std::shared_ptr<const FluentExpression> placeable;
};
using FluentPattern = std::vector<FluentElement>;

struct FluentVariant {
  std::string key;
  bool numeric_key = false;
  bool is_default = false;
  FluentPattern value;
};

struct FluentExpression {
  enum class Kind {
    StringLiteral,      // name: the unescaped value
    NumberLiteral,      // name: the literal as written
    VariableReference,  // name: the variable
    MessageReference,   // name, attribute (may be empty)
    TermReference,      // name without "-", attribute (may be empty)
    Placeable,          // inner
    Select,             // inner: the selector; variants
  };
  Kind kind = Kind::StringLiteral;
  std::string name;
  std::string attribute;
  std::shared_ptr<const FluentExpression> inner;
  std::vector<FluentVariant> variants;
};

// A message or a term (for a term, `id` is without its leading "-").
struct FluentEntry {
  std::string id;
  std::optional<FluentPattern> value;
  std::map<std::string, FluentPattern, std::less<>> attributes;
};

struct FluentResource {
  std::vector<FluentEntry> messages;
  std::vector<FluentEntry> terms;
  // One text per entry that did not parse: "line N: what was wrong".
  std::vector<std::string> errors;
};

// Parses FTL source (UTF-8). Never fails as a whole; see `errors`.
FluentResource parse_fluent(std::string_view source);

// Named string arguments of a formatting call.
using FluentArgs = std::vector<std::pair<std::string, std::string>>;

// Messages and terms of one locale, formatted with arguments.
class FluentBundle {
 public:
  explicit FluentBundle(std::string locale) : locale_(std::move(locale)) {}

  const std::string& locale() const { return locale_; }

  // Wraps each placeable of a pattern with more than one element in Unicode isolation marks
  // (U+2068 ... U+2069), as Fluent's reference formatters do. On by default.
  void set_use_isolating(bool on) { use_isolating_ = on; }

  // Adds the resource's messages and terms. Returns the ids that were present already (those
  // entries keep their earlier value); an empty list means every entry was added.
  std::vector<std::string> add_resource(const FluentResource& resource);

  // The message, or null. The pointer lives as long as the bundle.
  const FluentEntry* get_message(std::string_view id) const;

  // Formats a pattern of this bundle's messages; appends resolution problems to `errors`.
  std::string format_pattern(const FluentPattern& pattern, const FluentArgs& args,
                             std::vector<std::string>& errors) const;

 private:
  struct Scope;
  void resolve_pattern(const FluentPattern& pattern, Scope& scope, std::string& out) const;
  void resolve_expression(const FluentExpression& expr, Scope& scope, std::string& out) const;
  const FluentVariant* select_variant(const FluentExpression& select, Scope& scope) const;

  std::string locale_;
  bool use_isolating_ = true;
  std::map<std::string, FluentEntry, std::less<>> messages_;
  std::map<std::string, FluentEntry, std::less<>> terms_;
};

}  // namespace app_lib::i18n
