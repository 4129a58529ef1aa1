/*
 * Turns FTL source into entries, and entries plus arguments into text. parse_fluent runs a Parser,
 * a single cursor moving over the source; its helpers throw ParseError, which parse() catches
 * entry by entry so that reading can go on after a bad one. Patterns are first read as raw pieces
 * and then dedented into text and placeables. For output, FluentBundle stores entries by id, and
 * format_pattern walks a pattern recursively through resolve_pattern and resolve_expression, which
 * share one Scope per call. References are looked up only during that walk, so a bundle needs its
 * resources added before formatting.
 */
#include "i18n/fluent.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

namespace app_lib::i18n {
namespace {

// Thrown by Parser::fail and caught in Parser::parse, so it does not leave parse_fluent. The
// position travels separately, in error_pos_.
struct ParseError {
  std::string message;
};

// These tests use explicit ASCII ranges, so they do not depend on the C locale and no byte of a
// multi-byte UTF-8 character counts as a letter.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }

// A text element while the pattern is being read; `indent` marks the start of a continuation
// line: its text is the line breaks and the line's leading blanks, `indent` the blank count.
struct RawElement {
  std::string text;
  std::shared_ptr<const FluentExpression> placeable;
  // Kept beside the text because dedent must know the smallest count of the whole pattern before
  // it can shorten any line.
  std::optional<std::size_t> indent;
};

// Appends one code point as one to four bytes, six bits per continuation byte. U+20AC takes the
// three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, which gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form. An escape can still spell them, so
  // they become the replacement character U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Recursive-descent reader over a view: the source must outlive the Parser, but the resource it
// returns holds copies of the text. Optional parts save pos_ and restore it when they turn out to
// be absent.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  FluentResource parse() {
    FluentResource resource;
    while (!at_end()) {
      // Remembered for recovery. An entry is added to the resource only once it is complete, so a
      // failure leaves nothing half-built behind.
      std::size_t entry_start = pos_;
      try {
        parse_entry(resource);
      } catch (const ParseError& e) {
        resource.errors.push_back(fmt::format("line {}: {}", line_of(error_pos_), e.message));
        // Resume at the start of the line where the error was found (when that is past the
        // entry's start), or at the next line that can begin an entry.
        std::size_t newline =
            error_pos_ == 0 ? std::string_view::npos : src_.rfind('\n', error_pos_ - 1);
        std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
        // Moving at least one character past the entry's start guarantees progress; without it an
        // error on the entry's first line would be met again forever.
        pos_ = std::max(line_start, entry_start + 1);
        skip_to_next_entry();
      }
    }
    return resource;
  }

 private:
  // --- cursor ---
  bool at_end() const { return pos_ >= src_.size(); }
  char peek(std::size_t ahead = 0) const {
    // Past the end this yields NUL, which matches no syntax character, so callers can look ahead
    // without a bounds check.
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }
  bool at_line_end() const {
    // The end of the source counts as a line end, so a last line without a break is complete. A
    // carriage return alone does not count and stays ordinary text.
    return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n');
  }
  // Consumes one line end; precondition: at_line_end().
  void skip_line_end() {
    if (at_end()) return;
    pos_ += peek() == '\r' ? 2 : 1;
  }
  // Only the space character is a blank here; a tab is not skipped. The count returned serves
  // parse_indent as the line's indentation.
  std::size_t skip_blank_inline() {
    std::size_t start = pos_;
    while (peek() == ' ') ++pos_;
    return pos_ - start;
  }
  // Blanks and line ends (Fluent's `blank`).
  void skip_blank() {
    for (;;) {
      skip_blank_inline();
      if (!at_end() && at_line_end()) {
        skip_line_end();
      } else {
        return;
      }
    }
  }
  [[noreturn]] void fail(std::string message) {
    // Recorded apart from pos_, because parse() moves pos_ for recovery but still needs the place
    // of the error for the line number.
    error_pos_ = pos_;
    throw ParseError{std::move(message)};
  }
  void expect(char c) {
    if (peek() != c || at_end()) fail(fmt::format("expected '{}'", c));
    ++pos_;
  }
  std::size_t line_of(std::size_t p) const {
    // Lines count from 1: the number of line feeds before p, plus one. The clamp keeps the range
    // inside the source.
    return 1 + static_cast<std::size_t>(std::count(
                   src_.begin(),
                   src_.begin() + static_cast<std::ptrdiff_t>(std::min(p, src_.size())), '\n'));
  }
  // Junk recovery: on to the next line that starts with a letter, "-" or "#".
  void skip_to_next_entry() {
    while (!at_end()) {
      bool line_start = pos_ == 0 || src_[pos_ - 1] == '\n';
      char c = peek();
      if (line_start && (is_alpha(c) || c == '-' || c == '#')) return;
      ++pos_;
    }
  }

  // --- entries ---
  void parse_entry(FluentResource& resource) {
    char c = peek();
    if (c == '#') {
      parse_comment();
    } else if (c == '-') {
      ++pos_;
      FluentEntry term = parse_entry_body(/*is_term=*/true);
      resource.terms.push_back(std::move(term));
    } else if (is_alpha(c)) {
      FluentEntry message = parse_entry_body(/*is_term=*/false);
      resource.messages.push_back(std::move(message));
    } else if (c == ' ' || at_line_end()) {
      // A line holding only blanks is skipped like an empty one. Indented text is an error here,
      // since a continuation line belonging to an entry was already consumed by parse_pattern.
      skip_blank_inline();
      if (!at_line_end()) fail("an entry must start at the beginning of a line");
      skip_line_end();
    } else {
      fail("expected a message, a term or a comment");
    }
  }

  void parse_comment() {
    std::size_t hashes = 0;
    // Reads up to a fourth "#" on purpose, so that the check below can tell "####" from the valid
    // "###".
    while (peek() == '#' && hashes < 4) {
      ++pos_;
      ++hashes;
    }
    if (hashes > 3) fail("a comment starts with at most three '#'");
    if (!at_line_end()) {
      if (peek() != ' ') fail("expected a blank after '#'");
      while (!at_line_end()) ++pos_;
    }
    skip_line_end();
  }

  std::string parse_identifier() {
    if (!is_alpha(peek())) fail("expected an identifier");
    std::size_t start = pos_;
    while (is_id_char(peek())) ++pos_;
    return std::string(src_.substr(start, pos_ - start));
  }

  // Reads the identifier, "=", the value and then any attributes, for messages and terms alike. A
  // message may live on attributes alone, while a term must have a value.
  FluentEntry parse_entry_body(bool is_term) {
    FluentEntry entry;
    entry.id = parse_identifier();
    skip_blank_inline();
    expect('=');
    entry.value = parse_pattern();
    while (auto attribute = parse_attribute()) {
      // An attribute name given twice in one entry keeps the later value, unlike a repeated
      // message id, where add_resource keeps the earlier one.
      entry.attributes.insert_or_assign(std::move(attribute->first), std::move(attribute->second));
    }
    if (is_term && !entry.value) fail(fmt::format("term -{} has no value", entry.id));
    if (!entry.value && entry.attributes.empty()) {
      fail(fmt::format("message {} has neither a value nor attributes", entry.id));
    }
    if (!at_line_end()) fail("expected the end of the line");
    skip_line_end();
    return entry;
  }

  // Called at the line end that closes a value or the previous attribute. Blank lines before the
  // "." are allowed. If none follows, the cursor returns to that line end, which parse_entry_body
  // then consumes.
  std::optional<std::pair<std::string, FluentPattern>> parse_attribute() {
    std::size_t save = pos_;
    if (!at_line_end() || at_end()) return std::nullopt;
    skip_line_end();
    skip_blank();
    if (peek() != '.') {
      pos_ = save;
      return std::nullopt;
    }
    ++pos_;
    std::string name = parse_identifier();
    skip_blank_inline();
    expect('=');
    auto value = parse_pattern();
    if (!value) fail(fmt::format("attribute .{} has no value", name));
    return std::make_pair(std::move(name), std::move(*value));
  }

  // --- patterns ---

  // At a line end: when a continuation line follows (after blank lines, indented, starting
  // with a character that may begin indented text), consumes up to its first non-blank and
  // returns its element; otherwise leaves the cursor where it was.
  std::optional<RawElement> parse_indent() {
    std::size_t save = pos_;
    std::size_t breaks = 0;
    for (;;) {
      if (at_end()) break;
      skip_line_end();
      ++breaks;
      std::size_t blanks = skip_blank_inline();
      if (at_end()) break;
      // A line of blanks only adds its break; its blanks are dropped and do not count towards the
      // common indentation.
      if (at_line_end()) continue;
      char c = peek();
      // An unindented line ends the pattern. So does an indented one starting with a variant key,
      // a default mark, an attribute or a closing brace, because these belong to the enclosing
      // construct.
      if (blanks == 0 || c == '[' || c == '*' || c == '.' || c == '}') break;
      RawElement indent;
      // Rebuilt from the counts, so CR LF becomes a plain line feed. An empty line followed by "
      // b" gives two line feeds and two blanks, with indent 2.
      indent.text = std::string(breaks, '\n') + std::string(blanks, ' ');
      indent.indent = blanks;
      return indent;
    }
    pos_ = save;
    return std::nullopt;
  }

  // Reads a pattern that starts after "=" (or after a variant key); nothing when the value is
  // empty. Applies Fluent's dedent and trailing-blank rules.
  std::optional<FluentPattern> parse_pattern() {
    skip_blank_inline();
    std::vector<RawElement> raw;
    // True when nothing follows the "=" or the variant key on its line. dedent then drops the line
    // breaks in front of the first text.
    bool block_start = at_line_end();
    for (;;) {
      if (at_line_end()) {
        auto indent = parse_indent();
        if (!indent) break;
        raw.push_back(std::move(*indent));
        continue;
      }
      char c = peek();
      if (c == '{') {
        ++pos_;
        RawElement element;
        element.placeable = parse_placeable();
        raw.push_back(std::move(element));
      } else if (c == '}') {
        fail("unbalanced closing brace in text");
      } else {
        std::size_t start = pos_;
        while (!at_line_end() && peek() != '{' && peek() != '}') ++pos_;
        raw.push_back(RawElement{std::string(src_.substr(start, pos_ - start)), nullptr, {}});
      }
    }
    return dedent(std::move(raw), block_start);
  }

  // Removes the indentation shared by all continuation lines. For a value starting on the next
  // line with "a" indented by 4 and "b" by 6, the common count is 4, and the result is "a", a line
  // feed, two blanks and "b".
  static std::optional<FluentPattern> dedent(std::vector<RawElement> raw, bool block_start) {
    std::size_t common = std::numeric_limits<std::size_t>::max();
    for (const auto& e : raw) {
      if (e.indent) common = std::min(common, *e.indent);
    }
    FluentPattern pattern;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      auto& e = raw[i];
      if (e.placeable) {
        pattern.push_back(FluentElement{{}, e.placeable});
        continue;
      }
      std::string text = std::move(e.text);
      if (e.indent) {
        // The blanks stand at the end of the text, after the breaks, so cutting from the end
        // removes indentation only. The count is at least `common`, so the size cannot wrap.
        text.resize(text.size() - common);
        // A value that starts on the next line does not start with its line breaks.
        if (i == 0 && block_start) text.erase(0, text.find_first_not_of('\n'));
      }
      if (text.empty()) continue;
      // Joining neighbouring texts means that a pattern without placeables has exactly one
      // element. resolve_pattern relies on the element count to decide about isolation marks.
      if (!pattern.empty() && !pattern.back().placeable) {
        pattern.back().text += text;
      } else {
        pattern.push_back(FluentElement{std::move(text), nullptr});
      }
    }
    // Only trailing text is trimmed; a value ending in {" "} keeps its blank, since that is a
    // placeable. One pop is enough, because the element before a text is never another text.
    if (!pattern.empty() && !pattern.back().placeable) {
      std::string& last = pattern.back().text;
      auto end = last.find_last_not_of(" \n");
      last.erase(end == std::string::npos ? 0 : end + 1);
      if (last.empty()) pattern.pop_back();
    }
    if (pattern.empty()) return std::nullopt;
    return pattern;
  }

  // --- expressions ---

  // After "{": the expression up to and including "}".
  std::shared_ptr<const FluentExpression> parse_placeable() {
    skip_blank();
    auto expression = parse_inline_expression();
    skip_blank();
    // The arrow is tested after the first expression, which then becomes the selector. Otherwise
    // that expression is the whole placeable.
    if (peek() == '-' && peek(1) == '>') {
      pos_ += 2;
      expression = parse_select(std::move(expression));
      skip_blank();
    }
    expect('}');
    return expression;
  }

  // Called just after "->". Each variant has to start on a new line, and so does the closing
  // brace, because the last variant's value runs to its line end and a "}" within it is an error.
  std::shared_ptr<const FluentExpression> parse_select(
      std::shared_ptr<const FluentExpression> selector) {
    using K = FluentExpression::Kind;
    // Literals, variables and term attributes may select. A whole message, a term's value or a
    // nested placeable may not.
    if (selector->kind == K::MessageReference ||
        (selector->kind == K::TermReference && selector->attribute.empty()) ||
        selector->kind == K::Placeable) {
      fail("this expression cannot select a variant");
    }
    auto select = std::make_shared<FluentExpression>();
    select->kind = K::Select;
    select->inner = std::move(selector);
    skip_blank_inline();
    for (;;) {
      std::size_t save = pos_;
      if (!at_line_end() || at_end()) break;
      skip_line_end();
      skip_blank();
      FluentVariant variant;
      if (peek() == '*') {
        ++pos_;
        variant.is_default = true;
      }
      if (peek() != '[') {
        if (variant.is_default) fail("expected '[' after '*'");
        // No further variant: back to the line end, so that the blanks before the closing brace
        // are skipped in one place below.
        pos_ = save;
        break;
      }
      ++pos_;
      skip_blank();
      if (is_digit(peek()) || peek() == '-') {
        variant.key = parse_number();
        variant.numeric_key = true;
      } else {
        variant.key = parse_identifier();
      }
      skip_blank();
      expect(']');
      auto value = parse_pattern();
      if (!value) fail("a variant needs a value");
      variant.value = std::move(*value);
      select->variants.push_back(std::move(variant));
    }
    auto defaults = std::count_if(select->variants.begin(), select->variants.end(),
                                  [](const FluentVariant& v) { return v.is_default; });
    // This also rejects a select without variants, and it gives select_variant a fallback for
    // every parsed select.
    if (defaults != 1) fail("a select expression needs exactly one default variant");
    skip_blank();
    return select;
  }

  // Checks the form but returns the number as written, sign and decimals included. "1.0" is
  // therefore printed as "1.0"; select_variant converts it only to compare.
  std::string parse_number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!is_digit(peek())) fail("expected a number");
    while (is_digit(peek())) ++pos_;
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) fail("expected digits after '.'");
      while (is_digit(peek())) ++pos_;
    }
    return std::string(src_.substr(start, pos_ - start));
  }

  std::shared_ptr<const FluentExpression> parse_inline_expression() {
    using K = FluentExpression::Kind;
    auto expr = std::make_shared<FluentExpression>();
    // One character of look-ahead decides the kind. "-" needs a second one: "-5" is a number,
    // "-brand" a term reference, so the number test has to come first.
    char c = peek();
    if (c == '{') {
      ++pos_;
      expr->kind = K::Placeable;
      expr->inner = parse_placeable();
    } else if (c == '"') {
      expr->kind = K::StringLiteral;
      expr->name = parse_string_literal();
    } else if (is_digit(c) || (c == '-' && is_digit(peek(1)))) {
      expr->kind = K::NumberLiteral;
      expr->name = parse_number();
    } else if (c == '$') {
      ++pos_;
      expr->kind = K::VariableReference;
      expr->name = parse_identifier();
    } else if (c == '-') {
      ++pos_;
      expr->kind = K::TermReference;
      expr->name = parse_identifier();
      expr->attribute = parse_optional_attribute();
      if (peek() == '(') fail("parameterised terms are not supported");
    } else if (is_alpha(c)) {
      expr->kind = K::MessageReference;
      expr->name = parse_identifier();
      expr->attribute = parse_optional_attribute();
      if (peek() == '(') fail("function calls are not supported");
    } else {
      fail("expected an expression");
    }
    return expr;
  }

  std::string parse_optional_attribute() {
    // The "." must follow the name directly; a blank between them means there is no attribute.
    if (peek() != '.') return {};
    ++pos_;
    return parse_identifier();
  }

  std::string parse_string_literal() {
    expect('"');
    std::string out;
    for (;;) {
      // Testing before each read keeps the index below inside the source, since the end of the
      // source is also a line end.
      if (at_line_end()) fail("unterminated string literal");
      char c = src_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      char esc = peek();
      if (esc == '"' || esc == '\\') {
        out += esc;
        ++pos_;
      } else if (esc == 'u' || esc == 'U') {
        std::size_t digits = esc == 'u' ? 4 : 6;
        ++pos_;
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          char h = peek();
          int v = is_digit(h)              ? h - '0'
                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                           : -1;
          if (v < 0) fail("invalid unicode escape");
          cp = cp * 16 + static_cast<std::uint32_t>(v);
          ++pos_;
        }
        append_utf8(out, cp);
      } else {
        fail("unknown escape sequence");
      }
    }
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t error_pos_ = 0;
};

constexpr std::string_view kFsi = "\u2068";
constexpr std::string_view kPdi = "\u2069";
// Counted over one whole format_pattern call, nested references included, which bounds the output
// of messages that refer to each other many times.
constexpr std::size_t kMaxPlaceables = 100;

}  // namespace

FluentResource parse_fluent(std::string_view source) {
  // A byte-order mark is not part of the syntax.
  if (source.substr(0, 3) == "\xEF\xBB\xBF") source.remove_prefix(3);
  return Parser(source).parse();
}

// State of a single format_pattern call, passed by reference through the recursion. The arguments
// and error list belong to the caller.
struct FluentBundle::Scope {
  const FluentArgs* args;
  std::vector<std::string>* errors;
  std::set<const FluentPattern*> active;  // patterns being resolved: cycle detection
  std::size_t placeables = 0;
  bool dirty = false;  // a limit was hit; stop resolving
};

std::vector<std::string> FluentBundle::add_resource(const FluentResource& resource) {
  std::vector<std::string> duplicates;
  for (const auto& m : resource.messages) {
    // emplace leaves an existing entry alone, so the first definition wins, also when both stand
    // in the same resource. Messages and terms have separate tables, so "x" and "-x" do not clash.
    if (!messages_.emplace(m.id, m).second) duplicates.push_back(m.id);
  }
  for (const auto& t : resource.terms) {
    if (!terms_.emplace(t.id, t).second) duplicates.push_back("-" + t.id);
  }
  return duplicates;
}

const FluentEntry* FluentBundle::get_message(std::string_view id) const {
  auto it = messages_.find(id);
  return it == messages_.end() ? nullptr : &it->second;
}

std::string FluentBundle::format_pattern(const FluentPattern& pattern, const FluentArgs& args,
                                         std::vector<std::string>& errors) const {
  Scope scope{&args, &errors, {}, 0, false};
  std::string out;
  resolve_pattern(pattern, scope, out);
  return out;
}

void FluentBundle::resolve_pattern(const FluentPattern& pattern, Scope& scope,
                                   std::string& out) const {
  // Reached, for example, when a select's term attribute hit the limit while being resolved and
  // the chosen variant is about to be written.
  if (scope.dirty) {
    out += "{???}";
    return;
  }
  // Patterns are identified by address. Finding this one already in the set means it is being
  // resolved further up the call chain, so going on would never end.
  if (!scope.active.insert(&pattern).second) {
    scope.errors->push_back("cyclic reference");
    out += "{???}";
    return;
  }
  // "Hello {$name}" has two elements, so the name is wrapped. A value that is just "{$name}" is
  // written bare.
  bool isolate = use_isolating_ && pattern.size() > 1;
  for (const auto& element : pattern) {
    if (!element.placeable) {
      out += element.text;
      continue;
    }
    // The 101st placeable is not resolved. The count stays above the limit, so enclosing patterns
    // stop at their next placeable too.
    if (++scope.placeables > kMaxPlaceables) {
      scope.errors->push_back("too many placeables");
      scope.dirty = true;
      out += "{???}";
      break;
    }
    if (isolate) out += kFsi;
    resolve_expression(*element.placeable, scope, out);
    if (isolate) out += kPdi;
  }
  // Taken out again so that the same message may appear twice side by side; only nesting within
  // itself is a cycle.
  scope.active.erase(&pattern);
}

void FluentBundle::resolve_expression(const FluentExpression& expr, Scope& scope,
                                      std::string& out) const {
  using K = FluentExpression::Kind;
  switch (expr.kind) {
    case K::StringLiteral:
    case K::NumberLiteral:
      out += expr.name;
      return;
    case K::VariableReference: {
      for (const auto& [name, value] : *scope.args) {
        if (name == expr.name) {
          out += value;
          return;
        }
      }
      scope.errors->push_back(fmt::format("unknown variable: ${}", expr.name));
      // Doubled braces are literal in fmt, so a missing variable "name" is written as {$name}.
      out += fmt::format("{{${}}}", expr.name);
      return;
    }
    case K::MessageReference:
    case K::TermReference: {
      bool term = expr.kind == K::TermReference;
      const auto& table = term ? terms_ : messages_;
      std::string shown =
          (term ? "-" : "") + expr.name + (expr.attribute.empty() ? "" : "." + expr.attribute);
      auto it = table.find(expr.name);
      const FluentPattern* pattern = nullptr;
      if (it != table.end()) {
        if (expr.attribute.empty()) {
          // A message that has only attributes leaves the pattern null and is reported as unknown
          // when its value is asked for.
          if (it->second.value) pattern = &*it->second.value;
        } else if (auto a = it->second.attributes.find(expr.attribute);
                   a != it->second.attributes.end()) {
          pattern = &a->second;
        }
      }
      if (!pattern) {
        scope.errors->push_back(fmt::format("unknown {}: {}", term ? "term" : "message", shown));
        out += "{" + shown + "}";
        return;
      }
      if (term) {
        // A term sees no arguments of the caller.
        static const FluentArgs kNoArgs;
        const FluentArgs* saved = scope.args;
        // Swapped only for this branch of the recursion and restored below, so that the caller's
        // later placeables see their arguments again. Messages are resolved with the caller's
        // arguments.
        scope.args = &kNoArgs;
        resolve_pattern(*pattern, scope, out);
        scope.args = saved;
      } else {
        resolve_pattern(*pattern, scope, out);
      }
      return;
    }
    case K::Placeable:
      resolve_expression(*expr.inner, scope, out);
      return;
    case K::Select: {
      const FluentVariant* variant = select_variant(expr, scope);
      if (variant) resolve_pattern(variant->value, scope, out);
      return;
    }
  }
}

// Returns the first variant in source order whose key matches, else the default. The result points
// into the select expression and is null only if that has no default.
const FluentVariant* FluentBundle::select_variant(const FluentExpression& select,
                                                  Scope& scope) const {
  using K = FluentExpression::Kind;
  const FluentExpression& selector = *select.inner;
  std::optional<std::string> value;
  // Arguments are strings, so this stays false for variables: an argument "1" does not match the
  // key [1] and gets the default variant, unless an identifier key fits.
  bool numeric = false;
  if (selector.kind == K::VariableReference) {
    for (const auto& [name, v] : *scope.args) {
      if (name == selector.name) value = v;
    }
    if (!value) scope.errors->push_back(fmt::format("unknown variable: ${}", selector.name));
  } else if (selector.kind == K::NumberLiteral) {
    value = selector.name;
    numeric = true;
  } else {
    std::string text;
    resolve_expression(selector, scope, text);
    value = std::move(text);
  }
  const FluentVariant* fallback = nullptr;
  for (const auto& v : select.variants) {
    if (v.is_default) fallback = &v;
    // An unknown variable matches nothing, but the loop has to go on until it meets the default.
    if (!value) continue;
    if (v.numeric_key) {
      // Numbers compare by value rather than by spelling, so the selector 1.0 picks the key [1].
      if (numeric && std::strtod(v.key.c_str(), nullptr) == std::strtod(value->c_str(), nullptr)) {
        return &v;
      }
    } else if (!numeric && v.key == *value) {
      return &v;
    }
  }
  return fallback;
}

}  // namespace app_lib::i18n
