/*
 * Keeps submitted messages as trees, with the lists and parameter texts that go with them. A
 * message takes its id from the shared state and forms its text from the catalogue each time it is
 * asked. Counting and linking run under the state's recursive mutex; when a count reaches zero or
 * a message leaves its parent, collect decides whether a whole tree goes. Lists hold counted
 * references, so a listed message keeps its tree alive. A list's own mutex is taken before the
 * state's, never after it.
 */
#include "messages.hpp"

#include <algorithm>

namespace zpr::msgsvc {

using com::ComPtr;
using com::E_INVALIDARG;
using com::E_POINTER;
using com::S_OK;

Message::Message(Content content) : content_(std::move(content)) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The id is 0 when none is free. Such an object still counts as live, so the destructor lowers
  // the count in any case but gives back only a real id.
  id_ = s.takeId();
  ++s.liveMessages;
}

Message::~Message() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (id_) s.releaseId(id_);
  --s.liveMessages;
}

ULONG Message::AddRef() {
  std::lock_guard lock(state().mutex);
  return ++count_;
}

ULONG Message::Release() {
  std::lock_guard lock(state().mutex);
  // Kept in a local because collect may delete this object; no member may be touched after that
  // call.
  const ULONG n = --count_;
  if (n == 0) collect(this);
  return n;
}

void Message::collect(Message* m) {
  while (m->parent_) m = m->parent_;
  std::vector<Message*> tree{m};
  // Walks the tree with the vector as its queue, by index because insert may move the elements.
  // One held message keeps all: with a root at 0 and children at 1 and 0, nothing is freed until
  // the first child is released.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (tree[i]->count_ != 0) return;
    tree.insert(tree.end(), tree[i]->children_.begin(), tree[i]->children_.end());
  }
  for (Message* dead : tree) delete dead;  // the lock is recursive: each gives back its id
}

com::ComPtr<Message> Message::empty(std::int32_t module, std::int32_t subModule, std::string moduleName) {
  return com::makeObject<Message>(Content{0, Info, 0, module, subModule, std::move(moduleName), {}});
}

// The result is not counted: it is valid while the caller's own reference lasts. Null comes back
// for null and for objects that are not a Message of this library.
Message* Message::from(IUnknown* p) {
  if (!p) return nullptr;
  ComPtr<IComMessage> m;
  if (p->QueryInterface(IComMessage::iid, m.putVoid()) != S_OK) return nullptr;
  return dynamic_cast<Message*>(m.get());
}

std::string Message::text() const { return formatMessageText(content_.module, content_.code, content_.parameters); }

HRESULT Message::GetText(BSTR, std::int32_t, BSTR* text) {
  // Only English texts exist; every language gets them.
  if (!text) return E_POINTER;
  *text = com::bstrFromUtf8(this->text());
  return S_OK;
}

// The walk starts at m itself, so a message counts as its own ancestor; adopt needs this to refuse
// a message as its own child.
bool Message::isAncestorOf(const Message* m) const {
  for (; m; m = m->parent_)
    if (m == this) return true;
  return false;
}

void Message::detachFromParent() {
  Message* parent = std::exchange(parent_, nullptr);
  if (!parent) return;
  // Both links must be cut before collect runs, or its walk from the parent would still reach this
  // message.
  std::erase(parent->children_, this);
  collect(parent);  // what is left of the old tree may have no holder now
}

HRESULT Message::adopt(Message* child, Message* after) {
  if (!child) return E_INVALIDARG;
  // No cycles: a message cannot go below itself or one of its descendants.
  if (child->isAncestorOf(this)) return E_INVALIDARG;
  // A child that is already here is only moved. Otherwise leaving the old tree may free that tree,
  // so the adopting message must be held from outside, as it may belong to it.
  if (child->parent_ == this) std::erase(children_, child);
  else child->detachFromParent();
  // With children A and B, adopting C after A gives A, C, B. A null or unknown neighbour is not
  // found, and the child goes to the end.
  auto pos = std::find(children_.begin(), children_.end(), after);
  children_.insert(pos == children_.end() ? pos : pos + 1, child);
  child->parent_ = this;
  return S_OK;
}

HRESULT Message::AddChild(IComMessage* child) {
  Message* c = from(child);
  if (!c) return E_INVALIDARG;
  std::lock_guard lock(state().mutex);
  return adopt(c);
}

HRESULT Message::get_Parent(IComMessage** parent) {
  if (!parent) return E_POINTER;
  std::lock_guard lock(state().mutex);
  *parent = parent_;
  // Counts for the caller under the same lock that read the pointer, so the parent cannot be freed
  // in between. A root gives null and still S_OK.
  if (parent_) ++parent_->count_;
  return S_OK;
}

HRESULT Message::get_Info(IComMessageInfo** info) {
  if (!info) return E_POINTER;
  return QueryInterface(IComMessageInfo::iid, reinterpret_cast<void**>(info));
}

HRESULT Message::get_Definition(IComMessageDefinition** definition) {
  if (!definition) return E_POINTER;
  return QueryInterface(IComMessageDefinition::iid, reinterpret_cast<void**>(definition));
}

HRESULT Message::get_Children(IComMessageList** children) {
  if (!children) return E_POINTER;
  // Copied first, so that the list's lock is never taken under the tree's (a list's Item
  // takes them the other way round).
  std::vector<ComPtr<Message>> copy;
  {
    std::lock_guard lock(state().mutex);
    for (Message* c : children_) copy.emplace_back(c);
  }
  auto list = com::makeObject<MessageList>();
  for (auto& c : copy) list->Add(static_cast<IComMessage*>(c.get()));
  *children = list.detach();
  return S_OK;
}

HRESULT Message::get_ChildCount(std::int32_t* count) {
  if (!count) return E_POINTER;
  std::lock_guard lock(state().mutex);
  *count = std::int32_t(children_.size());
  return S_OK;
}

HRESULT Message::get_MessageId(std::int32_t* id) {
  if (!id) return E_POINTER;
  *id = id_;
  return S_OK;
}

HRESULT Message::get_Code(std::int64_t* code) {
  if (!code) return E_POINTER;
  *code = content_.code;
  return S_OK;
}
HRESULT Message::get_DialogFormat(std::int32_t* format) {
  if (!format) return E_POINTER;
  *format = content_.dialogFormat;
  return S_OK;
}
HRESULT Message::get_Flag(bool* flag) {
  if (!flag) return E_POINTER;
  *flag = content_.severity >= Error;  // set for the error severities
  return S_OK;
}
HRESULT Message::get_Severity(std::int32_t* severity) {
  if (!severity) return E_POINTER;
  *severity = content_.severity;
  return S_OK;
}
// The category is the low four bits of the submodule: 0x23 gives 3.
HRESULT Message::get_Category(std::int32_t* category) {
  if (!category) return E_POINTER;
  *category = content_.subModule & 0xF;
  return S_OK;
}

HRESULT MessageList::get_Count(std::int32_t* count) {
  if (!count) return E_POINTER;
  std::lock_guard lock(mutex_);
  *count = std::int32_t(items_.size());
  return S_OK;
}

HRESULT MessageList::Item(std::int32_t index, IComMessage** message) {
  if (!message) return E_POINTER;
  *message = nullptr;
  std::lock_guard lock(mutex_);
  if (index < 0 || std::size_t(index) >= items_.size()) return E_INVALIDARG;
  ComPtr<Message> m = items_[std::size_t(index)];
  *message = static_cast<IComMessage*>(m.detach());
  return S_OK;
}

HRESULT MessageList::Add(IComMessage* message) {
  Message* m = Message::from(message);
  if (!m) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  items_.emplace_back(m);
  return S_OK;
}

std::vector<ComPtr<Message>> MessageList::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Stores the parameter as text. An empty or null VARIANT is stored as an empty text, so later
// parameters keep their numbers; a failed conversion stores nothing.
HRESULT ParameterList::Append(const VARIANT& parameter) {
  com::Variant text;
  std::string t;
  if (parameter.vt != com::VT_EMPTY && parameter.vt != com::VT_NULL) {
    const HRESULT hr = com::VariantChangeType(&text, &parameter, 0, com::VT_BSTR);
    if (hr < 0) return hr;
    t = com::utf8FromBstr(text.bstrVal);
  }
  std::lock_guard lock(mutex_);
  texts_.push_back(std::move(t));
  return S_OK;
}

// The name goes into the call record only; the list itself stays positional.
HRESULT ParameterList::AppendNamed(const VARIANT& parameter, BSTR name) {
  com::Variant text;
  std::string value;
  if (parameter.vt != com::VT_EMPTY && parameter.vt != com::VT_NULL &&
      com::VariantChangeType(&text, &parameter, 0, com::VT_BSTR) >= 0)
    value = com::utf8FromBstr(text.bstrVal);
  state().record("AppendNamed", {com::utf8FromBstr(name), value});
  return Append(parameter);
}

std::vector<std::string> ParameterList::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

}  // namespace zpr::msgsvc
