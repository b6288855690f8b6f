// The collection template of the model: a vector of item interfaces whose objects (of the
// item class, found by a run-time-typed cast) carry VtCZephrunManagerBase. Item by
// case-sensitive name or by position among the elements that pass their check; Count by
// the valid flag alone; _NewEnum over a copy; hooks for adding and removing.
#pragma once

#include <vector>

#include "ManagerBase.hpp"
#include "zpr/com/connection.hpp"
#include "zpr/com/variant.hpp"

namespace zpr::manager {

template <class Item, class ItemClass>
class VtCZPRComCollection {
 public:
  using Element = com::ComPtr<Item>;
  virtual ~VtCZPRComCollection() = default;

  HRESULT Item_(const com::VARIANT& index, Item** out) {
    if (!out) return com::E_POINTER;
    *out = nullptr;
    Element e = GetItem(index);
    if (!e) {
      com::Variant text;
      const bool shown = com::SUCCEEDED(com::VariantChangeType(&text, &index, 0, com::VT_BSTR));
      return com::reportError(com::E_INVALIDARG,
                              std::string_view("The collection has no element for the index " +
                                               (shown ? "'" + com::utf8FromBstr(text.bstrVal) + "'" : std::string("given")) +
                                               " (it has " + std::to_string(items_.size()) + ")."));
    }
    return e->QueryInterface(Item::iid, reinterpret_cast<void**>(out));
  }
  HRESULT Count_(std::int32_t* count) {
    if (!count) return com::E_POINTER;
    std::int32_t n = 0;
    for (auto& e : items_)
      if (auto* o = objectOf(e); o && o->validFlag()) ++n;
    *count = n;
    return com::S_OK;
  }
  HRESULT NewEnum_(com::IUnknown** out) {
    if (!out) return com::E_POINTER;
    std::vector<com::Variant> copy;
    // What Count and Item see: a removed item stays in the vector until the next pass.
    for (auto& e : items_) {
      if (auto* o = objectOf(e); !o || !o->validFlag()) continue;
      auto d = e.template query<com::IDispatch>();
      copy.push_back(d ? com::Variant::dispatch(d.get()) : com::Variant::unknown(e.get()));
    }
    auto en = com::makeObject<com::EnumVariant>(std::move(copy));
    return en->QueryInterface(com::IUnknown::iid, reinterpret_cast<void**>(out));
  }

  HRESULT Add(Item* item) {
    items_.emplace_back(item);
    OnItemAdded(item);
    return com::S_OK;
  }
  HRESULT RemoveAt(std::int32_t index) {
    if (index < 0 || std::size_t(index) >= items_.size()) return com::E_INVALIDARG;
    removeAt(items_.begin() + index);
    return com::S_OK;
  }
  HRESULT IndexOf(Item* item, std::int32_t* index) {
    if (!index) return com::E_POINTER;
    *index = -1;
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].get() == item) {
        *index = std::int32_t(i);
        break;
      }
    return com::S_OK;
  }

  // Removes, one after the other, the elements whose check fails.
  void RemoveInvalidObjects() {
    for (;;) {
      auto it = items_.begin();
      for (; it != items_.end(); ++it)
        if (auto* o = objectOf(*it); o && com::FAILED(o->IsValid(false))) break;
      if (it == items_.end()) return;
      if (!removeAt(it)) return;  // a hook kept it: stop rather than loop on it
    }
  }

  // The element for a key, or null.
  Element GetItem(const com::VARIANT& key) {
    if (key.vt == com::VT_BSTR) {
      const std::string name = com::utf8FromBstr(key.bstrVal);
      for (auto& e : items_)
        if (auto* o = objectOf(e); o && o->IsValid(false) == com::S_OK && o->GetName() == name) return e;
      return {};
    }
    com::Variant i4;
    if (com::FAILED(com::VariantChangeType(&i4, &key, 0, com::VT_I4))) return {};
    const std::int32_t wanted = i4.lVal;
    if (wanted < 0 || std::size_t(wanted) >= items_.size()) return {};
    std::int32_t position = 0;
    for (auto& e : items_) {
      auto* o = objectOf(e);
      if (!o || o->IsValid(false) != com::S_OK) continue;
      if (position++ == wanted) return e;
    }
    return {};
  }

  std::size_t size() const { return items_.size(); }

 protected:
  virtual void OnItemAdded(Item*) {}
  virtual void OnBeforeRemove(Item*) {}
  virtual HRESULT CanRemove(Item*) { return com::S_OK; }
  virtual HRESULT OnItemRemoved(Item*) { return com::S_OK; }
  static ItemClass* objectOf(const Element& e) { return dynamic_cast<ItemClass*>(e.get()); }
  std::vector<Element> items_;

 private:
  bool removeAt(typename std::vector<Element>::iterator it) {
    Element keep = *it;
    OnBeforeRemove(keep.get());
    if (com::FAILED(CanRemove(keep.get()))) return false;
    items_.erase(it);
    OnItemRemoved(keep.get());
    return true;
  }
};

}  // namespace zpr::manager
