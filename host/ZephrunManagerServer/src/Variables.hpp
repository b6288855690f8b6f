// The board's variable collection and its variables: the dynamic variables that sequences
// register with the engine, appended at each refresh and announced with an event; each reads
// and writes its value on the board through the hardware access.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "BoardObject.hpp"
#include "Collection.hpp"
#include "zpr/com/dispatch.hpp"

namespace zpr::manager {

constexpr com::CLSID CLSID_Variables = com::guid("{6BEA8D8F-904B-4DFB-909D-DCD311691EC0}");
constexpr com::CLSID CLSID_Variable = com::guid("{1F5779F2-5395-43B9-96CB-258695AB1950}");
constexpr com::IID IID_IRTVariablesEvents = com::guid("{936BC15C-8074-43FD-8579-EFF95D6B8AFC}");
constexpr com::IID IID_IRTVariables = com::guid("{5E0C2B71-8E43-4F1A-9D6C-2A7B3F41C9E2}");
constexpr com::IID IID_IRTVariable = com::guid("{A3D15F08-6C2E-4B97-8E51-0F9C7D2B4A63}");

struct IRTVariable : com::IDispatch {
  using Base = com::IDispatch;
  static constexpr com::IID iid = IID_IRTVariable;
  static const com::InterfaceInfo& info();
  virtual HRESULT get_Name(com::BSTR* name) = 0;
  virtual HRESULT get_DataType(std::int32_t* type) = 0;
  virtual HRESULT get_Address(std::int32_t* address) = 0;
  virtual HRESULT get_Flags(std::int32_t* flags) = 0;
  virtual HRESULT get_Description(com::BSTR* text) = 0;
  virtual HRESULT get_PathName(com::BSTR* text) = 0;
  virtual HRESULT get_SequenceName(com::BSTR* text) = 0;
  virtual HRESULT get_Value(double* value) = 0;
  virtual HRESULT put_Value(double value) = 0;
};

struct IRTVariables : com::IDispatch {
  using Base = com::IDispatch;
  static constexpr com::IID iid = IID_IRTVariables;
  static const com::InterfaceInfo& info();
  virtual HRESULT Item(const com::VARIANT& index, IRTVariable** variable) = 0;
  virtual HRESULT get_Count(std::int32_t* count) = 0;
  virtual HRESULT get__NewEnum(com::IUnknown** enumerator) = 0;
};

// The event interface the collection's clients implement.
struct IRTVariablesEvents : com::IDispatch {
  using Base = com::IDispatch;
  static constexpr com::IID iid = IID_IRTVariablesEvents;
  static const com::InterfaceInfo& info();
  virtual HRESULT OnVariableEvent(com::IDispatch* variable) = 0;
};

// How a value of an engine data type code sits in board memory; false for the codes the
// host cannot move as a number (pointer types, types without a size, unknown codes).
struct ValueLayout {
  enum Kind { Float, Signed, Unsigned } kind;
  unsigned bytes;  // 1, 2, 4 or 8
};
bool valueLayoutOf(std::uint32_t dataType, ValueLayout& layout);
// A value of that layout into its bits (in the low bytes) and back; false when it does not
// fit (out of range, not a whole number for an integer, not finite for a Float32).
bool bitsFromValue(const ValueLayout& layout, double value, std::uint64_t& bits);
double valueFromBits(const ValueLayout& layout, std::uint64_t bits);

class VtCVariable final : public com::Dispatch<VtCVariable, IRTVariable, com::ISupportErrorInfo>,
                          public VtCBoardObject {
 public:
  HRESULT get_Name(com::BSTR* name) override;
  HRESULT get_DataType(std::int32_t* type) override;
  HRESULT get_Address(std::int32_t* address) override;
  HRESULT get_Flags(std::int32_t* flags) override;
  HRESULT get_Description(com::BSTR* text) override;
  HRESULT get_PathName(com::BSTR* text) override;
  HRESULT get_SequenceName(com::BSTR* text) override;
  HRESULT get_Value(double* value) override;
  HRESULT put_Value(double value) override;
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override;

  // The collection finds variables by their own name.
  std::string GetName() override;
  void SetRecord(const vtzpr_dynamic_variableobject_export& record, vtzpr_handle* handle);
  const vtzpr_dynamic_variableobject_export& record() const { return record_; }

 private:
  HRESULT text(const char* field, std::size_t size, com::BSTR* out);
  vtzpr_dynamic_variableobject_export record_{};
  vtzpr_handle* handle_ = nullptr;  // the collection's Global Control pipe, not owned
};

class VtCVariables final
    : public com::Dispatch<VtCVariables, IRTVariables, com::IConnectionPointContainer, com::ISupportErrorInfo>,
      public VtCBoardObject,
      public VtCZPRComCollection<IRTVariable, VtCVariable> {
 public:
  VtCVariables();
  ~VtCVariables() override;

  HRESULT Item(const com::VARIANT& index, IRTVariable** variable) override { return Item_(index, variable); }
  HRESULT get_Count(std::int32_t* count) override { return Count_(count); }
  HRESULT get__NewEnum(com::IUnknown** enumerator) override { return NewEnum_(enumerator); }
  HRESULT EnumConnectionPoints(void** out) override;
  HRESULT FindConnectionPoint(com::REFIID riid, com::IConnectionPoint** out) override;
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override;

  // Opens the collection's Global Control pipe, then reads what the engine has registered.
  HRESULT FinalConstruct();
  // Appends the variables registered since the last refresh, one event each.
  HRESULT RefreshVariables();
  HRESULT AddVariable(vtzpr_handle* handle, const vtzpr_dynamic_variableobject_export& record, IRTVariable** variable);
  com::ConnectionPoint& events() { return events_; }
  // The board is going: this collection and its variables fail every later use.
  void DetachAll();

 private:
  bool holds(const vtzpr_dynamic_variableobject_export& record) const;

  com::ConnectionPoint events_;
  int readCount_ = 0;          // indices below it were asked for
  std::set<int> failedReads_;  // ... except these, asked again at the next refresh
};


}  // namespace zpr::manager
