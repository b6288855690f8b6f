// Shared helpers of the desktop Python host tests.
#pragma once

#include "CmnVTBasePythonInterpreter/VtCPythonBaseInterpreter.h"

#include <string>
#include <vector>

// Gives the protected members to the tests.
class TestInterpreter : public VtCPythonBaseInterpreter {
 public:
  using VtCPythonBaseInterpreter::DoCheckError;
  using VtCPythonBaseInterpreter::Eval;

  // str() of an expression, or "<error: ...>" with the error text.
  std::wstring EvalStr(const wchar_t* expression);
  std::wstring ErrorText() const;
};

// Output that keeps every text written to it.
class RecordingOutput : public VtCPythonBaseOutput {
 public:
  explicit RecordingOutput(std::vector<std::wstring>* sink) : VtCPythonBaseOutput(L"Recorder"), m_sink(sink) {}
  void OnWrite(const wchar_t* text) override { m_sink->push_back(text); }

 private:
  std::vector<std::wstring>* m_sink;
};

std::string TempPath(const std::string& name);
void WriteFile(const std::string& path, const std::string& bytes);
std::wstring Wide(const std::string& utf8);
