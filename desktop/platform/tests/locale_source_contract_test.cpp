// The same cases for the process's own locale variables and the injected fake.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/fake/fixed_locale_source.h"
#include "platform/locale_source.h"

namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// A variable missing from `vars` is unset, which differs from one present with an empty value. An
// `expected` of nullopt means that no language is named.
struct Case {
  Variables vars;
  std::optional<std::string> expected;
};

// Empty values and empty list entries are passed over: "::pt_BR:en" gives "pt-BR", and an empty
// LC_ALL lets LC_MESSAGES answer. "C" is not passed over: LC_ALL=C yields nothing even though LANG
// names German.
const Case kCases[] = {
    {{{"LANG", "da_DK.UTF-8"}}, "da-DK"},
    {{{"LANG", "de_DE.UTF-8@euro"}}, "de-DE"},
    {{{"LANGUAGE", "sv:en_US"}, {"LANG", "de_DE.UTF-8"}}, "sv"},
    {{{"LANGUAGE", "::pt_BR:en"}}, "pt-BR"},
    {{{"LANGUAGE", ""}, {"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "de_DE"}}, "fr-FR"},
    {{{"LC_ALL", ""}, {"LC_MESSAGES", "nb_NO.UTF-8"}, {"LANG", "de_DE"}}, "nb-NO"},
    {{{"LC_ALL", "C"}, {"LANG", "de_DE"}}, std::nullopt},
    {{{"LANG", "POSIX"}}, std::nullopt},
    {{{"LANG", "C.UTF-8"}}, std::nullopt},
    {{}, std::nullopt},
};

// The process's environment holding exactly `vars` of the locale variables, for the life of
// the object.
class LocaleEnvironment {
 public:
  // Each old value is copied into a string before unsetenv, since the pointer from getenv may not
  // outlive the change. All the names are cleared first, so nothing from the caller's environment
  // leaks into a case.
  explicit LocaleEnvironment(const Variables& vars) {
    for (const char* name : kNames) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A name without a saved value was unset before, so it is unset again, not left empty.
  ~LocaleEnvironment() {
    for (const char* name : kNames) {
      auto it = saved_.find(name);
      if (it == saved_.end())
        ::unsetenv(name);
      else
        ::setenv(name, it->second.c_str(), 1);
    }
  }
  LocaleEnvironment(const LocaleEnvironment&) = delete;
  LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::string> saved_;
};

TEST(LocaleSourceContract, ProcessEnvironment) {
  // Made once, before any case sets its variables, so the source must read the environment at each
  // call to pass.
  auto source = platform::make_process_locale_source();
  for (const auto& c : kCases) {
    LocaleEnvironment env(c.vars);
    EXPECT_EQ(source->ui_language(), c.expected) << ::testing::PrintToString(c.vars);
  }
}

TEST(LocaleSourceContract, InjectedFake) {
  for (const auto& c : kCases) {
    platform::fake::FixedLocaleSource source(c.vars);
    EXPECT_EQ(source.ui_language(), c.expected) << ::testing::PrintToString(c.vars);
  }
}

}  // namespace
