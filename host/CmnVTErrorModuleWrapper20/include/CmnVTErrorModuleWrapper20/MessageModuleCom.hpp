// The error module as COM classes for clients written against IDispatch: one whose methods
// return the stack id as their HRESULT, one that hands it out through an out parameter.
#pragma once

#include "zpr/com/dispatch.hpp"

namespace zpr::errmod {

using com::BSTR;
using com::HRESULT;
using com::IUnknown;

// Declares how clients reach the error module through COM: the ids and names of its two classes,
// and the interfaces their objects are called by. A caller names the module in Initialize, then
// feeds codes and parameters to the Create methods and passes the stack id it got back into the
// next call to collect messages on one stack. The two interface families differ in where that id
// travels: in the HRESULT itself, or in a separate out parameter. Calls go through virtual table
// slots, so the order of the methods is part of the contract with clients already built.
constexpr com::CLSID CLSID_MessageModuleCOMObject = com::guid("{63E116BF-8BA5-4F0C-9A0E-EEA188A825DE}");
constexpr com::CLSID CLSID_MessageModuleImpl = com::guid("{ED890063-325D-4CFF-91E0-B0F73C8186E9}");
// Registration writes this id twice over: as the key of the type library and as the TypeLib value
// of both classes, so the two stay linked only while they use this one constant.
constexpr com::GUID LIBID_VTERRORMODULEWRAPPERLib3 = com::guid("{A82DB9D1-B345-48A6-AFF6-6655D118DBA5}");
inline constexpr const char* kComObjectProgId = "errormoduledll.MessageModuleWrapperCOMObject3.1";
// Names the class without the trailing .1; registration gives this key a CurVer value that leads
// to the versioned name, so a new version must change both places together.
inline constexpr const char* kComObjectVersionIndependentProgId = "errormoduledll.MessageModuleWrapperCOMObject3";
inline constexpr const char* kImplProgId = "ErrorModuleDll.MessageModuleWrapperImpl3.1";
inline constexpr const char* kImplVersionIndependentProgId = "ErrorModuleDll.MessageModuleWrapperImpl3";

// The callers' string collection: each item becomes one parameter.
struct IStringCollection : com::IDispatch {
  using Base = com::IDispatch;
  // Callers implement this interface and the library only calls it, which is why it has no info()
  // table here, unlike the interfaces the library offers itself.
  static constexpr com::IID iid = com::guid("{ECC056EC-EB72-35A0-A088-0E2A42557C10}");
  virtual HRESULT get_Item(std::int32_t index, BSTR* item) = 0;  // 7
  virtual HRESULT get_Count(std::int32_t* count) = 0;            // 8
};

// IDispatch fills slots 0 to 6, so Initialize is slot 7 and MergeStacks slot 11. Inserting or
// moving a method would send existing clients to the wrong one.
struct IMessageModuleCOMObject : com::IDispatch {
  using Base = com::IDispatch;
  static constexpr com::IID iid = com::guid("{01AA952A-F1BD-4147-B4A8-B878E784253C}");
  static const com::InterfaceInfo& info();
  virtual HRESULT Initialize(IUnknown* frame, BSTR moduleName, std::int32_t module, std::uint32_t subModule) = 0;
  // The HRESULT carries the stack id, so a positive id passes a SUCCEEDED test while a failure
  // such as E_FAIL is negative. Callers must keep the number, not just test it.
  virtual HRESULT CreateError(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) = 0;
  virtual HRESULT CreateWarning(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) = 0;
  virtual HRESULT CreateMessage(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) = 0;
  // The ids are typed HRESULT because they are the values the Create methods returned.
  virtual HRESULT MergeStacks(HRESULT resultStack, HRESULT secondStack) = 0;
};

// Extends the first interface at its end: CreateLogEntry follows MergeStacks as slot 12, and the
// slots inherited from the first interface stay valid.
struct IMessageModuleCOMObject2 : IMessageModuleCOMObject {
  using Base = IMessageModuleCOMObject;
  static constexpr com::IID iid = com::guid("{E4D80DCD-E1A2-4A2F-B989-59EB28C4F6C1}");
  static const com::InterfaceInfo& info();
  // Without a stackId parameter a log entry cannot be asked to join an existing stack.
  virtual HRESULT CreateLogEntry(std::int32_t code, BSTR p1, BSTR p2) = 0;
  virtual HRESULT CreateCommonError(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) = 0;
  virtual HRESULT CreateCommonWarning(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) = 0;
  virtual HRESULT CreateCommonMessage(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) = 0;
  virtual HRESULT CreateCommonLogEntry(std::int32_t code, BSTR p1, BSTR p2) = 0;
  virtual HRESULT CreateFormattedMessage(std::int32_t errorClass, std::int32_t dialog, std::int32_t dll,
                                         std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) = 0;
  // The head packs class, dialog and module numbers into one value. For example 0x03180005 splits
  // into class 3, dialog 1, module flag 1, sub module 0 and main module 5.
  virtual HRESULT CreateMessageFromStruct(std::int32_t head, std::int32_t code, std::int32_t stackId, BSTR p1,
                                          BSTR p2) = 0;
  virtual HRESULT SetMode(std::int32_t mode) = 0;
};

// Not interchangeable with IMessageModuleCOMObject despite the shared method names: slot 7 is
// SetMode here and Initialize there, and the results move to ret, leaving the HRESULT free for the
// call's own outcome.
struct IVTMessageModule : com::IDispatch {
  using Base = com::IDispatch;
  static constexpr com::IID iid = com::guid("{EB06DE9C-54C4-44E1-9AD6-F786E6C11E7D}");
  static const com::InterfaceInfo& info();
  using L = std::int32_t;
  virtual HRESULT SetMode(L mode) = 0;
  virtual HRESULT CreateError(L code, L stackId, BSTR p1, BSTR p2, L* ret) = 0;
  virtual HRESULT CreateWarning(L code, L stackId, BSTR p1, BSTR p2, L* ret) = 0;
  virtual HRESULT CreateMessage(L code, L stackId, BSTR p1, BSTR p2, L* ret) = 0;
  virtual HRESULT CreateLogEntry(L code, BSTR p1, BSTR p2, L* ret) = 0;
  virtual HRESULT CreateCommonError(L code, L stackId, BSTR p1, BSTR p2, L* ret) = 0;
  virtual HRESULT CreateCommonWarning(L code, L stackId, BSTR p1, BSTR p2, L* ret) = 0;
  virtual HRESULT CreateCommonMessage(L code, L stackId, BSTR p1, BSTR p2, L* ret) = 0;
  virtual HRESULT CreateCommonLogEntry(L code, BSTR p1, BSTR p2, L* ret) = 0;
  virtual HRESULT CreateFormattedMessage(L errorClass, L dialog, L dll, L code, L stackId, BSTR p1, BSTR p2,
                                         L* ret) = 0;
  // Takes a collection, where the method of the same name in IMessageModuleCOMObject2 takes two
  // strings.
  virtual HRESULT CreateMessageFromStruct(L head, L code, L stackId, IUnknown* strings, L* ret) = 0;
  virtual HRESULT Display(L stackId, L deleteFlag, L* userResponse) = 0;
  // The collection arrives as a plain IUnknown, so its items can be reached only after a
  // QueryInterface for a collection interface.
  virtual HRESULT CreateErrorExt(L code, L stackId, IUnknown* strings, L* ret) = 0;
  virtual HRESULT CreateWarningExt(L code, L stackId, IUnknown* strings, L* ret) = 0;
  virtual HRESULT CreateMessageExt(L code, L stackId, IUnknown* strings, L* ret) = 0;
  virtual HRESULT CreateLogEntryExt(L code, IUnknown* strings, L* ret) = 0;
  virtual HRESULT CreateCommonErrorExt(L code, L stackId, IUnknown* strings, L* ret) = 0;
  virtual HRESULT CreateCommonWarningExt(L code, L stackId, IUnknown* strings, L* ret) = 0;
  virtual HRESULT CreateCommonMessageExt(L code, L stackId, IUnknown* strings, L* ret) = 0;
  virtual HRESULT CreateCommonLogEntryExt(L code, IUnknown* strings, L* ret) = 0;
  virtual HRESULT CreateFormattedMessageExt(L errorClass, L dialog, L dll, L code, L stackId, IUnknown* strings,
                                            L* ret) = 0;
  // In and out: the merged stack comes back in resultStack, secondStack becomes 0.
  virtual HRESULT MergeStacks(L* resultStack, L* secondStack) = 0;
  virtual HRESULT Initialize(IUnknown* frame, BSTR moduleName, L module, std::uint32_t subModule) = 0;
  virtual HRESULT CreateStackFromIErrorInfo(IUnknown* errorInfo, L* ret) = 0;
  virtual HRESULT SetErrorInfoFromStack(L stackId) = 0;
  virtual HRESULT Destroy() = 0;
  virtual HRESULT FreeStack(L stackId) = 0;
};

struct IVTMessageModule2 : IVTMessageModule {
  using Base = IVTMessageModule;
  static constexpr com::IID iid = com::guid("{1BDAB075-2A0C-4512-B3CE-485CB69F7D41}");
  static const com::InterfaceInfo& info();
  // Added in a derived interface, as slot 34, so that IVTMessageModule keeps its id and its
  // layout.
  virtual HRESULT GetMessageObject(std::int32_t stackId, IUnknown** message) = 0;
};

}  // namespace zpr::errmod
