// An owned GObject reference that is dropped with its holder, so that no path out of a function
// forgets the unref (or doubles it).
#pragma once

#include <glib-object.h>

#include <memory>

namespace torvane {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Takes over a reference the caller owns (a `_new` result, or `g_object_ref`'s).
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

template <class T>
GObjectRef<T> adopt_ref(T* object) {
  return GObjectRef<T>(object);
}

// A new reference of its own to an object someone else owns.
template <class T>
GObjectRef<T> add_ref(T* object) {
  return GObjectRef<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace torvane
