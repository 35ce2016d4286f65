/*
 * Provides unique_ptr deleters that release GObject, GVariant, GError and GDBusNodeInfo references
 * when their owner goes out of scope, and skip null pointers. These owners adopt a reference the
 * caller already holds, while ref() first takes a new one, so the borrowed object stays valid for
 * the original holder.
 */
#pragma once
// Owners for the GLib references the tray keeps or receives.
#include <gio/gio.h>

#include <memory>

namespace kronvik::shell::gtk::tray_detail {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
  void operator()(GVariant* value) const {
    if (value) g_variant_unref(value);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GDBusNodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const {
    if (info) g_dbus_node_info_unref(info);
  }
};
using GDBusNodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GDBusNodeInfoUnref>;

// Takes a new reference.
template <class T>
GObjectPtr<T> ref(T* object) {
  // The owner takes a reference of its own, so it keeps the object alive after the caller drops
  // theirs.
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace kronvik::shell::gtk::tray_detail
