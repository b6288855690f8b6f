// Interpreters: initialising and ending Python, sub-interpreters on several threads, Destroy
// with live Python threads, start-up scripts and script files.
#include "test_support.h"

#include "zpr/codepage.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace {

// Only one main interpreter may exist at a time. The refused object stays uninitialised but
// usable, so it can still become a sub-interpreter, and x set in the first must not be visible in
// it.
TEST(Interpreter, SecondMainInterpreterIsRefused) {
  TestInterpreter first;
  TestInterpreter second;
  ASSERT_TRUE(first.Initialize(VtEPythonMainInterpreter, 0));
  EXPECT_FALSE(second.Initialize(VtEPythonMainInterpreter, 0));
  EXPECT_FALSE(second.IsInitialized());
  EXPECT_TRUE(second.Initialize(VtEPythonSubInterpreter, 0));
  EXPECT_TRUE(first.Exec(L"x = 41"));
  EXPECT_EQ(L"42", first.EvalStr(L"x + 1"));
  EXPECT_EQ(
      L"<error: Traceback innermost last:\n  File \"<string>\", line 1, in <module>\nNameError :name 'x' is not defined\n>",
      second.EvalStr(L"x + 1"))
      << "namespaces are apart";
}

TEST(Interpreter, FlagsAttachNothing) {
  TestInterpreter interp;
  // The three flags suppress both outputs and the error object, so the getters return null and the
  // result of Exec is the only sign of failure left.
  ASSERT_TRUE(interp.Initialize(VtEPythonSubInterpreter, VtPythonNoStdOut | VtPythonNoStdErr | VtPythonNoErrorObject));
  EXPECT_EQ(nullptr, interp.getStdOut());
  EXPECT_EQ(nullptr, interp.getStdErr());
  EXPECT_EQ(nullptr, interp.getErrorObject());
  EXPECT_FALSE(interp.Exec(L"1/0"));
  interp.BeginCallPython();
  EXPECT_EQ(nullptr, PyErr_Occurred()) << "OnError clears the error without an error object";
  interp.EndCallPython();
  EXPECT_TRUE(interp.Exec(L"y = 3"));
  EXPECT_EQ(L"3", interp.EvalStr(L"y"));
}

TEST(Interpreter, PendingKeyboardInterruptDoesNotFailExec) {
  TestInterpreter interp;
  ASSERT_TRUE(interp.Initialize());
  interp.BeginCallPython();
  // The call returns the number of thread states it changed, so 1 means that this thread was
  // found. The exception is raised only when the thread next runs Python code, which is inside the
  // Exec below; that Exec must still finish its statement and leave no error text.
  ASSERT_EQ(1, PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), PyExc_KeyboardInterrupt));
  interp.EndCallPython();
  EXPECT_TRUE(interp.Exec(L"z = 5"));
  EXPECT_EQ(L"5", interp.EvalStr(L"z"));
  EXPECT_EQ(nullptr, interp.getErrorObject()->getError());
}

TEST(Interpreter, DestroyTakesBackEveryCountAndFinalises) {
  // The count is shared by the whole process, so this holds only if every earlier test has
  // destroyed its interpreters. The check that Python is finalised below depends on it as well.
  ASSERT_EQ(0u, VtCPythonBaseInterpreter::getInstanceCount());
  {
    TestInterpreter interp;
    ASSERT_TRUE(interp.Initialize());
    // A second Initialize on the same object succeeds and counts again, which makes two; the
    // single Destroy below has to take both back before Python can be finalised.
    ASSERT_TRUE(interp.Initialize());
    EXPECT_EQ(2u, VtCPythonBaseInterpreter::getInstanceCount());
    interp.Destroy();
    EXPECT_EQ(0u, VtCPythonBaseInterpreter::getInstanceCount());
    EXPECT_FALSE(Py_IsInitialized());
    interp.Destroy();  // nothing left to take back
    EXPECT_EQ(0u, VtCPythonBaseInterpreter::getInstanceCount());
    // The object may be initialised again, and Python with it.
    ASSERT_TRUE(interp.Initialize());
    EXPECT_TRUE(interp.Exec(L"import pickle\nq = pickle.loads(pickle.dumps([1, 'a'], 2))"));
    EXPECT_EQ(L"[1, 'a']", interp.EvalStr(L"q"));
  }
  EXPECT_FALSE(Py_IsInitialized()) << "the destructor destroys";
}

TEST(Interpreter, DebiansPythonWhateverTheEnvironmentSays) {
  std::string dir = TempPath("otherpython");
  mkdir(dir.c_str(), 0700);
  // A decoy python3 that only fails, placed first in PATH, would show up in sys.executable if the
  // interpreter were looked up there.
  WriteFile(dir + "/python3", "#!/bin/sh\nexit 1\n");
  chmod((dir + "/python3").c_str(), 0700);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  setenv("PYTHONHOME", dir.c_str(), 1);
  setenv("PYTHONPATH", dir.c_str(), 1);
  TestInterpreter interp;
  // The results are collected first and checked only after the environment is restored. An ASSERT
  // here would return early and leave the decoy variables set for later tests.
  bool initialised = interp.Initialize();
  std::wstring executable = interp.EvalStr(L"__import__('sys').executable");
  std::wstring prefix = interp.EvalStr(L"__import__('sys').prefix");
  std::wstring path = interp.EvalStr(L"repr(__import__('sys').path)");
  interp.Destroy();
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("PYTHONHOME");
  unsetenv("PYTHONPATH");
  ASSERT_TRUE(initialised);
  EXPECT_EQ(Wide(ZPR_PYTHON_EXECUTABLE), executable);
  EXPECT_EQ(L"/usr", prefix);
  EXPECT_EQ(std::wstring::npos, path.find(Wide(dir)));
}

TEST(Interpreter, ChangeSpecialChars) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  };
  // Backslash, both quotes, tab, line feed and carriage return each become two characters, so two
  // backslashes come out as four. Other text is unchanged, and an empty text gives an empty one.
  const Case cases[] = {
      {L"", L""},
      {L"plain", L"plain"},
      {L"a\\b\"c\td", L"a\\\\b\\\"c\\td"},
      {L"\n\r'", L"\\n\\r\\'"},
      {L"\\\\", L"\\\\\\\\"},
  };
  for (const Case& c : cases) {
    // The result is a new array that belongs to the caller and needs delete[].
    std::unique_ptr<wchar_t[]> out(VtCPythonBaseInterpreter::ChangeSpecialChars(c.in));
    EXPECT_STREQ(c.out, out.get());
  }
}

TEST(Interpreter, DefaultEncodingGivesItsCodePage) {
  TestInterpreter interp;
  EXPECT_EQ(1252u, interp.getEncoding()) << "the ANSI code page before Initialize";
  ASSERT_TRUE(interp.Initialize());
  EXPECT_STREQ(L"utf-8", interp.getStringEncoding());
  EXPECT_EQ(65001u, interp.getEncoding());
  char* narrow = nullptr;
  interp.BeginCallPython();
  // The conversion uses the interpreter's code page, by now 65001: U+00E4 becomes C3 A4 and U+20AC
  // becomes E2 82 AC. It runs with the interpreter held, and the array it returns belongs to the
  // caller.
  ASSERT_EQ(1, interp.ConvertW2A(L"\u00e4\u20ac", &narrow));
  interp.EndCallPython();
  std::unique_ptr<char[]> owned(narrow);
  EXPECT_STREQ("\xc3\xa4\xe2\x82\xac", narrow);
}

// Two sub-interpreters, each entered in turn by two threads; every round adds to a counter of
// its own in each namespace.
TEST(Interpreter, SubInterpretersAlternateOnTwoThreads) {
  VtCPythonBaseInterpreter::EnableMultiThreading();
  std::array<TestInterpreter, 2> interps;
  for (size_t i = 0; i < interps.size(); ++i) {
    ASSERT_TRUE(interps[i].Initialize());
    ASSERT_TRUE(interps[i].Exec((L"import pickle\nname = 'interp" + std::to_wstring(i) + L"'\nn = 0").c_str()));
  }
  constexpr int kRounds = 1000;
  // Each thread counts in its own slot and the slots are read only after both joins, so plain ints
  // are enough. gtest checks are kept out of the threads in this way.
  std::array<int, 2> failures{};
  auto work = [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      for (auto& interp : interps) {
        if (!interp.Exec(L"n += 1")) { ++failures[thread]; }
      }
    }
  };
  std::thread a(work, 0);
  std::thread b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(0, failures[0] + failures[1]);
  const std::wstring value = L"{'n': [1, 2.5, None, True], 's': ('x', b'\\x00\\xff', 'äß€Ж'), 'big': 2**70}";
  for (size_t i = 0; i < interps.size(); ++i) {
    // Two threads of 1000 rounds each make 2000 per interpreter; a lost update would leave less,
    // and a mix-up of the namespaces would give unequal counts or the wrong name.
    EXPECT_EQ(std::to_wstring(2 * kRounds), interps[i].EvalStr(L"n"));
    EXPECT_EQ(L"interp" + std::to_wstring(i), interps[i].EvalStr(L"name"));
  }
  // Protocol-2 pickles as Debian's python3.11 makes them in a process of its own.
  std::string command = std::string(ZPR_PYTHON_EXECUTABLE) +
                        " -c \"import pickle,sys; sys.stdout.write(pickle.dumps(eval(sys.stdin.read()), 2).hex())\"";
  // The expression goes to the other process through a file on its standard input, so its quotes,
  // backslashes and non-ASCII letters need no quoting for the shell.
  std::string input = TempPath("pickle_in");
  std::string utf8;
  zpr::codepage::from_wide(zpr::codepage::kUtf8, value, utf8);
  WriteFile(input, utf8);
  // pclose as the deleter ends the pipe even when one of the ASSERTs below returns early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " < " + input).c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string hex;
  for (int c; (c = std::fgetc(pipe.get())) != EOF;) { hex += static_cast<char>(c); }
  ASSERT_FALSE(hex.empty());
  for (auto& interp : interps) {
    EXPECT_EQ(Wide(hex), interp.EvalStr((L"pickle.dumps(" + value + L", 2).hex()").c_str()));
  }
}

TEST(Interpreter, DestroyEndsThreadsThatObeyKeyboardInterrupt) {
  // The bound is not under test here; a loaded machine may be slow to run the threads out.
  VtCPythonBaseInterpreter::setDestroyWaitBound(std::chrono::minutes(2));
  {
    TestInterpreter interp;
    ASSERT_TRUE(interp.Initialize());
    // One ordinary and one daemon thread are still looping when Destroy is called. The short sleep
    // brings each back to Python code often, where a KeyboardInterrupt can be raised, and spin has
    // no handler, so the exception ends it.
    ASSERT_TRUE(
        interp.Exec(L"import threading, time\n"
                    L"started = threading.Event()\n"
                    L"def spin():\n"
                    L"    started.set()\n"
                    L"    while True:\n"
                    L"        time.sleep(0.01)\n"
                    L"for daemon in (False, True):\n"
                    L"    threading.Thread(target=spin, daemon=daemon).start()\n"
                    L"    started.wait()\n"));
    interp.Destroy();
    EXPECT_FALSE(interp.IsInitialized());
  }
  EXPECT_FALSE(Py_IsInitialized()) << "Python is finalised";
  // Python has to start again in the same process after being finalised with threads that were cut
  // short.
  TestInterpreter again;
  ASSERT_TRUE(again.Initialize());
  EXPECT_EQ(L"7", again.EvalStr(L"3 + 4"));
}

TEST(Interpreter, StartUpScriptResourceWithCrLf) {
  TestInterpreter interp;
  ASSERT_TRUE(interp.Initialize());
  // dlopen with a null name gives a handle to the running program itself, and that is where the
  // script resource is looked up by number and type. An unknown number, an unknown type and an
  // invalid handle must each make the call return false.
  void* program = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(nullptr, program);
  EXPECT_TRUE(interp.RunStartUpScript(program, 101, L"PYTHON"));
  EXPECT_EQ(L"['a', 'b']", interp.EvalStr(L"lines"));
  EXPECT_FALSE(interp.RunStartUpScript(program, 102, L"PYTHON")) << "no such resource";
  EXPECT_FALSE(interp.RunStartUpScript(program, 101, L"OTHER"));
  EXPECT_FALSE(interp.RunStartUpScript(reinterpret_cast<void*>(-1), 101, L"PYTHON"));
  dlclose(program);
}

TEST(Interpreter, ExecFileReadsItsCodingLine) {
  TestInterpreter interp;
  ASSERT_TRUE(interp.Initialize());
  std::string path = TempPath("latin1.py");
  // The two bytes E4 DF are not valid UTF-8, so the file can only be read if its coding line is
  // obeyed; they then decode to U+00E4 and U+00DF.
  WriteFile(path, "# -*- coding: latin-1 -*-\ns = '\xe4\xdf'\n");
  EXPECT_TRUE(interp.ExecFile(Wide(path).c_str()));
  EXPECT_EQ(L"\u00e4\u00df", interp.EvalStr(L"s"));
  std::remove(path.c_str());
  // With the file gone the failure is reported as a Python exception, so the caller finds it in
  // the error object like any other.
  EXPECT_FALSE(interp.ExecFile(Wide(path).c_str()));
  EXPECT_STREQ(L"FileNotFoundError", interp.getErrorObject()->getException());
  EXPECT_FALSE(interp.ExecFile(L""));
}

}  // namespace

namespace {

// Output whose OnWrite runs code in another interpreter: entering from a thread that holds
// the GIL swaps thread states and gives the first interpreter back afterwards.
class ForwardingOutput : public VtCPythonBaseOutput {
 public:
  // The target is only borrowed and must outlive every write. The test below declares the target
  // interpreters before the source, so the source is destroyed first.
  explicit ForwardingOutput(TestInterpreter* to) : m_to(to) {}
  void OnWrite(const wchar_t* text) override {
    // The text is pasted into a single-quoted Python literal. Without escaping, a quote would end
    // the literal early, and the line end that print writes would break the statement.
    std::unique_ptr<wchar_t[]> literal(VtCPythonBaseInterpreter::ChangeSpecialChars(text));
    m_to->Exec((L"got.append('" + std::wstring(literal.get()) + L"')").c_str());
  }

 private:
  TestInterpreter* m_to;
};

TEST(Interpreter, HostCallbackEntersAnotherInterpreter) {
  TestInterpreter main;
  TestInterpreter sub;
  TestInterpreter source;
  ASSERT_TRUE(main.Initialize(VtEPythonMainInterpreter, 0));
  ASSERT_TRUE(sub.Initialize());
  ASSERT_TRUE(source.Initialize());
  ASSERT_TRUE(main.Exec(L"got = []"));
  ASSERT_TRUE(sub.Exec(L"got = []"));
  ASSERT_TRUE(source.AttachStdOut(new ForwardingOutput(&sub)));
  ASSERT_TRUE(source.AttachStdErr(new ForwardingOutput(&main)));
  // print makes two writes, the text and the line end, so sub collects two entries while main gets
  // the one from stderr. The last statement shows that the source goes on in its own namespace
  // after both detours.
  EXPECT_TRUE(source.Exec(L"import sys\nprint('a\\'b')\nsys.stderr.write('e')\nafter = 1"));
  EXPECT_EQ(L"[\"a'b\", '\\n']", sub.EvalStr(L"repr(got)"));
  EXPECT_EQ(L"['e']", main.EvalStr(L"repr(got)"));
  EXPECT_EQ(L"1", source.EvalStr(L"after")) << "the source interpreter was given back";
}

TEST(Interpreter, MainInterpreterFromOtherThreads) {
  TestInterpreter main;
  ASSERT_TRUE(main.Initialize(VtEPythonMainInterpreter, 0));
  ASSERT_TRUE(main.Exec(L"n = 0"));
  std::array<std::thread, 4> threads;
  std::array<int, 4> failures{};
  for (size_t t = 0; t < threads.size(); ++t) {
    // The slot number t is captured by value because the loop goes on changing it while the
    // threads run; the rest is shared by reference and outlives the joins.
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < 250; ++i) { failures[t] += main.Exec(L"n += 1") ? 0 : 1; }
    });
  }
  for (auto& thread : threads) { thread.join(); }
  EXPECT_EQ((std::array<int, 4>{}), failures);
  // Four threads of 250 rounds make 1000. None of them initialised the interpreter, so Exec has to
  // enter it properly from threads that Python has not seen before.
  EXPECT_EQ(L"1000", main.EvalStr(L"n"));
}

}  // namespace
