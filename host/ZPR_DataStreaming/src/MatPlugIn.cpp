/*
 * Loads the vectors of a MAT file into memory and serves them as interleaved 8-byte samples.
 * CreatePlugIn checks the file name, then Init reads the parameters, loads the MATLAB libraries
 * and reads the file, in that order because each step uses the result of the one before. The first
 * vector holds the time stamps and is checked against the step size; the others must match its
 * length. FillSample then works from the copies alone and needs neither file nor library.
 */
#include "MatPlugIn.hpp"

#include <cmath>
#include <cstring>
#include <new>

#include "StringTable.hpp"
#include "Trace.hpp"

namespace zprds {

using namespace zpr::com;
using zprpickle::List;
using zprpickle::Tuple;
using zprpickle::Value;

// Bytes per element for a type code, with 0 for codes that have no size here. ReadParameters lets
// through only 4 and 5, both 8 bytes wide.
std::uint32_t GetElementSize(std::uint32_t t) {
  if (t == 4 || t == 5) return 8;
  if (t == 8 || t == 9 || t == 14 || t == 15) return 1;
  if (t == 10 || t == 11 || t == 16 || t == 17) return 2;
  if (t == 12 || t == 13 || t >= 20) return 0;
  return 4;
}

HRESULT CreatePlugIn(VtCDataStreamInfo* record, std::unique_ptr<VtCZPRPlugInBase>& out) {
  const std::string& file = record->file_name;
  // The comparison is case-sensitive and looks at the last four characters, so "RUN.MAT" is
  // refused.
  std::string tail = file.size() < 4 ? file : file.substr(file.size() - 4);
  if (tail != ".mat") {
    std::string shown;
    // The message shows the name from its first dot on: "run.v2.txt" gives ".v2.txt". A name that
    // begins with a dot shows its last four characters.
    auto dot = file.find('.');
    if (dot == std::string::npos) shown = file;
    else if (dot == 0) shown = tail;
    else shown = file.substr(dot);
    return record->setError(E_POINTER, formatText(114, shown.c_str(), file.c_str()));
  }
  auto source = std::unique_ptr<VtCZPRMatPlugIn>(new (std::nothrow) VtCZPRMatPlugIn);
  if (!source) return E_POINTER;
  HRESULT hr = source->Init(record);
  // The caller's pointer is set only on success; a source that failed to initialise is destroyed
  // here.
  if (SUCCEEDED(hr)) out = std::move(source);
  return hr;
}

HRESULT VtCZPRMatPlugIn::Init(VtCDataStreamInfo* record) {
  // A plain pointer without ownership: the record has to live longer than this object.
  record_ = record;
  HRESULT hr = ReadParameters();
  if (FAILED(hr)) return hr;
  if (!loader_.Load()) {
    trace("Error! Initializing Matlab in MatPlugIn failed.");
    return E_FAIL;
  }
  return LoadFile();
}

HRESULT VtCZPRMatPlugIn::ReadParameters() {
  const Value* params = nullptr;
  if (record_->information && record_->information->is<Tuple>()) {
    // The first item of the outer tuple describes the stream and the second holds this source's
    // parameters.
    const auto& top = record_->information->as<Tuple>().items;
    if (top.size() > 1 && top[1].is<Tuple>()) params = &top[1];
  }
  if (!params) return fail(E_POINTER, formatText(130, "<NULL>", ""));
  const auto& items = params->as<Tuple>().items;
  // The position in this list is the position in the tuple; bad() uses one index for both the
  // value and its name.
  static const char* const kNames[] = {"DataType", "Downsampling", "ListOfMATVectorNames", "MdlStepSize", "Epsilon"};
  auto bad = [&](std::size_t i) {
    std::string shown = i < items.size() ? zprpickle::repr(items[i]) : "<NULL>";
    return fail(E_FAIL, formatText(130, shown.c_str(), kNames[i]));
  };
  // An int parameter; bool counts, as a subclass of int.
  auto number = [&](std::size_t i, std::uint32_t& out) {
    if (i >= items.size()) return false;
    if (items[i].is<bool>()) {
      out = items[i].as<bool>();
      return true;
    }
    std::int64_t v;
    if (!integerOf(items[i], v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  };
  auto real = [&](std::size_t i, double& out) {
    // Only a float passes: a step size given as the integer 1 is refused, 1.0 is accepted.
    if (i >= items.size() || !items[i].is<double>()) return false;
    out = items[i].as<double>();
    return true;
  };
  if (!number(0, data_type_)) return bad(0);
  if (!number(1, downsampling_)) return bad(1);
  if (items.size() < 3 || !items[2].is<List>()) return bad(2);
  names_ = items[2].as<List>();
  vector_count_ = static_cast<std::uint32_t>(names_.size());
  if (!real(3, step_size_)) return bad(3);
  if (!real(4, epsilon_)) return bad(4);
  // Frames carry 8-byte values: only the two 8-byte types can be replayed.
  if (data_type_ != 4 && data_type_ != 5) return bad(0);
  return S_OK;
}

HRESULT VtCZPRMatPlugIn::LoadFile() {
  using Open = void* (*)(const char*, const char*);
  using Close = int (*)(void*);
  auto open = reinterpret_cast<Open>(loader_.mat("matOpen"));
  auto close = reinterpret_cast<Close>(loader_.mat("matClose"));
  const char* file = record_->file_name.c_str();
  void* f = open ? open(file, "r") : nullptr;
  if (!f) return fail(DISP_E_EXCEPTION, formatText(102, file));
  HRESULT hr = ReadVectors(f);
  // The file is closed whether or not the vectors could be read. A missing matClose counts as a
  // failed close.
  if ((close ? close(f) : 1) != 0) return fail(hr, formatText(103, file));
  return hr;
}

HRESULT VtCZPRMatPlugIn::ReadVectors(void* file) {
  using GetVariable = void* (*)(void*, const char*);
  using Size = std::size_t (*)(const void*);
  using IsDouble = bool (*)(const void*);
  using GetPr = double* (*)(const void*);
  using Destroy = void (*)(void*);
  auto get = reinterpret_cast<GetVariable>(loader_.mat("matGetVariable"));
  auto getM = reinterpret_cast<Size>(loader_.mx("mxGetM"));
  auto getN = reinterpret_cast<Size>(loader_.mx("mxGetN"));
  auto isDouble = reinterpret_cast<IsDouble>(loader_.mx("mxIsDouble"));
  auto getPr = reinterpret_cast<GetPr>(loader_.mx("mxGetPr"));
  auto destroy = reinterpret_cast<Destroy>(loader_.mx("mxDestroyArray"));
  // Checked before the first variable is fetched, so no array is ever taken that could not be
  // freed again.
  if (!get || !getM || !getN || !isDouble || !getPr || !destroy) return fail(E_FAIL, formatText(129));

  vectors_.clear();
  std::string first_name;
  const double T = step_size_, E = epsilon_;
  for (std::size_t v = 0; v < names_.size(); ++v) {
    std::string name;
    if (!textOf(names_[v], name)) return fail(E_FAIL, formatText(129));
    void* array = get(file, name.c_str());
    if (!array) return fail(E_FAIL, formatText(104, name.c_str(), record_->file_name.c_str()));
    // Frees the array at the end of each pass and on every early return, which is why the values
    // are copied out before then.
    struct Release {
      Destroy d;
      void* a;
      ~Release() { d(a); }
    } release{destroy, array};
    // A row of 1 x 1000 and a column of 1000 x 1 both count as 1000 elements.
    std::size_t elements = getM(array) * getN(array);
    if (v == 0) {
      if (elements > 0xFFFFFFFFu) return fail(E_FAIL, formatText(105, name.c_str(), name.c_str()));
      sample_count_ = static_cast<std::uint32_t>(elements);
      first_name = name;
    } else if (elements != sample_count_) {
      // Equal lengths are what lets FillSample check one row number for all vectors.
      return fail(E_FAIL, formatText(105, name.c_str(), first_name.c_str()));
    }
    // Must come before the values are read, since mxGetPr's result is used as doubles whatever the
    // array's class.
    if (!isDouble(array)) return fail(E_FAIL, formatText(107, name.c_str()));
    std::vector<double> values;
    const double* pr = getPr(array);
    if (!pr && elements) return fail(E_FAIL, formatText(106, name.c_str()));  // the count has no values behind it
    try {
      values.assign(pr, pr + elements);
    } catch (const std::bad_alloc&) { return fail(E_FAIL, formatText(106, name.c_str())); }
    if (v == 0) {
      // Starting one step before zero makes the first stamp pass the same distance test: it may
      // lie below 0 only by the tolerance.
      double prev = -T, last = -1.0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const double t = values[i];
        const int a = static_cast<int>(i), b = static_cast<int>(i + 1);
        // The smallest distance allowed between stamps. With T = 0.01 and E = 0.1 it is 0.01 -
        // 0.002 - 0.000001 = 0.007999.
        if (t - prev < T - 2 * T * E - 0.0001 * T) return fail(E_FAIL, formatText(101, a, b, name.c_str()));
        if (E > 0) {
          double k = std::trunc(t / T);
          double f = t / T - k;
          // Maps the stamp to a step number, going up unless it lies just past a step. With T =
          // 0.01 and E = 0.1, 0.0105 gives 1.05 and stays at step 1, while 0.0199 gives 1.99 and
          // becomes step 2.
          if (f > E + 0.0001 * T) k += 1;
          // Each stamp needs a later step than the one before. With the same T and E, 0.002 and
          // 0.0105 are far enough apart but both map to step 1, so the second is refused.
          if (k * T <= last) return fail(E_FAIL, formatText(128, a, b, name.c_str()));
          last = k * T;
        }
        prev = t;
      }
    }
    vectors_.push_back(std::move(values));
  }
  return S_OK;
}

bool VtCZPRMatPlugIn::FillSample(void* dest, std::size_t capacity, std::uint32_t factor, std::uint32_t sample,
                                 bool swap, std::uint32_t count) const {
  const std::uint32_t size = GetElementSize(data_type_);
  const std::uint32_t V = vector_count_;
  // count is in elements and capacity in bytes; the product is taken in 64 bits so that it cannot
  // wrap around.
  if (!dest || V == 0 || size != 8 || std::uint64_t{count} * size > capacity) return false;
  // The first row of this sample, with factor rows from one sample to the next.
  const std::uint64_t base = std::uint64_t{factor} * sample;
  // Every element read must exist: the last one is base + (count - 1) / V.
  if (count && base + (count - 1) / V >= sample_count_) return false;
  auto* out = static_cast<unsigned char*>(dest);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Takes one value from each vector in turn, then moves to the next row. With 3 vectors, factor
    // 2 and sample 5 the base is row 10, and element 4 is vector 1 at row 11.
    double value = vectors_[i % V][base + i / V];
    unsigned char bytes[8];
    std::memcpy(bytes, &value, 8);
    // Reverses the byte order by exchanging bytes 0 and 7, 1 and 6, 2 and 5, 3 and 4.
    if (swap)
      for (int j = 0; j < 4; ++j) std::swap(bytes[j], bytes[7 - j]);
    // Copied as bytes because the destination need not be aligned for a double.
    std::memcpy(out + std::size_t{i} * size, bytes, size);
  }
  return true;
}

}  // namespace zprds
