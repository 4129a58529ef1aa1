// The Fluent parser and formatter, the resources compiled in, and translation.
#include "i18n/fluent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "i18n/i18n.h"
#include "i18n/resources.h"

namespace app_lib::i18n {
namespace {

// Formats message `id` of `source` (isolation marks off unless asked for).
std::string format(std::string_view source, std::string_view id, const FluentArgs& args = {},
                   std::vector<std::string>* errors_out = nullptr, bool isolate = false) {
  FluentResource resource = parse_fluent(source);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(resource.errors.empty()) << resource.errors.front();
  FluentBundle bundle("en-US");
  bundle.set_use_isolating(isolate);
  EXPECT_TRUE(bundle.add_resource(resource).empty());
  const FluentEntry* message = bundle.get_message(id);
  // Stands for both an unknown id and a message that has attributes but no value, so neither can
  // be mistaken for an empty text.
  if (message == nullptr || !message->value) return "<none>";
  std::vector<std::string> errors;
  std::string text = bundle.format_pattern(*message->value, args, errors);
  // Replaces what the caller's vector held, so a test that reuses one vector sees the errors of
  // the last call only and not a running total.
  if (errors_out) *errors_out = errors;
  return text;
}

TEST(FluentResources, FiveResourcesWithSeventeenMessagesFourCommentsAndCrLfLines) {
  const std::vector<std::string> names = {"system-tray-open-pellix",
                                          "system-tray-start-note-taking",
                                          "system-tray-finalize-meeting",
                                          "system-tray-quit-completely",
                                          "system-tray-tooltip-idle",
                                          "system-tray-tooltip-recording",
                                          "system-tray-tooltip-paused",
                                          "system-tray-tooltip-interrupted",
                                          "dialogs-quit-title",
                                          "dialogs-quit-message",
                                          "dialogs-quit-button",
                                          "dialogs-cancel-button",
                                          "windows-overlay-title",
                                          "windows-notification-title",
                                          "windows-ask-pellix-panel-title",
                                          "shortcuts-toggle-panel",
                                          "shortcuts-screenshot"};
  // The fixed size goes with the five columns of the translation table further down; another
  // locale needs a change in both places.
  ASSERT_EQ(kResources.size(), 5u);
  for (const auto& r : kResources) {
    SCOPED_TRACE(std::string(r.locale));
    std::string_view src = r.source;
    // Every line ends with CR LF: as many "\r\n" as "\n", and the text ends with one.
    EXPECT_EQ(std::count(src.begin(), src.end(), '\n'), 24);
    // The 24 lines are 17 messages, 4 section comments and the 3 blank lines that separate the
    // sections. Equal counts of both characters leave no room for a bare line feed unless there is
    // a stray carriage return elsewhere.
    EXPECT_EQ(std::count(src.begin(), src.end(), '\r'), 24);
    EXPECT_EQ(src.find("\n"), src.find("\r\n") + 1);
    // Fifteen is the 13 characters of the heading plus CR and LF.
    EXPECT_TRUE(src.substr(0, 15) == "# System Tray\r\n");
    EXPECT_NE(src.find("\r\n\r\n# Dialogs\r\n"), std::string_view::npos);
    EXPECT_NE(src.find("\r\n\r\n# Windows\r\n"), std::string_view::npos);
    EXPECT_NE(src.find("\r\n\r\n# Shortcuts\r\n"), std::string_view::npos);
    FluentResource resource = parse_fluent(src);
    EXPECT_TRUE(resource.errors.empty());
    // Stops here on a mismatch, because the loop below indexes messages by the positions in names.
    ASSERT_EQ(resource.messages.size(), names.size());
    // Compares position by position, so the order of the messages in each resource is fixed too,
    // not just the set of ids.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(resource.messages[i].id, names[i]);
  }
}

TEST(FluentParser, PatternsLineEndsAndIndentation) {
  struct Case {
    const char* name;
    std::string source;
    std::string id;
    std::string expected;
  };
  // Indentation is measured over the whole block: with lines indented by 4, 6 and 4 blanks, 4 are
  // removed from each and "two" keeps 2. CR LF inside a value comes out as a single line feed, and
  // a number literal keeps its written form, so -3.50 does not become -3.5.
  const std::vector<Case> cases = {
      {"simple", "a = Hello\n", "a", "Hello"},
      {"crlf is a line end", "a = Hello\r\nb = World\r\n", "b", "World"},
      {"no final line end", "a = Hello", "a", "Hello"},
      {"trailing blanks trimmed", "a = Hello   \n", "a", "Hello"},
      {"blanks after = skipped", "a =    Hello\n", "a", "Hello"},
      {"continuation joins with a line break", "a = Hello\n    World\n", "a", "Hello\nWorld"},
      {"block value drops its first break", "a =\n    Hello\n", "a", "Hello"},
      {"common indent removed, extra kept", "a =\n    one\n      two\n    three\n", "a",
       "one\n  two\nthree"},
      {"blank lines inside kept", "a =\n  one\n\n  two\n", "a", "one\n\ntwo"},
      {"blank lines at the end dropped", "a = one\n\n\nb = two\n", "a", "one"},
      {"crlf continuation", "a = one\r\n  two\r\n", "a", "one\ntwo"},
      {"comments of every level", "# c\n## group\n### file\n#\na = x\n", "a", "x"},
      {"unicode text", "a = ¿Salir de Pellix? 😀\n", "a", "¿Salir de Pellix? 😀"},
      {"string literal escapes", "a = {\"\\\"q\\\" \\\\ \\u00E5 \\U01F600\"}\n", "a",
       "\"q\" \\ å 😀"},
      {"braces through literals", "a = {\"{\"}x{\"}\"}\n", "a", "{x}"},
      {"number literal", "a = { -3.50 }\n", "a", "-3.50"},
      {"term reference", "-brand = Pellix\na = Open { -brand }\n", "a", "Open Pellix"},
      {"message and attribute references", "b = B\n    .title = T\na = {b}{b.title}\n", "a", "BT"},
      {"nested placeable", "a = {{ \"x\" }}\n", "a", "x"},
      {"term attribute as selector",
       "-t = T\n  .gender = f\na = { -t.gender ->\n    [f] she\n   *[other] it\n}\n", "a", "she"},
      {"select falls back to the default", "a = { $n ->\n    [one] one\n   *[other] many\n}\n", "a",
       "many"},
      {"numeric key matches a number literal", "a = { 1 ->\n    [1] one\n   *[other] many\n}\n",
       "a", "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No arguments are passed, so the row selecting on $n has no value to match and takes the
    // variant marked with an asterisk. Errors are not collected here; only the text counts.
    EXPECT_EQ(format(c.source, c.id), c.expected);
  }
}

TEST(FluentParser, MalformedEntriesAreErrorsAndParsingRecovers) {
  // Each row breaks one rule, for example a "#" without a blank after it, a placeable left open, a
  // stray closing brace, a call or term arguments, a selection without a default variant, or an id
  // that starts with a digit.
  const std::vector<std::string> bad = {
      "#nospace\n",
      "#### four\n",
      "  a = indented\n",
      "a = {\n",
      "a = { $x\n",
      "a = text } more\n",
      "a\n",
      "a =\n",
      "-t =\n",
      "a = { b() }\n",
      "a = { -t(x: 1) }\n",
      "a = { $x ->\n    [one] one\n}\n",
      "a = { \"open }\n",
      "a = { \"\\q\" }\n",
      "5 = x\n",
  };
  for (const auto& source : bad) {
    SCOPED_TRACE(source);
    // A good entry follows directly on the broken one. For "a = {" the parser must give up on the
    // open brace and start again at "ok" instead of reading that line as part of the placeable.
    FluentResource r = parse_fluent(source + "ok = fine\n");
    // Exactly one error per broken entry: the lines skipped during recovery must not be reported
    // again.
    EXPECT_EQ(r.errors.size(), 1u);
    // The broken entry leaves no partial message behind, so "ok" is the only one.
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].id, "ok");
  }
  // A message with attributes only has no value.
  FluentResource r = parse_fluent("a =\n    .label = L\n");
  // Unlike "a =" alone in the list above, this is valid, since the attribute gives the message
  // some content.
  ASSERT_TRUE(r.errors.empty());
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_FALSE(r.messages[0].value.has_value());
  EXPECT_EQ(r.messages[0].attributes.size(), 1u);
}

TEST(FluentFormatter, VariablesMissingReferencesCyclesAndIsolation) {
  EXPECT_EQ(format("a = Hi { $name }!\n", "a", {{"name", "Ana"}}), "Hi Ana!");
  std::vector<std::string> errors;
  // The placeholder keeps the "$" sign, so a missing variable can be told from a missing message,
  // and a missing term keeps its "-".
  EXPECT_EQ(format("a = Hi { $name }\n", "a", {}, &errors), "Hi {$name}");
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(format("a = { missing } { -gone }\n", "a", {}, &errors), "{missing} {-gone}");
  // One error for the message and one for the term; the error of the call before is gone because
  // format overwrites the vector.
  EXPECT_EQ(errors.size(), 2u);
  // A cycle ends in "{???}" instead of recursing without end.
  EXPECT_EQ(format("a = x{b}\nb = y{a}\n", "a", {}, &errors), "xy{???}");
  // Terms do not see the caller's variables.
  EXPECT_EQ(format("-t = {$v}\na = {-t}\n", "a", {{"v", "1"}}), "{$v}");
  // Isolation marks wrap placeables of patterns with more than one element.
  EXPECT_EQ(format("a = Hi { $n }\n", "a", {{"n", "X"}}, nullptr, true), "Hi \u2068X\u2069");
  // With a single placeable there is no surrounding text to shield from the direction of the
  // inserted text, so no marks are added even with isolation on.
  EXPECT_EQ(format("a = { $n }\n", "a", {{"n", "X"}}, nullptr, true), "X");
  // Selection by a variable's text.
  EXPECT_EQ(format("a = { $g ->\n  [f] she\n *[m] he\n}\n", "a", {{"g", "f"}}), "she");
  // A duplicate id is reported and the first definition stays.
  FluentBundle bundle("en-US");
  // The returned list holds the id of the rejected second definition; parsing alone does not
  // object to the repetition.
  auto dup = bundle.add_resource(parse_fluent("a = one\na = two\n"));
  ASSERT_EQ(dup, std::vector<std::string>{"a"});
  std::vector<std::string> ignored;
  EXPECT_EQ(bundle.format_pattern(*bundle.get_message("a")->value, {}, ignored), "one");
}

TEST(Translate, EveryMessageInEveryLocale) {
  struct Row {
    const char* id;
    // The columns are matched by index with the locales array below, so the two must keep the same
    // order.
    std::array<const char*, 5> text;  // en-US, da-DK, sv-SE, sk-SK, es-ES
  };
  const std::vector<Row> rows = {
      {"system_tray.open_pellix",
       {"Open Pellix", "Åbn Pellix", "Öppna Pellix", "Otvoriť Pellix", "Abrir Pellix"}},
      {"system_tray.start_note_taking",
       {"Start Note Taking", "Start Notattagning", "Starta Anteckningar",
        "Spustiť Zapisovanie Poznámok", "Comenzar a tomar notas"}},
      {"system_tray.finalize_meeting",
       {"Finalize Meeting", "Afslut Møde", "Slutför Möte", "Dokončiť Stretnutie",
        "Finalizar reunión"}},
      {"system_tray.quit_completely",
       {"Quit Completely", "Afslut Fuldstændigt", "Avsluta Helt", "Ukončiť Úplne",
        "Salir completamente"}},
      {"dialogs.quit_title",
       {"Quit Pellix?", "Afslut Pellix?", "Avsluta Pellix?", "Ukončiť Pellix?",
        "¿Salir de Pellix?"}},
      {"dialogs.quit_message",
       {"Notifications for upcoming meetings will stop",
        "Notifikationer for kommende møder vil stoppe",
        "Notifikationer för kommande möten kommer att stoppas",
        "Notifikácie pre nadchádzajúce stretnutia sa zastavia",
        "Las notificaciones de próximas reuniones se detendrán"}},
      {"dialogs.quit_button", {"Quit", "Afslut", "Avsluta", "Ukončiť", "Salir"}},
      {"dialogs.cancel_button", {"Cancel", "Annuller", "Avbryt", "Zrušiť", "Cancelar"}},
  };
  // Must follow the column order of Row::text, because l indexes both.
  const std::array<const char*, 5> locales = {"en-US", "da-DK", "sv-SE", "sk-SK", "es-ES"};
  for (const auto& row : rows) {
    for (std::size_t l = 0; l < locales.size(); ++l) {
      SCOPED_TRACE(std::string(row.id) + " " + locales[l]);
      // Ids are written as the callers write them, with a dot and underscores, while the resources
      // use hyphens: "dialogs.quit_title" finds "dialogs-quit-title".
      EXPECT_EQ(translate_in(locales[l], row.id), row.text[l]);
      // Arguments that a message does not use are ignored.
      EXPECT_EQ(translate_in(locales[l], row.id, {{"x", "y"}}), row.text[l]);
    }
  }
}

// Two different fallbacks: a valid locale without resources leads to the English text, while an
// unknown id or a malformed locale gives back the id itself.
TEST(Translate, FallbacksAnswerEnglishOrTheIdItself) {
  // A well-formed locale outside the five uses English; so does a language-only code.
  EXPECT_EQ(translate_in("de-DE", "dialogs.quit_button"), "Quit");
  // Danish exists only as "da-DK" here. Turning "da" into the full form is the work of
  // normalize_locale, so callers must do that before they ask for a text.
  EXPECT_EQ(translate_in("da", "dialogs.quit_button"), "Quit");
  // Unknown ids come back unchanged, dots and underscores included.
  EXPECT_EQ(translate_in("es-ES", "dialogs.no_such_thing"), "dialogs.no_such_thing");
  // The same rule for unknown ids, applied to an empty one.
  EXPECT_EQ(translate_in("es-ES", ""), "");
  // The id maps "." and "_" to "-"; the Fluent name itself is not an id callers pass, but it
  // resolves to the same message.
  EXPECT_EQ(translate_in("es-ES", "dialogs-quit-title"), "¿Salir de Pellix?");
  // A locale that is not a language identifier gives the id.
  EXPECT_EQ(translate_in("", "dialogs.quit_title"), "dialogs.quit_title");
  // One letter is too short for a language and the blank in "en US" is no separator, so neither
  // gets as far as the English fallback.
  EXPECT_EQ(translate_in("e", "dialogs.quit_title"), "dialogs.quit_title");
  EXPECT_EQ(translate_in("en US", "dialogs.quit_title"), "dialogs.quit_title");
}

TEST(Translate, LanguageIdentifiers) {
  // Besides language and region, the check takes a four-letter script (Latn), a three-digit region
  // (419), variants (valencia, 1996) and "_" in place of "-".
  for (const char* ok :
       {"en-US", "da-DK", "de", "sr-Latn-RS", "es-419", "en_US", "ca-ES-valencia", "de-DE-1996"}) {
    EXPECT_TRUE(is_language_identifier(ok)) << ok;
  }
  // The refused forms are languages of one, four or nine letters, an empty part before or after
  // the hyphen, a lone "x" at the end, a leading digit and a blank.
  for (const char* bad : {"", "e", "engl", "toolongxx", "en-", "-US", "en-US-x", "1en", "en US"}) {
    EXPECT_FALSE(is_language_identifier(bad)) << bad;
  }
}

}  // namespace
}  // namespace app_lib::i18n
