// The Screenshot interface of the test portal (testing/fake_portal.h):
// org.freedesktop.portal.Screenshot with its "version" property and Screenshot(parent, options),
// which returns the request object of the caller's handle token and then emits Response on it
// with the scripted answer (a code and a URI). It records the options of each call.
//
// FakeScreenshotPortal is a portal that serves this interface alone; a test that needs more
// interfaces adds a FakeScreenshot to its own FakePortal. Header-only; needs GIO.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_portal.h"

namespace pellix_test {

class FakeScreenshot final : public FakePortalInterface {
 public:
  struct Answer {
    guint32 code = 0;  // 0 saved, 1 cancelled, 2 failed
    std::string uri;   // the "uri" result; none when empty
  };
  struct Call {
    std::string sender;
    std::string handle_token;
    bool interactive = false;
    bool modal = false;
  };

  explicit FakeScreenshot(Answer answer) : answer_(std::move(answer)) {}

  std::string name() const override { return "org.freedesktop.portal.Screenshot"; }
  std::string xml() const override {
    return R"xml(<interface name="org.freedesktop.portal.Screenshot">
      <method name="Screenshot">
        <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
        <arg type="o" direction="out"/>
      </method>
      <property name="version" type="u" access="read"/>
    </interface>)xml";
  }

  void call(FakePortal& portal, const std::string& method, GVariant* parameters,
            GDBusMethodInvocation* invocation) override {
    if (method != "Screenshot") {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.NotSupported", "not in this fake");
      return;
    }
    GVariant* options = g_variant_get_child_value(parameters, 1);
    Call call;
    call.sender = g_dbus_method_invocation_get_sender(invocation);
    call.handle_token = FakePortal::option_string(options, "handle_token");
    gboolean flag = FALSE;
    if (g_variant_lookup(options, "interactive", "b", &flag)) call.interactive = flag;
    if (g_variant_lookup(options, "modal", "b", &flag)) call.modal = flag;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!answer_.uri.empty()) {
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(answer_.uri.c_str()));
    }
    portal.answer_request(invocation, options, answer_.code, g_variant_builder_end(&results));
    g_variant_unref(options);
  }

  GVariant* property(const std::string& name) override {
    return name == "version" ? g_variant_new_uint32(2) : nullptr;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  const Answer answer_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// A portal with the Screenshot interface alone, started at construction.
class FakeScreenshotPortal {
 public:
  using Answer = FakeScreenshot::Answer;
  using Call = FakeScreenshot::Call;

  explicit FakeScreenshotPortal(Answer answer)
      : screenshot_(std::make_shared<FakeScreenshot>(std::move(answer))) {
    portal_.add(screenshot_);
    owner_ = portal_.start();
  }

  // Whether it owns the portal's name.
  bool owns_name() const { return owner_; }
  std::vector<Call> calls() const { return screenshot_->calls(); }

 private:
  std::shared_ptr<FakeScreenshot> screenshot_;
  FakePortal portal_;
  bool owner_ = false;
};

}  // namespace pellix_test
