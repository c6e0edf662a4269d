// An owned handle of a C library, released by that library's own function when it goes:
//
//   CHandle<EVP_PKEY, EVP_PKEY_free> key(d2i_PUBKEY(nullptr, &cursor, size));
//   CHandle<cmark_node, cmark_node_free> document(cmark_parse_document(text, size, 0));
//
// A null handle is never released, so a failed constructor call needs no check of its own.
// Where the library's release is a macro (OPENSSL_free), a one-line function stands in for it.
#pragma once

#include <memory>

namespace torvane {

template <auto Release>
struct CRelease {
  template <class T>
  void operator()(T* handle) const noexcept {
    Release(handle);
  }
};

template <class T, auto Release>
using CHandle = std::unique_ptr<T, CRelease<Release>>;

}  // namespace torvane
