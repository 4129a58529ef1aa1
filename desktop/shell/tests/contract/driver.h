// The contract tests of the shell run once per backend. A PageDriver plays the pages of the
// windows for one backend: the headless one through its Controller, the GTK one by running the
// test page's own script in real WebKit pages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "shell/app.h"

namespace contract_test {

// The script of the test page: it invokes through the bridge and keeps what its listeners got.
extern const char* const kTestPageScript;

class PageDriver {
 public:
  virtual ~PageDriver() = default;

  // Why this backend cannot run here (no display), or nothing.
  virtual std::optional<std::string> skip_reason() const { return std::nullopt; }
  virtual bool has_script_engine() const = 0;
  // Gives the builder this driver's backend.
  virtual void attach(shell::Builder& builder) = 0;
  // The test origin's resources: "/test.js" and a page that loads it for any other path.
  virtual shell::AssetResponse asset(const shell::AssetRequest& request);
  virtual void start(const shell::AppHandle& app) { app_ = app; }

  // Everything below is called on a worker thread and waits for the page.
  virtual bool wait_ready(const std::string& label) = 0;
  virtual shell::InvokeResponse invoke(const std::string& label, const std::string& command,
                                       const nlohmann::json& payload) = 0;
  virtual shell::InvokeResponse listen(const std::string& label, const std::string& event) = 0;
  // The payloads of `event` that the page of `label` has received, in order.
  virtual std::vector<nlohmann::json> received(const std::string& label,
                                               const std::string& event) = 0;
  // The page of `label` follows a link to `url` (as a user's click would).
  virtual void follow_link(const std::string& label, const std::string& url) = 0;
  // Puts a page of another origin (http://127.0.0.1:9/) into window `label`.
  virtual void load_foreign(const std::string& label) = 0;
  // Evaluates `expression` in the page (script engines only).
  virtual nlohmann::json page_value(const std::string& label, const std::string& expression) {
    (void)label;
    (void)expression;
    return nullptr;
  }

 protected:
  std::optional<shell::AppHandle> app_;
};

struct BackendCase {
  std::string name;
  std::function<std::unique_ptr<PageDriver>()> make;
};

inline void PrintTo(const BackendCase& backend, std::ostream* out) { *out << backend.name; }

inline std::string case_name(const ::testing::TestParamInfo<BackendCase>& info) {
  return info.param.name;
}

}  // namespace contract_test
