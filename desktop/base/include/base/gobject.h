// Ownership of GLib and GObject values in one place: a reference held by a GObjectPtr is
// dropped with g_object_unref, a string by a GCharPtr with g_free, an error by a GErrorPtr
// with g_error_free, a variant by a GVariantPtr with g_variant_unref. Each is a move-only
// std::unique_ptr; `out()` hands the address to a GLib call that fills it ("GError**").
//
// Header-only: only code that already uses GLib includes it.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace base {

namespace gdetail {
struct ObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
struct Free {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
struct ErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct VariantUnref {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
}  // namespace gdetail

// A pointer to a GLib-owned slot: g_foo(..., &out) fills it, and the owner takes it when
// the OutPtr goes away at the end of the full expression.
template <class Owner>
class OutPtr {
 public:
  using pointer = typename Owner::pointer;
  explicit OutPtr(Owner& owner) : owner_(owner), raw_(nullptr) {}
  ~OutPtr() { owner_.reset(raw_); }
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;
  operator pointer*() noexcept { return &raw_; }

 private:
  Owner& owner_;
  pointer raw_;
};

template <class T, class Deleter>
class GOwned : public std::unique_ptr<T, Deleter> {
 public:
  using std::unique_ptr<T, Deleter>::unique_ptr;
  // Drops what it holds and hands out its slot to a GLib call that fills it.
  OutPtr<GOwned> out() noexcept {
    this->reset();
    return OutPtr<GOwned>(*this);
  }
};

// A full reference to a GObject (g_object_unref when dropped); it takes over the reference
// it is constructed with ("transfer full").
template <class T>
using GObjectPtr = GOwned<T, gdetail::ObjectUnref>;

using GCharPtr = GOwned<gchar, gdetail::Free>;
using GErrorPtr = GOwned<GError, gdetail::ErrorFree>;
using GVariantPtr = GOwned<GVariant, gdetail::VariantUnref>;

// The message of an error, or `fallback` when there is none.
inline std::string message_of(const GErrorPtr& error, std::string fallback = "unknown error") {
  return error && error->message ? std::string(error->message) : std::move(fallback);
}

// Asks `loop`, running on `context` in another thread, to return; the caller then joins that
// thread.
inline void quit_loop_on(GMainContext* context, GMainLoop* loop) {
  g_main_context_invoke(
      context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
}

}  // namespace base
