/*
 * Builds and reads the text of desktop entries. An argument list passes through quote_exec_arg and
 * exec_value to become an Exec value, which application_entry places among the fixed keys. Reading
 * is a plain line scan that returns values as they stand in the file, with escapes kept.
 */
#include "shell/plugins/desktop_entry.h"

#include <system_error>

namespace shell::plugins {

std::string quote_exec_arg(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out.push_back('"');
  for (char c : arg) {
    // Inside quotes these four characters need a backslash. A percent sign is doubled, quoted or
    // not, so that it is not taken for a field code: 50% becomes 50%%.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

base::Result<std::string, std::string> exec_value(const std::vector<std::string>& argv,
                                                  std::string_view field_codes) {
  if (argv.empty() || argv.front().empty()) return base::Err(std::string("no program to run"));
  std::string line;
  for (const std::string& arg : argv) {
    for (char c : arg) {
      // A newline here would end the Exec line and let the argument add keys of its own.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return base::Err(std::string("an argument holds a control character"));
      }
    }
    if (!line.empty()) line.push_back(' ');
    line += quote_exec_arg(arg);
  }
  // Field codes are added after quoting, as quote_exec_arg would turn %u into %%u.
  if (!field_codes.empty()) {
    line.push_back(' ');
    line += field_codes;
  }
  std::string escaped;
  // Second escaping layer, for the file's string values: the argument a$b is quoted as "a\$b" and
  // stored as "a\\$b".
  for (char c : line) {
    if (c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// Name, exec and the extra keys go in unescaped, so callers must pass values that are ready for
// the file and hold no newline.
std::string application_entry(std::string_view name, std::string_view exec,
                              const std::vector<std::string>& extra_keys) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  text.append(name).append("\nExec=").append(exec).append("\nTerminal=false\n");
  for (const auto& key : extra_keys) text.append(key).append("\n");
  return text;
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// Returns the first match in the [Desktop Entry] group; an absent key and an empty value both give
// an empty string.
std::string desktop_entry_value(std::string_view text, std::string_view key) {
  bool in_group = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || line.size() <= key.size() || line.substr(0, key.size()) != key) continue;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Rejects longer keys with the same start: looking for Name, the line Name[de]=x leaves
    // "[de]=x", which does not begin with "=".
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return std::string(rest);
  }
  return {};
}

}  // namespace shell::plugins
