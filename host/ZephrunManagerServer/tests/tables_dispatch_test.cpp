// Every member of every table the servers export, reached by name (as a late-bound client
// calls) and through its table entry (as the bus side calls), runs the same method with the
// same arguments and gives the same result. Recorders stand in for the implementations, so
// a table entry bound to the wrong method, a wrong parameter order or type shows.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BcgFileManager.hpp"
#include "BcgSigningComponent.hpp"
#include "Board.hpp"
#include "Boards.hpp"
#include "DataStreams.hpp"
#include "Sequence.hpp"
#include "Sequences.hpp"
#include "ServerObject.hpp"
#include "Variables.hpp"
#include "zpr/com/dispatch.hpp"
#include "zpr/com/variant.hpp"

namespace {

using namespace zpr::com;
using namespace zpr::manager;

// What reached a recorder last: the method's name and its in-arguments in declaration order.
struct Call {
  std::string name;
  std::vector<Variant> args;
};

class Recording {
 public:
  // Grows with each call and isn't cleared between members, so a reader takes back() right after
  // the call it wants to see.
  std::vector<Call> calls;

 protected:
  // Records one call. The fold hands each argument, left to right, to the take overload for its
  // type: in-arguments are appended to the entry, out-arguments are filled and leave no trace.
  // Item(&i, b) therefore records one argument and sets *b to null.
  template <class... A>
  HRESULT rec(const char* name, A... a) {
    // The entry has to exist before the fold runs, because take appends to calls.back().args.
    calls.push_back({name, {}});
    (take(calls.back().args, a), ...);
    return S_OK;
  }

 private:
  // In-arguments are recorded; out-arguments get a value of their type.
  static void take(std::vector<Variant>& in, BSTR s) { in.push_back(Variant::str(utf8FromBstr(s))); }
  static void take(std::vector<Variant>& in, std::int32_t v) { in.push_back(Variant::i4(v)); }
  static void take(std::vector<Variant>& in, double v) { in.push_back(Variant::r8(v)); }
  // The const is what marks a VARIANT as an in-argument; a plain VARIANT* goes to the out overload
  // below. Members that take a VARIANT by reference pass its address to land here.
  static void take(std::vector<Variant>& in, const VARIANT* v) {
    // The record is compared after the call has returned, so it keeps a copy instead of the
    // caller's pointer.
    Variant copy;
    VariantCopy(&copy, v);
    in.push_back(std::move(copy));
  }
  static void take(std::vector<Variant>& in, SAFEARRAY* a) { in.push_back(Variant::bytes(bytesOf(a))); }
  static void take(std::vector<Variant>& in, IDispatch* d) { in.push_back(Variant::dispatch(d)); }
  static void take(std::vector<Variant>&, BSTR* out) { *out = bstrFromUtf8("out"); }
  // The out values are constants, so the call by name and the direct call must return equal
  // results if both reach the same method.
  static void take(std::vector<Variant>&, std::int32_t* out) { *out = 42; }
  static void take(std::vector<Variant>&, double* out) { *out = 1.5; }
  static void take(std::vector<Variant>&, bool* out) { *out = true; }
  static void take(std::vector<Variant>&, VARIANT* out) {
    out->vt = VT_I4;
    out->lVal = 7;
  }
  // The array is built inside a Variant and then taken out of it. Clearing parray and setting
  // VT_EMPTY stops the Variant's destructor from freeing an array that now belongs to the caller.
  static void take(std::vector<Variant>&, SAFEARRAY** out) {
    Variant v = Variant::bytes({1, 2, 3});
    *out = std::exchange(v.parray, nullptr);
    v.vt = VT_EMPTY;
  }
  // Takes the remaining interface out-pointers, such as IRTBoard** or IUnknown**, and returns
  // null. For BSTR* and SAFEARRAY** the overloads above win, since a non-template is preferred
  // over an equally good template.
  template <class T>
  static void take(std::vector<Variant>&, T** out) {
    *out = nullptr;
  }
};

// Params is the parenthesised parameter list, and the rest are the argument expressions for rec.
// __VA_OPT__ drops the comma for members without parameters, so Reserved with () becomes
// rec("Reserved"). The recorded name includes the get_ or put_ prefix, which cppName rebuilds from
// the table. Because of override, a signature that differs from the interface doesn't compile.
#define ZPR_REC(Name, Params, ...) \
  HRESULT Name Params override { return rec(#Name __VA_OPT__(, ) __VA_ARGS__); }

// The VARIANT references are passed on as &a, &b and &v, so that take sees a const VARIANT* and
// records them as in-arguments.
struct RecServer : Dispatch<RecServer, IRTZephrunManagerServer>, Recording {
  ZPR_REC(GetBoard, (BSTR n, IDispatch** b), n, b)
  ZPR_REC(get_BCGServiceProvider, (IDispatch** p), p)
  ZPR_REC(get_Version, (BSTR* v), v)
  ZPR_REC(Reserved, (const VARIANT& a, const VARIANT& b), &a, &b)
  ZPR_REC(get_PythonToolsPath, (BSTR* p), p)
  ZPR_REC(EncodeToByteStream, (const VARIANT& v, SAFEARRAY** b), &v, b)
  ZPR_REC(DecodeFromByteStream, (SAFEARRAY* b, VARIANT* v), b, v)
};
struct RecBoards : Dispatch<RecBoards, IRTBoards>, Recording {
  ZPR_REC(Item, (const VARIANT& i, IRTBoard** b), &i, b)
  ZPR_REC(get_Count, (std::int32_t* c), c)
  ZPR_REC(get__NewEnum, (IUnknown** e), e)
};
struct RecBoard : Dispatch<RecBoard, IRTBoard>, Recording {
  ZPR_REC(Reserved, ())
  ZPR_REC(get_Sequences, (IDispatch** s), s)
  ZPR_REC(get_Name, (BSTR* n), n)
  ZPR_REC(get_Variables, (IDispatch** v), v)
};
// Create is the hardest member to bind: three neighbouring integers that the compiler would let
// anyone swap. They stand at positions 2, 3 and 4, so sample gives them 28, 35 and 42, and a swap
// changes the recorded order.
struct RecSequences : Dispatch<RecSequences, IRTSequences>, Recording {
  ZPR_REC(Item, (const VARIANT& i, IRTSequence** s), &i, s)
  ZPR_REC(get_Count, (std::int32_t* c), c)
  ZPR_REC(get__NewEnum, (IUnknown** e), e)
  ZPR_REC(Create,
          (BSTR a, SAFEARRAY* args, std::int32_t c, std::int32_t p, std::int32_t o, BSTR d, IRTSequence** s), a,
          args, c, p, o, d, s)
  ZPR_REC(Remove, (std::int32_t i), i)
  ZPR_REC(ContinueAll, ())
  ZPR_REC(PauseAll, ())
  ZPR_REC(StartAll, ())
  ZPR_REC(StopAll, ())
};
struct RecSequencesEvents : Dispatch<RecSequencesEvents, IRTSequencesEvents>, Recording {
  ZPR_REC(OnException, (IDispatch* s), s)
  ZPR_REC(OnStateChanged, (IDispatch* s, std::int32_t state), s, state)
  ZPR_REC(OnOutput, (IDispatch* s, BSTR t), s, t)
  ZPR_REC(OnSequenceRemoved, (BSTR n), n)
  ZPR_REC(OnSequenceAdded, (IDispatch* s), s)
};
struct RecExecutionError : Dispatch<RecExecutionError, IRTExecutionError>, Recording {
  ZPR_REC(get_Traceback, (BSTR* t), t)
  ZPR_REC(get_ExceptionType, (BSTR* t), t)
  ZPR_REC(get_ExceptionText, (BSTR* t), t)
};
struct RecSequence : Dispatch<RecSequence, IRTSequence>, Recording {
  ZPR_REC(get_FileName, (BSTR* n), n)
  ZPR_REC(get_Id, (std::int32_t* i), i)
  ZPR_REC(get_ExecutionError, (IRTExecutionError** e), e)
  ZPR_REC(get_State, (std::int32_t* s), s)
  ZPR_REC(get_Channel, (std::int32_t* c), c)
  ZPR_REC(get_Name, (BSTR* n), n)
  ZPR_REC(Continue, ())
  ZPR_REC(Pause, ())
  ZPR_REC(Start, (SAFEARRAY* a), a)
  ZPR_REC(Stop, ())
  ZPR_REC(get_Priority, (std::int32_t* p), p)
  ZPR_REC(get_Description, (BSTR* d), d)
  ZPR_REC(Close, ())
  ZPR_REC(get_DataStreams, (IDispatch** s), s)
};
// OnHostCall has an array going in and a VARIANT coming out; the recorder answers with the integer
// 7, which must come back as the result on both routes.
struct RecSequenceEvents : Dispatch<RecSequenceEvents, IRTSequenceEvents>, Recording {
  ZPR_REC(OnHostCall, (SAFEARRAY* r, VARIANT* v), r, v)
};
// get_Value and put_Value share the table name Value and so one DISPID. What tells them apart in
// Invoke is the flag, not the id.
struct RecVariable : Dispatch<RecVariable, IRTVariable>, Recording {
  ZPR_REC(get_Name, (BSTR* n), n)
  ZPR_REC(get_DataType, (std::int32_t* t), t)
  ZPR_REC(get_Address, (std::int32_t* a), a)
  ZPR_REC(get_Flags, (std::int32_t* f), f)
  ZPR_REC(get_Description, (BSTR* t), t)
  ZPR_REC(get_PathName, (BSTR* t), t)
  ZPR_REC(get_SequenceName, (BSTR* t), t)
  ZPR_REC(get_Value, (double* v), v)
  ZPR_REC(put_Value, (double v), v)
};
struct RecVariables : Dispatch<RecVariables, IRTVariables>, Recording {
  ZPR_REC(Item, (const VARIANT& i, IRTVariable** v), &i, v)
  ZPR_REC(get_Count, (std::int32_t* c), c)
  ZPR_REC(get__NewEnum, (IUnknown** e), e)
};
struct RecVariablesEvents : Dispatch<RecVariablesEvents, IRTVariablesEvents>, Recording {
  ZPR_REC(OnVariableEvent, (IDispatch* v), v)
};
struct RecDataStream : Dispatch<RecDataStream, IRTDataStream>, Recording {
  ZPR_REC(get_Name, (BSTR* n), n)
  ZPR_REC(get_FileName, (BSTR* n), n)
  ZPR_REC(get_SequenceName, (BSTR* n), n)
};
struct RecDataStreams : Dispatch<RecDataStreams, IRTDataStreams>, Recording {
  ZPR_REC(Item, (const VARIANT& i, IRTDataStream** s), &i, s)
  ZPR_REC(get_Count, (std::int32_t* c), c)
  ZPR_REC(get__NewEnum, (IUnknown** e), e)
};
struct RecProvider : Dispatch<RecProvider, IRTBCGServiceProvider>, Recording {
  ZPR_REC(SignBCGFile, (BSTR p, BSTR u), p, u)
};
// These members have several outputs each. The caller supplies just the two strings of Verify and
// Sign, or the one of PythonVersion, and storage for the outputs has to come from the dispatch
// code.
struct RecSigning : Dispatch<RecSigning, IBcgSigningComponent>, Recording {
  ZPR_REC(Verify, (BSTR p, BSTR k, BSTR* m, bool* v), p, k, m, v)
  ZPR_REC(Sign, (BSTR p, BSTR k, BSTR* m, bool* d), p, k, m, d)
  ZPR_REC(PythonVersion, (BSTR p, BSTR* v, BSTR* m, bool* d), p, v, m, d)
};

#undef ZPR_REC

// A distinct sample per parameter position, so a swapped pair shows.
Variant sample(VARTYPE vt, std::size_t position) {
  // Starting at 2 keeps the samples away from zero, which could pass for an argument that was
  // never set: position 0 gives 14 or 0.5, position 1 gives 21 or 0.75.
  const auto k = std::int32_t(position) + 2;
  switch (vt) {
    case VT_I4: return Variant::i4(k * 7);
    case VT_R8: return Variant::r8(k * 0.25);
    // The two trailing bytes are one non-ASCII character in UTF-8, so a conversion that handles
    // plain ASCII alone changes the text.
    case VT_BSTR: return Variant::str("arg" + std::to_string(position) + "\xC3\xA4");
    case VT_VARIANT: return Variant::str("v" + std::to_string(position));
    // The zero inside the array shows a copy that stops at a NUL, and 255 shows a byte treated as
    // signed.
    case VT_ARRAY | VT_UI1: return Variant::bytes({std::uint8_t(k), 0, 255, std::uint8_t(position)});
    case VT_DISPATCH: return Variant::dispatch(makeObject<RecBoard>().get());
    // A table that starts to use another parameter type needs a case here; until then the test
    // fails with the type's number and goes on with an empty value.
    default: ADD_FAILURE() << "no sample for vt " << vt; return {};
  }
}

// The table keeps a property's bare name and its kind, while the recorders report the C++ method
// name. Name with PropGet becomes get_Name; a method's name stays as it is.
std::string cppName(const MemberInfo& m) {
  return m.kind == MemberKind::PropGet ? "get_" + m.name : m.kind == MemberKind::PropPut ? "put_" + m.name : m.name;
}

// One table: its object, the object as the table's interface, and its record.
struct Subject {
  const InterfaceInfo& info;
  // Holds the reference that keeps the recorder alive; iface and record are plain pointers into
  // the same object and are valid as long as this one is held.
  ComPtr<IDispatch> object;
  void* iface;
  Recording* record;
};

template <class R, class I>
Subject subject() {
  auto r = makeObject<R>();
  R* raw = r.get();
  // The cast to I* must come before the conversion to void*. Interface and Recording are different
  // bases of R and may lie at different addresses, and once the type is gone no adjustment can be
  // made.
  return {I::info(), ComPtr<IDispatch>(static_cast<IDispatch*>(static_cast<I*>(raw))), static_cast<I*>(raw),
          static_cast<Recording*>(raw)};
}

TEST(ServerTables, ByNameEqualsTheDirectCallForEveryMember) {
  // The list is kept by hand: a new table is covered once it has a recorder above and a line here.
  const std::vector<Subject> subjects = {
      subject<RecServer, IRTZephrunManagerServer>(),
      subject<RecBoards, IRTBoards>(),
      subject<RecBoard, IRTBoard>(),
      subject<RecSequences, IRTSequences>(),
      subject<RecSequencesEvents, IRTSequencesEvents>(),
      subject<RecExecutionError, IRTExecutionError>(),
      subject<RecSequence, IRTSequence>(),
      subject<RecSequenceEvents, IRTSequenceEvents>(),
      subject<RecVariable, IRTVariable>(),
      subject<RecVariables, IRTVariables>(),
      subject<RecVariablesEvents, IRTVariablesEvents>(),
      subject<RecDataStream, IRTDataStream>(),
      subject<RecDataStreams, IRTDataStreams>(),
      subject<RecProvider, IRTBCGServiceProvider>(),
      subject<RecSigning, IBcgSigningComponent>(),
  };
  // For each member the loop builds arguments from the table's own description, calls by name,
  // calls through the entry, and compares both records with what was sent.
  for (const Subject& s : subjects) {
    for (const MemberInfo& m : s.info.members) {
      SCOPED_TRACE(s.info.name + "." + cppName(m));
      std::vector<Variant> args;
      // The sample depends on the declared position, counting out-parameters too, but args holds
      // the in-arguments alone. Its index can therefore be smaller than the parameter's position.
      for (std::size_t i = 0; i < m.params.size(); ++i)
        if (m.params[i].dir == ParamDir::In) args.push_back(sample(m.params[i].vt, i));

      std::u16string name = utf16FromUtf8(m.name);
      // Only ASCII letters are changed, by subtracting 32: 'a' (97) becomes 'A' (65). The
      // underscore in _NewEnum stays.
      for (auto& c : name) c = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;  // letter case is ignored
      char16_t* names[] = {name.data()};
      DISPID id = 0;
      ASSERT_EQ(s.object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
      EXPECT_EQ(id, m.dispid);
      // DISPPARAMS lists arguments last first. The elements are bare VARIANTs that share their
      // strings and arrays with args, so args stays the owner and must outlive the call.
      std::vector<VARIANT> reversed(args.rbegin(), args.rend());
      // By the IDispatch convention the new value of a property put is a named argument with the
      // id DISPID_PROPERTYPUT. Other calls pass no named arguments, hence the null pointer and the
      // count of 0.
      DISPID putId = DISPID_PROPERTYPUT;
      const bool put = m.kind == MemberKind::PropPut;
      DISPPARAMS params{reversed.data(), put ? &putId : nullptr, std::uint32_t(reversed.size()), put ? 1u : 0u};
      const std::uint16_t flags = put                                 ? DISPATCH_PROPERTYPUT
                                  : m.kind == MemberKind::PropGet ? DISPATCH_PROPERTYGET
                                                                  : DISPATCH_METHOD;
      Variant byName;
      ASSERT_EQ(s.object->Invoke(id, IID_NULL, 0, flags, &params, &byName, nullptr, nullptr), S_OK);
      ASSERT_FALSE(s.record->calls.empty());
      // Copied, not referenced: the direct call below pushes another entry, which may move the
      // vector's storage.
      const Call viaName = s.record->calls.back();
      EXPECT_EQ(viaName.name, cppName(m));
      // An assertion and not an expectation, because the loop after it indexes both lists up to
      // args.size().
      ASSERT_EQ(viaName.args.size(), args.size());
      for (std::size_t i = 0; i < args.size(); ++i)
        EXPECT_TRUE(variantsEqual(viaName.args[i], args[i])) << "argument " << i;

      Variant direct;
      // Unlike Invoke, this takes the arguments in declaration order and the raw interface
      // pointer, and skips the name lookup.
      ASSERT_EQ(callMember(m, s.iface, args.data(), args.size(), &direct), S_OK);
      const Call viaEntry = s.record->calls.back();
      EXPECT_EQ(viaEntry.name, viaName.name);
      ASSERT_EQ(viaEntry.args.size(), args.size());
      for (std::size_t i = 0; i < args.size(); ++i)
        EXPECT_TRUE(variantsEqual(viaEntry.args[i], args[i])) << "argument " << i;
      // Members without a return value leave nothing to compare. For get_Count, both sides must
      // hold the recorder's 42.
      if (m.retval()) {
        EXPECT_TRUE(variantsEqual(byName, direct));
      }
    }
  }
}

}  // namespace
