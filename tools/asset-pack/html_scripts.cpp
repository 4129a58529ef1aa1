/*
 * Scans a page once from left to right and collects the contents of its script elements. At each
 * '<' the scanner steps over a comment, captures a script, skips a raw-text element, or moves on
 * one character. The tag helpers work on offsets into the same view, and return its size when
 * nothing closes, which ends the scan.
 */
#include "html_scripts.h"

#include <cctype>

namespace asset_pack {
namespace {

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view prefix) {
  // The subtraction is unsigned, so `at` must not exceed s.size(). Only `s` is lowered, so
  // `prefix` must already be lower case.
  if (s.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != prefix[i]) return false;
  }
  return true;
}

bool ends_tag_name(std::string_view s, std::size_t at) {
  if (at >= s.size()) return false;
  const char c = s[at];
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>';
}

// Position just past the '>' that closes the tag starting at `at`, honouring quoted values.
std::size_t end_of_tag(std::string_view s, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return s.size();
}

// Position of the "</name" that ends a raw-text element whose content starts at `from`.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  // A '<' that fails the test is ordinary content, so the search resumes one character later.
  for (std::size_t i = s.find('<', from); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '/' && starts_with_ci(s, i + 2, name) &&
        (i + 2 + name.size() == s.size() || ends_tag_name(s, i + 2 + name.size()))) {
      return i;
    }
  }
  return s.size();
}

std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Consumes the LF of a CR LF pair, so "a\r\nb\rc" gives "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> script_texts(std::string_view html) {
  static constexpr std::string_view kRawText[] = {"style", "title", "textarea"};
  std::vector<std::string> scripts;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    // Offset 7 is '<' plus the six letters of "script"; the delimiter check there rejects longer
    // names such as "<scripts>".
    if (starts_with_ci(html, i + 1, "script") && ends_tag_name(html, i + 7)) {
      const std::size_t content = end_of_tag(html, i + 7);
      const std::size_t end = find_end_tag(html, content, "script");
      // `end` is never below `content`, since the search starts there, so an empty element yields
      // an empty string.
      scripts.push_back(normalise_newlines(html.substr(content, end - content)));
      i = end_of_tag(html, end);
      continue;
    }
    bool skipped = false;
    for (std::string_view name : kRawText) {
      if (starts_with_ci(html, i + 1, name) && ends_tag_name(html, i + 1 + name.size())) {
        const std::size_t content = end_of_tag(html, i + 1 + name.size());
        i = end_of_tag(html, find_end_tag(html, content, name));
        skipped = true;
        break;
      }
    }
    if (!skipped) ++i;
  }
  return scripts;
}

}  // namespace asset_pack
