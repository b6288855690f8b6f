// Error information richer than IErrorInfo that other components' error objects may offer:
// a module name and a collection of items, each a message of its own. Slots without a name
// here are the interface's, unused by this library.
#pragma once

#include "zpr/com/dispatch.hpp"
#include "zpr/com/errorinfo.hpp"

namespace zpr::errmod {

using zpr::com::BSTR;
using zpr::com::HRESULT;

// An item also offers IErrorInfo; its description is the item's text.
struct IExtErrorItem : zpr::com::IDispatch {
  using Base = zpr::com::IDispatch;
  static constexpr zpr::com::IID iid = zpr::com::guid("{3A2A4EB6-CC19-41DB-B3FC-6B4DE4008E3F}");
  virtual HRESULT get_Code(std::int32_t* code) = 0;  // 7
  virtual HRESULT reserved8() = 0;
  virtual HRESULT reserved9() = 0;
  virtual HRESULT get_Class(std::int32_t* itemClass) = 0;  // 10
  virtual HRESULT reserved11() = 0;
  virtual HRESULT get_Dialog(std::int32_t* dialog) = 0;  // 12
  virtual HRESULT reserved13() = 0;
  virtual HRESULT get_ModuleName(BSTR* name) = 0;  // 14
};

struct IExtErrorItems : zpr::com::IDispatch {
  using Base = zpr::com::IDispatch;
  static constexpr zpr::com::IID iid = zpr::com::guid("{3A2A4EB7-CC19-41DB-B3FC-6B4DE4008E3F}");
  virtual HRESULT get_Item(std::int32_t index, IExtErrorItem** item) = 0;  // 7
  virtual HRESULT get_Count(std::int32_t* count) = 0;                     // 8
};

struct IExtErrorInfo : zpr::com::IDispatch {
  using Base = zpr::com::IDispatch;
  static constexpr zpr::com::IID iid = zpr::com::guid("{3A2A4EB5-CC19-41DB-B3FC-6B4DE4008E3F}");
  virtual HRESULT reserved7() = 0;
  virtual HRESULT reserved8() = 0;
  virtual HRESULT get_Items(IExtErrorItems** items) = 0;  // 9
  virtual HRESULT reserved10() = 0;
  virtual HRESULT reserved11() = 0;
  virtual HRESULT reserved12() = 0;
  virtual HRESULT reserved13() = 0;
  virtual HRESULT get_ModuleName(BSTR* name) = 0;  // 14
};

}  // namespace zpr::errmod
