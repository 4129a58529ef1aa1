#include "services/recording_service/error_status.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace app_lib::recording_service {

std::optional<int> status_of(const AppError& error) {
  if (error.http_status()) return error.http_status();
  if (error.transport()) return std::nullopt;
  std::string text = error.to_string();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const auto at = text.find("status: ");
  if (at == std::string::npos || at + 11 > text.size()) return std::nullopt;
  int code = 0;
  for (std::size_t i = at + 8; i < at + 11; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    code = code * 10 + (text[i] - '0');
  }
  return code;
}

bool ends_locally(const AppError& error) {
  const auto code = status_of(error);
  return code && (*code == 400 || *code == 404 || *code == 409 || *code == 410 || *code == 422);
}

bool meeting_gone(const AppError& error) {
  const auto code = status_of(error);
  return code && (*code == 404 || *code == 410);
}

}  // namespace app_lib::recording_service
