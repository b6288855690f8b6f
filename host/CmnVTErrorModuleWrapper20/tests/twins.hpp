// What a client can see of one call on the error module's COM classes, for comparing a call
// by name on one object with the direct call on a twin: results, stacks by their contents,
// the service's record and dialogs, the thread's error information.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CmnVTErrorModuleWrapper20/MessageModuleCom.hpp"
#include "zpr/com/errorinfo.hpp"
#include "zpr/msgsvc/msgsvc.hpp"

namespace twins {

namespace com = zpr::com;
namespace ms = zpr::msgsvc;
using zpr::errmod::IVTMessageModule2;

// The submits the service took, with their arguments and parameters.
inline std::vector<std::string> submits() {
  std::vector<std::string> out;
  for (const auto& c : ms::serviceCalls()) {
    if (c.method.rfind("Submit", 0) != 0) continue;
    std::string s = c.method;
    for (const auto& a : c.arguments) s += " " + a;
    for (const auto& p : c.parameters) s += " [" + p + "]";
    out.push_back(s);
  }
  return out;
}

using L = std::int32_t;

// The stacks a twin holds before the call: an error stack of two messages and a warning.
// Two twins' ids differ, so results are told by which stack they name.
struct Stacks {
  L e = 0, w = 0;
};

// Placeholders in a row's arguments for the stacks of the twin it runs on.
constexpr L kStackE = -101, kStackW = -102;
inline std::vector<com::Variant> withStacks(std::vector<com::Variant> arguments, const Stacks& s) {
  for (auto& a : arguments)
    if (a.vt == com::VT_I4 && (a.lVal == kStackE || a.lVal == kStackW)) a.lVal = a.lVal == kStackE ? s.e : s.w;
  return arguments;
}

// A stack id by the stack its low bits name and its error bit; anything else in hex.
inline std::string describeId(L id, const Stacks& s) {
  const std::uint32_t u = std::uint32_t(id);
  if ((u & 0x40000u) == 0) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", u);
    return text;
  }
  auto is = [u](L stack) { return stack != 0 && (u & 0xFFFFu) == (std::uint32_t(stack) & 0xFFFFu); };
  return std::string(is(s.e) ? "e" : is(s.w) ? "w" : "new") + ((u & 0x80000000u) ? "+error" : "");
}

inline std::string textOf(com::IUnknown* object) {
  com::ComPtr<ms::IComMessage> message = com::ComPtr<com::IUnknown>(object).query<ms::IComMessage>();
  com::Bstr text;
  if (!message || message->GetText(nullptr, 0, text.put()) != com::S_OK) return "?";
  return com::utf8FromUtf16(std::u16string(com::view(text.get())));
}

// The texts on a stack in order, read through any module: the map of stacks is the process's.
inline std::string stackTexts(IVTMessageModule2& viewer, L id) {
  com::ComPtr<com::IUnknown> object;
  if (id == 0 || viewer.GetMessageObject(id, object.put()) != com::S_OK) return "gone";
  com::ComPtr<ms::IComMessage> message = object.query<ms::IComMessage>(), parent;
  if (!message || message->get_Parent(parent.put()) != com::S_OK) return "?";
  if (!parent) return textOf(message.get());
  com::ComPtr<ms::IComMessageList> children;
  std::int32_t count = 0;
  if (parent->get_Children(children.put()) != com::S_OK || children->get_Count(&count) != com::S_OK) return "?";
  std::string out;
  for (std::int32_t k = 0; k < count; ++k) {
    com::ComPtr<ms::IComMessage> child;
    children->Item(k, child.put());
    out += (k ? " | " : "") + textOf(child.get());
  }
  return out;
}

// What a call left for a client to see: the service's record (a submit's relative message by
// the stack it heads) and dialogs, the thread's error information and the named stacks.
inline std::string effects(IVTMessageModule2& viewer, const std::vector<std::pair<std::string, L>>& stacks) {
  std::string out;
  for (auto c : ms::serviceCalls()) {
    if (c.method.rfind("Submit", 0) == 0 && c.arguments.size() > 3)
      for (const auto& [name, id] : stacks)
        if (id != 0 && c.arguments[3] == std::to_string(id & 0xFFFF)) c.arguments[3] = name;
    out += "\n  call " + c.method;
    for (const auto& a : c.arguments) out += " " + a;
    for (const auto& p : c.parameters) out += " [" + p + "]";
  }
  for (const auto& d : ms::shownDialogs()) {
    out += "\n  dialog answered " + std::to_string(d.result) + ":";
    for (const auto& text : d.texts) out += " {" + text + "}";
  }
  ms::clearShownDialogs();
  const com::ErrorDetails error = com::takeErrorDetails(com::S_OK);
  out += "\n  error info " + com::utf8FromUtf16(error.source + u": " + error.description);
  for (const auto& [name, id] : stacks) out += "\n  stack " + name + ": " + stackTexts(viewer, id);
  return out;
}

// A direct call on an apartment-class twin: the twin, its stacks, room for what it hands out.
struct Direct {
  IVTMessageModule2& o;
  const Stacks& s;
  L value = 0;
  com::IUnknown* object = nullptr;
};
enum class Out { None, Value, Object };

// One member called by name on one twin and directly on the other.
struct MemberRow {
  const char16_t* name;
  bool initialized;  // Initialize and the stacks first
  std::vector<com::Variant> arguments;
  Out out;
  std::function<com::HRESULT(Direct&)> direct;
};

// What the direct call handed out, as Invoke hands it back: only after a success.
inline com::Variant handedOut(com::HRESULT hr, Out out, Direct& d) {
  com::Variant v;
  if (com::SUCCEEDED(hr) && out == Out::Value) v = com::Variant::i4(d.value);
  if (com::SUCCEEDED(hr) && out == Out::Object) {
    v.vt = com::VT_UNKNOWN;
    v.punkVal = d.object;  // the reference moves in
  } else if (d.object) {
    d.object->Release();
  }
  return v;
}

// A twin of the apartment class as module 7.4 "Twin", holding the two stacks.
inline Stacks prepareTwin(IVTMessageModule2& m) {
  const com::Bstr twin(u"Twin"), x(u"x"), y(u"y");
  Stacks s;
  L more = 0;
  m.Initialize(nullptr, twin.get(), 7, 4);
  m.CreateError(81, 0, x.get(), nullptr, &s.e);
  m.CreateError(82, s.e, nullptr, nullptr, &more);
  m.CreateWarning(83, 0, nullptr, y.get(), &s.w);
  return s;
}

// Forgets what came before the call: the record, the dialogs, the thread's error information.
inline void startCall() {
  ms::recordServiceCalls(true);
  ms::clearShownDialogs();
  com::takeErrorDetails(com::S_OK);
}

// A member's result and out-parameter as the caller sees them, told on the caller's thread (a
// message by its text); a new stack is kept to be shown and forgotten.
struct Call {
  std::string text;
  L newStack = 0;
};
inline Call called(com::HRESULT hr, const com::VARIANT& value, const Stacks& s) {
  Call c{"result " + describeId(hr, s) + ", value "};
  if (value.vt == com::VT_I4) {
    c.text += describeId(value.lVal, s);
    if (describeId(value.lVal, s).rfind("new", 0) == 0) c.newStack = value.lVal;
  } else if (value.vt == com::VT_UNKNOWN) {
    c.text += value.punkVal ? "message " + textOf(value.punkVal) : "null object";
  } else {
    c.text += "vt " + std::to_string(value.vt);
  }
  return c;
}

// A call on an apartment-class twin as a client sees it: the call, its effects, and what a
// later CreateError of the twin submits (which module, whether any). Forgets the stacks.
inline std::string outcome(IVTMessageModule2& m, IVTMessageModule2& viewer, const Stacks& s, const Call& call) {
  std::vector<std::pair<std::string, L>> stacks{{"e", s.e}, {"w", s.w}};
  if (call.newStack) stacks.push_back({"new", call.newStack});
  std::string out = call.text + effects(viewer, stacks);
  ms::recordServiceCalls(true);
  const com::Bstr x(u"x");
  L later = 0;
  const com::HRESULT laterResult = m.CreateError(99, 0, x.get(), nullptr, &later);
  out += "\nthen CreateError " + describeId(laterResult, s) + ", value " + describeId(later, s);
  for (const auto& c : submits()) out += "\n  call " + c;
  for (const auto& [name, id] : stacks) viewer.FreeStack(id);
  viewer.FreeStack(later);
  return out;
}

}  // namespace twins
