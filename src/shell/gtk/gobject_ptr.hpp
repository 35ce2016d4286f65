#pragma once
// One owner for every GObject reference the shell holds.
#include <glib-object.h>

#include <memory>

namespace kronvik::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace kronvik::shell::gtk
