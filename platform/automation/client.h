// The runtime of the typed client wrappers that idlc generates (one
// <Interface>Ptr class per interface, in <library>_client.h): an owning
// interface pointer, owning BSTR and VARIANT values, and the exception a
// failed call throws.
//
// Compatibility: ownership follows the COM rules exactly. What a member hands
// out through an [out] parameter belongs to the caller; these types take it
// over the moment the call returns, before anything can throw, so a throwing
// wrapper never leaks. [in] values stay owned by the caller. No exception
// from here ever crosses an interface member: only client code sees them.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/bstr.h"
#include "platform/base/errors.h"
#include "platform/base/unknwn.h"
#include "platform/base/variant.h"

namespace tavrik {

// ---- errors
// A failed call: carries the member's HRESULT; what() is the one-line
// description of platform/base/errors.h ("0x80070057 E_INVALIDARG: ...").
class ComError : public std::exception {
 public:
  explicit ComError(HRESULT hr) : hr_(hr), text_(DescribeHResult(hr)) {}
  HRESULT Error() const noexcept { return hr_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  HRESULT hr_;
  std::string text_;
};

inline void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw ComError(hr);
}

// ---- interface pointers
// Holds one reference on an interface and releases it when destroyed.
template <class I>
class ComPtr {
 public:
  using Interface = I;

  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Adds a reference of its own; the caller keeps the one it had.
  explicit ComPtr(I* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // From a pointer to another interface of the same object: QueryInterface
  // for I. Null when the object does not answer I (use As() to learn why).
  template <class J>
    requires(!std::is_same_v<I, J>)
  ComPtr(const ComPtr<J>& other) noexcept {
    if (other) Query(other.Get(), &p_);
  }
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  template <class J>
    requires(!std::is_same_v<I, J>)
  ComPtr& operator=(const ComPtr<J>& other) noexcept {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  // ---- access
  I* Get() const noexcept { return p_; }
  I* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

  // ---- ownership
  // Takes over the caller's reference (no AddRef).
  void Attach(I* p) noexcept {
    Reset();
    p_ = p;
  }
  // Hands the held reference to the caller, who must Release it.
  [[nodiscard]] I* Detach() noexcept { return std::exchange(p_, nullptr); }
  void Reset() noexcept {
    if (I* p = std::exchange(p_, nullptr)) p->Release();
  }
  // For an [out] parameter: releases what is held and returns where the
  // callee stores the new reference, which this pointer then owns.
  I** ReleaseAndGetAddressOf() noexcept {
    Reset();
    return &p_;
  }
  // For an [in, out] parameter: the callee may release the held reference
  // and store another one.
  I** GetAddressOf() noexcept { return &p_; }
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  // QueryInterface for J into *out, which is cleared first; the HRESULT of
  // the query (E_POINTER when this pointer is null).
  template <class J>
  HRESULT As(ComPtr<J>* out) const noexcept {
    J* raw = nullptr;
    HRESULT hr = p_ ? Query(p_, &raw) : E_POINTER;
    out->Attach(raw);
    return hr;
  }

 private:
  template <class From, class To>
  static HRESULT Query(From* from, To** out) noexcept {
    void* raw = nullptr;
    HRESULT hr = from->QueryInterface(IidOf<To>(), &raw);
    // A failed query hands out nothing, whatever the callee left in raw.
    *out = SUCCEEDED(hr) ? static_cast<To*>(raw) : nullptr;
    return hr;
  }

  I* p_ = nullptr;
};

// The interface behind a wrapper, or ComError(E_POINTER) when it is null: a
// call through an empty wrapper is the caller's mistake, reported like one.
template <class I>
I* CheckedInterface(const ComPtr<I>& p) {
  if (!p) throw ComError(E_POINTER);
  return p.Get();
}

// ---- strings
// Owns one BSTR (or none: a null BSTR, which reads as the empty string).
class BStr {
 public:
  BStr() noexcept = default;
  // Copies the text, embedded zeros included. Throws ComError(E_OUTOFMEMORY).
  explicit BStr(std::u16string_view text) : b_(SysAllocStringView(text)) {
    if (!b_) throw ComError(E_OUTOFMEMORY);
  }
  static BStr FromUtf8(std::string_view utf8) {
    BStr s;
    s.b_ = SysAllocStringUtf8(utf8);
    if (!s.b_) throw ComError(E_OUTOFMEMORY);
    return s;
  }
  BStr(const BStr& other) : b_(other.b_ ? SysAllocStringLen(other.b_, SysStringLen(other.b_)) : nullptr) {
    if (other.b_ && !b_) throw ComError(E_OUTOFMEMORY);
  }
  BStr(BStr&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
  BStr& operator=(BStr other) noexcept {
    std::swap(b_, other.b_);
    return *this;
  }
  ~BStr() { SysFreeString(b_); }

  BSTR Get() const noexcept { return b_; }
  std::u16string_view View() const noexcept { return BstrView(b_); }
  std::u16string Str() const { return std::u16string(View()); }
  std::string Utf8() const { return BstrToUtf8(b_); }
  UINT Length() const noexcept { return SysStringLen(b_); }

  // Takes over s, which the caller no longer frees.
  void Attach(BSTR s) noexcept {
    SysFreeString(b_);
    b_ = s;
  }
  [[nodiscard]] BSTR Detach() noexcept { return std::exchange(b_, nullptr); }
  // For an [out] parameter: frees what is held; the callee's string is then
  // owned here.
  BSTR* ReleaseAndGetAddressOf() noexcept {
    Attach(nullptr);
    return &b_;
  }
  // For an [in, out] parameter: the callee may free the string and store another.
  BSTR* GetAddressOf() noexcept { return &b_; }

 private:
  BSTR b_ = nullptr;
};

// ---- variants
// Owns one VARIANT: clears it when destroyed, copies it deeply.
class Variant {
 public:
  Variant() noexcept { VariantInit(&v_); }
  Variant(LONG value) noexcept {  // NOLINT: implicit, so Item(0) reads naturally
    VariantInit(&v_);
    v_.vt = VT_I4;
    v_.lVal = value;
  }
  explicit Variant(std::u16string_view text) : Variant() {
    BStr s(text);
    v_.vt = VT_BSTR;
    v_.bstrVal = s.Detach();
  }
  // Adds a reference on the object; the caller keeps its own.
  explicit Variant(IDispatch* object) noexcept : Variant() {
    v_.vt = VT_DISPATCH;
    v_.pdispVal = object;
    if (object) object->AddRef();
  }
  explicit Variant(IUnknown* object) noexcept : Variant() {
    v_.vt = VT_UNKNOWN;
    v_.punkVal = object;
    if (object) object->AddRef();
  }
  // A deep copy (VariantCopy); throws ComError with its failure.
  Variant(const VARIANT& other) : Variant() { ThrowIfFailed(VariantCopy(&v_, &other)); }
  Variant(const Variant& other) : Variant(other.v_) {}
  Variant(Variant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }
  Variant& operator=(Variant other) noexcept {
    std::swap(v_, other.v_);
    return *this;
  }
  ~Variant() { VariantClear(&v_); }

  const VARIANT& Get() const noexcept { return v_; }
  operator const VARIANT&() const noexcept { return v_; }
  VARTYPE Type() const noexcept { return v_.vt; }

  // Takes over v (the caller's copy is left VT_EMPTY and owns nothing).
  void Attach(VARIANT& v) noexcept {
    VariantClear(&v_);
    v_ = v;
    VariantInit(&v);
  }
  [[nodiscard]] VARIANT Detach() noexcept {
    VARIANT v = v_;
    VariantInit(&v_);
    return v;
  }
  // For an [out] parameter: clears what is held; the callee's value is then
  // owned here.
  VARIANT* ReleaseAndGetAddressOf() noexcept {
    VariantClear(&v_);
    return &v_;
  }
  // For an [in, out] parameter: the callee may clear the value and store another.
  VARIANT* GetAddressOf() noexcept { return &v_; }

 private:
  VARIANT v_;
};

}  // namespace tavrik
