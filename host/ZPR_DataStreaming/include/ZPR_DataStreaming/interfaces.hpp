// What the test manager server and the data streaming server share: the streaming object's
// interface, and the hand-over of the class factory. The manager publishes a one-shot
// hand-over object under handOverBusName(token) and starts the server with "/w <token>";
// the server calls HandOver(42, its factory) on it, which the manager takes only from the
// process it started.
#pragma once

#include <cstdint>
#include <string>

#include <zpr/com/dispatch.hpp>

namespace zprds {

using namespace zpr::com;

constexpr CLSID CLSID_DataStreaming = guid("{0197DF18-69E1-4278-A204-DEAB15F8339E}");
constexpr const char* kDataStreamingProgId = "Vantor.Zephrun.DataStreaming.1";
constexpr std::int32_t kHandOverCode = 42;

struct I_RTDataStreaming : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{D0F31475-AD37-4836-9CEB-37910DD4104E}");
  static const InterfaceInfo& info();
  virtual HRESULT Init(std::uint32_t BoardIndex, std::uint32_t ConnectionType, SAFEARRAY* lpsaPickleData) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT get_FileName(BSTR* pVal) = 0;
  virtual HRESULT get_Name(BSTR* pVal) = 0;
  virtual HRESULT get_State(std::uint32_t* pVal) = 0;
};

// The class factory of DataStreaming as it travels to the manager.
struct IRTDataStreamingFactory : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{6B1E2A47-0C5D-4F2B-9E38-7A41C5D2E903}");
  static const InterfaceInfo& info();
  virtual HRESULT CreateInstance(IDispatch** object) = 0;
};

struct IRTStreamingHandOver : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{9D4C3B21-5E6F-4A70-8B19-2C3D4E5F6A7B}");
  static const InterfaceInfo& info();
  virtual HRESULT HandOver(std::int32_t code, IDispatch* factory) = 0;
};

void registerDataStreamingInterfaces();
inline std::string handOverBusName(unsigned long token) { return "org.zephrun.Com.HandOver.T" + std::to_string(token); }

}  // namespace zprds
