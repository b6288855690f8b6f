// Test interfaces of the object layer: one that covers every parameter type the tables know,
// its event interface, and implementations that record what reached them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zpr/com/connection.hpp"
#include "zpr/com/factory.hpp"

namespace zpr::com::testing {

constexpr CLSID CLSID_Calc = guid("{5B0F7C4E-2D61-4A38-9C1E-7F3A2B6D8E01}");
constexpr CLSID CLSID_InprocCalc = guid("{5B0F7C4E-2D61-4A38-9C1E-7F3A2B6D8E02}");

struct ICalcEvents : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F}");
  static const InterfaceInfo& info();
  virtual HRESULT OnTick(std::int32_t n, BSTR text, std::int32_t* answer) = 0;
  virtual HRESULT OnData(SAFEARRAY* request, SAFEARRAY** reply) = 0;
  virtual HRESULT OnObject(IDispatch* object) = 0;
};

struct ICalc : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{3E8A1F20-6B4C-4D7E-9A2B-1C0D5E6F7A81}");
  static const InterfaceInfo& info();
  virtual HRESULT Add(std::int32_t a, std::int32_t b, std::int32_t* sum) = 0;
  virtual HRESULT Concat(BSTR a, BSTR b, BSTR* joined) = 0;
  virtual HRESULT Echo(const VARIANT& value, VARIANT* same) = 0;
  virtual HRESULT Scale(double x, std::int32_t by, double* scaled) = 0;
  virtual HRESULT Wide(std::int64_t a, std::uint32_t b, std::int64_t* total) = 0;
  virtual HRESULT Negate(bool flag, bool* negated) = 0;
  virtual HRESULT Reverse(SAFEARRAY* bytes, SAFEARRAY** reversed) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT Fail(std::int32_t code, BSTR description) = 0;
  virtual HRESULT Child(std::int32_t tag, IDispatch** child) = 0;
  virtual HRESULT Tag(std::int32_t* tag) = 0;
  virtual HRESULT Ping() = 0;
  // Fires OnTick(n, text) to every sink and returns the sum of their answers.
  virtual HRESULT Fire(std::int32_t n, BSTR text, std::int32_t* total) = 0;
  // Fires OnData to every sink and returns the last reply.
  virtual HRESULT FireData(SAFEARRAY* request, SAFEARRAY** reply) = 0;
  // Holds the thread for ms milliseconds (overlap detection).
  virtual HRESULT Hold(std::int32_t ms, std::int32_t* seen) = 0;
  virtual HRESULT get_Sinks(std::int32_t* count) = 0;
  // Cuts every client off the object (CoDisconnectObject).
  virtual HRESULT Drop(IDispatch* object) = 0;
  virtual HRESULT get_Overlaps(std::int32_t* count) = 0;
  virtual HRESULT get_Threads(std::int32_t* count) = 0;
  // Makes a child, fires OnObject(child) to every sink, then returns the same child.
  virtual HRESULT Announce(std::int32_t tag, IDispatch** child) = 0;
  // A reply far bigger than its request: size bytes of (i % 251).
  virtual HRESULT Fill(std::int32_t size, SAFEARRAY** bytes) = 0;
  // Hands out a new child and a text, then fails (a careless callee).
  virtual HRESULT Orphan(std::int32_t tag, BSTR* text, IDispatch** child) = 0;
  // The objects alive in the serving process.
  virtual HRESULT get_Live(std::int32_t* count) = 0;
};

// One recorded call: the member's name and its in-arguments in declaration order.
struct Call {
  std::string name;
  std::vector<Variant> args;
};

class Calc : public Dispatch<Calc, ICalc, IConnectionPointContainer, ISupportErrorInfo> {
 public:
  // How Drop cuts clients off (the bus transport's CoDisconnectObject); none in-process.
  static inline HRESULT (*disconnect)(IUnknown*, DWORD) = nullptr;
  explicit Calc(std::int32_t tag = 0, ModuleLock lock = ModuleLock::No);
  ~Calc() override;

  HRESULT Add(std::int32_t a, std::int32_t b, std::int32_t* sum) override;
  HRESULT Concat(BSTR a, BSTR b, BSTR* joined) override;
  HRESULT Echo(const VARIANT& value, VARIANT* same) override;
  HRESULT Scale(double x, std::int32_t by, double* scaled) override;
  HRESULT Wide(std::int64_t a, std::uint32_t b, std::int64_t* total) override;
  HRESULT Negate(bool flag, bool* negated) override;
  HRESULT Reverse(SAFEARRAY* bytes, SAFEARRAY** reversed) override;
  HRESULT get_Name(BSTR* name) override;
  HRESULT put_Name(BSTR name) override;
  HRESULT Fail(std::int32_t code, BSTR description) override;
  HRESULT Child(std::int32_t tag, IDispatch** child) override;
  HRESULT Tag(std::int32_t* tag) override;
  HRESULT Ping() override;
  HRESULT Fire(std::int32_t n, BSTR text, std::int32_t* total) override;
  HRESULT FireData(SAFEARRAY* request, SAFEARRAY** reply) override;
  HRESULT Hold(std::int32_t ms, std::int32_t* seen) override;
  HRESULT get_Sinks(std::int32_t* count) override;
  HRESULT Drop(IDispatch* object) override;
  HRESULT get_Overlaps(std::int32_t* count) override;
  HRESULT get_Threads(std::int32_t* count) override;
  HRESULT Announce(std::int32_t tag, IDispatch** child) override;
  HRESULT Fill(std::int32_t size, SAFEARRAY** bytes) override;
  HRESULT Orphan(std::int32_t tag, BSTR* text, IDispatch** child) override;
  HRESULT get_Live(std::int32_t* count) override;

  HRESULT EnumConnectionPoints(void** out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  std::vector<Call> calls() const;
  ConnectionPoint& events() { return events_; }
  // Calls that ran while another was inside the object, and the threads that entered it.
  int overlaps() const { return overlaps_; }
  std::vector<std::thread::id> threads() const;

 private:
  void record(const char* name, std::vector<Variant> args);
  class Entry;

  std::int32_t tag_;
  Bstr name_;
  ConnectionPoint events_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::thread::id> threads_;
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
};

// A sink: answers OnTick with n + its bias, OnData with the request reversed, and may run a
// hook during OnTick (a call back into the server).
class CalcSink : public Dispatch<CalcSink, ICalcEvents> {
 public:
  explicit CalcSink(std::int32_t bias = 0) : bias_(bias) {}
  HRESULT OnTick(std::int32_t n, BSTR text, std::int32_t* answer) override;
  HRESULT OnData(SAFEARRAY* request, SAFEARRAY** reply) override;
  // Counts the object and lets it go at once.
  HRESULT OnObject(IDispatch* object) override;
  std::function<void()> onTick;
  std::atomic<int> ticks{0};
  std::atomic<int> objects{0};
  std::string lastText;

 private:
  std::int32_t bias_;
};

// Registers the tables of the test interfaces in the process (idempotent).
void registerTestInterfaces();

}  // namespace zpr::com::testing
