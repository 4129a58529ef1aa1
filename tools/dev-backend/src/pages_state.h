// The state behind the pages' requests of the development back end, shared by pages_api.cpp,
// ask_api.cpp and attachments_arcade_api.cpp. Guarded by DevBackend::mutex_.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "dev_backend/dev_backend.h"

namespace dev_backend {

struct DevBackend::PagesState {
  struct Chat {
    std::string id;
    std::string title;
    nlohmann::json messages = nlohmann::json::array();
  };
  std::map<std::string, nlohmann::json> sharing;  // meeting id -> {general_access, teamspace_id}
  std::vector<std::string> finalized_elsewhere;   // meeting ids
  std::map<std::string, Chat> chats;
  std::vector<std::string> cancelled_runs;
  int next_chat = 1;
  int next_run = 1;
  int next_attachment = 1;
  std::set<std::string> confirmed_flows;  // tool-authorisation flows confirmed
};

}  // namespace dev_backend
