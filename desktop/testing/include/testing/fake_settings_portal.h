// The Settings interface of the test portal (testing/fake_portal.h), as a desktop serves its
// appearance: org.freedesktop.portal.Settings (version 2) with the one setting
// org.freedesktop.appearance "color-scheme" (0 no preference, 1 dark, 2 light). Read answers it
// wrapped in a second variant, as the portal's Read does; ReadOne and ReadAll plainly.
// set_color_scheme() changes it as the desktop's settings would and emits SettingChanged to
// every listener. Header-only; needs GIO.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <string>

#include "testing/fake_portal.h"

namespace pellix_test {

class FakeSettings final : public FakePortalInterface {
 public:
  explicit FakeSettings(guint32 color_scheme) : color_scheme_(color_scheme) {}

  std::string name() const override { return "org.freedesktop.portal.Settings"; }
  std::string xml() const override {
    return R"xml(<interface name="org.freedesktop.portal.Settings">
      <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="v" direction="out"/></method>
      <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="v" direction="out"/></method>
      <method name="ReadAll"><arg type="as" direction="in"/>
        <arg type="a{sa{sv}}" direction="out"/></method>
      <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
      <property name="version" type="u" access="read"/>
    </interface>)xml";
  }

  void call(FakePortal&, const std::string& method, GVariant* parameters,
            GDBusMethodInvocation* invocation) override {
    ++reads_;
    const guint32 scheme = color_scheme_;
    if (method == "ReadAll") {
      GVariantBuilder all;
      g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
      g_variant_builder_open(&all, G_VARIANT_TYPE("{sa{sv}}"));
      g_variant_builder_add(&all, "s", kNamespace);
      g_variant_builder_open(&all, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&all, "{sv}", kKey, g_variant_new_uint32(scheme));
      g_variant_builder_close(&all);
      g_variant_builder_close(&all);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a{sa{sv}})", g_variant_builder_end(&all)));
      return;
    }
    const char* space = nullptr;
    const char* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &space, &key);
    if (std::string(space) != kNamespace || std::string(key) != kKey) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      return;
    }
    GVariant* value = g_variant_new_uint32(scheme);
    if (method == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  GVariant* property(const std::string& name) override {
    return name == "version" ? g_variant_new_uint32(2) : nullptr;
  }

  // The desktop's setting changes, announced through `portal` (started, serving this).
  void set_color_scheme(guint32 scheme, FakePortal& portal) {
    color_scheme_ = scheme;
    portal.emit("", "org.freedesktop.portal.Settings", "SettingChanged",
                g_variant_new("(ssv)", kNamespace, kKey, g_variant_new_uint32(scheme)));
  }

  // How many reads the portal has answered.
  int reads() const { return reads_; }

 private:
  static constexpr const char* kNamespace = "org.freedesktop.appearance";
  static constexpr const char* kKey = "color-scheme";

  std::atomic<guint32> color_scheme_;
  std::atomic<int> reads_{0};
};

}  // namespace pellix_test
