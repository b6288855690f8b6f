// The codec against CPython's pickle module in a process of its own: what we write CPython
// reads as the same value, what CPython writes at protocol 2 we read as the same value, and
// what is not a plain value is refused with a text that says why.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ZprPickle/pickle.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace zprpickle;

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  char t[3];
  for (auto c : b) std::snprintf(t, sizeof t, "%02x", c), s += t;
  return s;
}

std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Runs the script with the lines as its stdin; its stdout lines.
std::vector<std::string> python(const std::string& script, const std::vector<std::string>& lines) {
  const fs::path dir = fs::temp_directory_path() / ("zpr-pickle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "s.py") << script;
  {
    std::ofstream in(dir / "in.txt");
    for (const auto& l : lines) in << l << "\n";
  }
  const std::string cmd = std::string(ZPR_PYTHON) + " " + (dir / "s.py").string() + " < " + (dir / "in.txt").string();
  std::vector<std::string> out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    while (std::fgets(buf, sizeof buf, p)) {
      std::string l = buf;
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(l);
    }
    ::pclose(p);
  }
  fs::remove_all(dir);
  return out;
}

const Value kValues[] = {
    None{},
    true,
    false,
    0,
    255,
    256,
    65535,
    65536,
    -1,
    -2147483648LL,
    std::int64_t{2147483648LL},
    std::int64_t{-9223372036854775807LL - 1},
    std::int64_t{9223372036854775807LL},
    0.5,
    -3.0,
    1e300,
    "",
    "Gr\xc3\xbc\xc3\x9f"
    "e",
    Bytes{},
    Bytes{0x00, 0x7F, 0x80, 0xFF},
    Tuple{},
    tuple({1}),
    tuple({3, 4}),
    tuple({1, "a", 2.5}),
    tuple({1, 2, 3, 4}),
    List{},
    List{Value(3), Value(4)},
    List{Value(List{}), Value(tuple({"x"}))},
    Dict{},
    Dict{{Value("k"), Value(List{Value(1)})}, {Value(2), Value(None{})}},
    tuple({Bytes{0x01}, Bytes{0x02}, Bytes{}, Bytes{}, "", ""}),
    List(1001, Value(7)),
    Dict{{Value("only"), Value(1)}},
    List{Value(List{Value(1)})},
};

// Byte for byte what CPython writes for the value it reads.
TEST(Pickle, WhatWeWriteCPythonReadsAsTheSameValueAndWritesTheSame) {
  std::vector<std::string> lines;
  for (const Value& v : kValues) lines.push_back(hex(dumps(v)));
  const auto out = python(
      "import pickle, sys\n"
      "for line in sys.stdin:\n"
      "    data = bytes.fromhex(line.strip())\n"
      "    v = pickle.loads(data)\n"
      "    print(repr(v) + ('' if pickle.dumps(v, 2) == data else '  written as ' + pickle.dumps(v, 2).hex()))\n",
      lines);
  ASSERT_EQ(out.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(out[i], repr(kValues[i])) << lines[i];
}

TEST(Pickle, WhatCPythonWritesAtProtocolTwoWeReadAsTheSameValue) {
  const std::vector<std::string> exprs = {"None",
                                          "True",
                                          "(3, 4)",
                                          "[3, 4]",
                                          "(1, 'a', 2.5, None, False)",
                                          "b''",
                                          "b'\\x00\\xff abc'",
                                          "{'a': [1, 2], 2: (None,)}",
                                          "-(2**63)",
                                          "2**63 - 1",
                                          "-1",
                                          "70000",
                                          "'x' * 300",
                                          "[[], [[]], ()]",
                                          "('shared',) * 3",             // memo references
                                          "(lambda r: [r, r])([1, 2])",  // PUT before the APPENDS
                                          "(lambda d: (d, d))({'k': 'v'})",
                                          "(lambda d: [d, {1: d}])({(1, 'a'): [b'x']})",
                                          "dict.fromkeys(range(3000))",
                                          "0.1",
                                          "1e-300",
                                          "('add', 2, 3)"};
  const auto out = python(
      "import pickle, sys\n"
      "for line in sys.stdin:\n"
      "    v = eval(line)\n"
      "    print(pickle.dumps(v, 2).hex() + ' ' + repr(v))\n",
      exprs);
  ASSERT_EQ(out.size(), exprs.size());
  for (const std::string& l : out) {
    const auto sp = l.find(' ');
    EXPECT_EQ(repr(loads(unhex(l.substr(0, sp)))), l.substr(sp + 1));
  }
}

// Python 2 writes str as byte strings and ints as text at protocol 0: both are read.
TEST(Pickle, OlderProtocolsAndPythonTwoStrings) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"80025503616263710071012e", "b'abc'"},                         // SHORT_BINSTRING
      {"80025404000000646174617100852e", "(b'data',)"},               // BINSTRING, TUPLE1
      {"4931370a2e", "17"},                                           // INT
      {"4930310a2e", "True"},                                         // INT 01
      {"4c3132333435363738393031323334354c0a2e", "123456789012345"},  // LONG text
      {"2849310a2e", ""},                                             // a mark left on the stack
  };
  for (const auto& [h, want] : rows) {
    if (want.empty()) {
      EXPECT_THROW(loads(unhex(h)), PickleError) << h;
      continue;
    }
    EXPECT_EQ(repr(loads(unhex(h))), want) << h;
  }
}

// A key set again keeps the place it was first set at and takes the value set last, as
// CPython reads the same pickles: within one SETITEMS, across batches and SETITEM, for
// text, int and tuple keys, and among thousands of keys, a third of them set again.
TEST(Pickle, AKeySetAgainKeepsItsPlaceAndTakesTheLastValue) {
  // BINUNICODE 'a', 'b', 'c', 'x'; keys BININT1, TUPLE2 of two; SETITEMS 75, SETITEM 73.
  const std::string a = "580100000061", b = "580100000062", c = "580100000063", x = "580100000078";
  std::string many = "80027d28";
  for (int i = 0; i < 3000; ++i) {
    char item[16];
    const int key = i % 2000;
    std::snprintf(item, sizeof item, "4d%02x%02x4b%02x", key & 0xFF, (key >> 8) & 0xFF, i % 7);
    many += item;
    if (i % 1000 == 999) many += "7528";
  }
  many += "4d05004b63752e";
  const std::vector<std::string> rows = {
      "80027d284b01" + a + "4b02" + b + "4b01" + c + "752e",
      "80027d284b01" + a + "75284b02" + b + "4b01" + c + "754b01" + x + "732e",
      "80027d28" + x + "4b01" + a + "4b02" + x + "4b034b034b04864b05" + x + "4b064b034b04864b07752e",
      many,
  };
  const auto out = python(
      "import pickle, sys\n"
      "for line in sys.stdin:\n"
      "    print(repr(pickle.loads(bytes.fromhex(line.strip()))))\n",
      rows);
  ASSERT_EQ(out.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(repr(loads(unhex(rows[i]))), out[i]) << rows[i].substr(0, 80);
}

// Lists and dicts are read as CPython reads them however the pickle fills them: fetched again
// from the memo, doubled on the stack, made from a mark and filled later, one inside another.
TEST(Pickle, ListsAndDictsFilledLaterReadAsCPythonReadsThem) {
  const std::vector<std::string> rows = {
      "80025d7100306800" "4b0161" "30680028" "4b024b0365" "2e",  // fetched again, appended, fetched again
      "80025d32" "4b0161" "302e",                                // DUP, appended to the copy
      "800228" "4b014b026c" "4b0361" "2e",                        // LIST from a mark, then APPEND
      "800228" "4b014b0264" "28" "4b034b0475" "4b014b0573" "2e",  // DICT from a mark, then SETITEMS, SETITEM
      "80025d71005d7101" "61" "6801" "4b0161" "302e",             // the inner list filled after it was put in
  };
  const auto out = python(
      "import pickle, sys\n"
      "for line in sys.stdin:\n"
      "    print(repr(pickle.loads(bytes.fromhex(line.strip()))))\n",
      rows);
  ASSERT_EQ(out.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(repr(loads(unhex(rows[i]))), out[i]) << rows[i];
}

TEST(Pickle, WhatIsNotAPlainValueIsRefusedWithItsReason) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"__import__('pickle').dumps(__import__('collections').OrderedDict(), 2)", "global collections.OrderedDict"},
      {"b'\\x80\\x02cos\\nsystem\\nX\\x02\\x00\\x00\\x00lsq\\x00\\x85R.'", "global os.system"},
      {"__import__('pickle').dumps(1, 4)", "protocol 4"},
      {"__import__('pickle').dumps(2**64, 2)", "beyond 64 bits"},
      {"__import__('pickle').dumps({1, 2}, 2)", "global __builtin__.set"},
      {"b'\\x80\\x02X\\x05\\x00\\x00\\x00ab'", "truncated"},
      {"b'\\x80\\x02N'", "truncated"},
      {"b'\\x80\\x02NN.'", "exactly one value"},
      {"b'\\x80\\x02c__builtin__\\nbytes\\n.'", "exactly one value"},
      {"b'\\x80\\x02b.'", "opcode 0x62 ('b')"},
  };
  std::vector<std::string> exprs;
  for (const auto& r : rows) exprs.push_back(r.first);
  const auto out = python(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    v = eval(line)\n"
      "    print(v.hex())\n",
      exprs);
  ASSERT_EQ(out.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    try {
      const Value v = loads(unhex(out[i]));
      ADD_FAILURE() << rows[i].first << " was read as " << repr(v);
    } catch (const PickleError& e) {
      EXPECT_NE(std::string(e.what()).find(rows[i].second), std::string::npos) << rows[i].first << ": " << e.what();
    }
  }
}

// A value referenced twice is one node, as it is one object in Python, and is written
// back as CPython writes it: once, then fetched from the memo.
TEST(Pickle, AValueReferencedTwiceIsOneNode) {
  const auto out = python(
      "import pickle\n"
      "r = [1, 2]\n"
      "print(pickle.dumps({'a': r, 'b': (r, r)}, 2).hex())\n"
      "t = ('x', b'y', {1: ()})\n"
      "for _ in range(18): t = (t, [t])\n"
      "print(pickle.dumps(t, 2).hex())\n",
      {});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(hex(dumps(loads(unhex(out[0])))), out[0]);
  // Millions of places as a reader of the tree meets them; a few hundred bytes written.
  EXPECT_EQ(hex(dumps(loads(unhex(out[1])))), out[1]);
  const Value v = loads(unhex(out[0]));
  const Dict& d = v.as<Dict>();
  ASSERT_EQ(d.size(), 2u);
  const auto& pair = d[1].second.as<Tuple>().items;
  EXPECT_EQ(&d[0].second.as<List>(), &pair.at(0).as<List>());
  EXPECT_EQ(&pair.at(0).as<List>(), &pair.at(1).as<List>());
  EXPECT_EQ(repr(v), "{'a': [1, 2], 'b': ([1, 2], [1, 2])}");
  EXPECT_EQ(loads(dumps(v)), v);
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::string& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
std::string repeated(const std::string& unit, std::size_t n) {
  std::string b;
  for (std::size_t i = 0; i < n; ++i) b += unit;
  return b;
}

// Pickles built to exhaust memory, the stack or time are refused with the codec's error.
TEST(Pickle, HostilePicklesAreRefusedWithTheCodecsError) {
  const auto fromPython = python(
      "import pickle\n"
      "t = ()\n"
      "for _ in range(40): t = (t, t)\n"
      "print(pickle.dumps(t, 2).hex())\n"
      "l = []\n"
      "l.append(l)\n"
      "print(pickle.dumps(l, 2).hex())\n",
      {});
  ASSERT_EQ(fromPython.size(), 2u);
  const std::string kib64 = "\x00\x00\x01\x00"s;  // 64 KiB, little-endian
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pickle;
    const char* error;
    Limits limits = processLimits();
  } cases[] = {
      {"40 levels of a tuple of two references to the level below (2^41 places)", unhex(fromPython[0]),
       "larger than the codec accepts"},
      {"a list that holds itself", unhex(fromPython[1]), "contains itself"},
      {"30 000 nested tuples", bytesOf("\x80\x02)"s) + std::string(30000, '\x85') + "."s, "nested deeper"},
      {"a list nested deeper through a part met before",
       bytesOf("\x80\x02"s) + std::string(600, ']') + repeated("a"s, 599) + "q\x00"s + std::string(500, ']') +
           "h\x00"s + repeated("a"s, 500) + "\x86."s,
       "nested deeper"},
      {"a 64 KiB text encoded to bytes 80 times through the memo",
       bytesOf("\x80\x02X"s) + kib64 + std::string(0x10000, 'a') + "q\x00"s +
           "c_codecs\nencode\nq\x01X\x06\x00\x00\x00latin1q\x02"s + repeated("h\x01h\x00h\x02\x86R0"s, 80) + "N.",
       "byte strings made larger than the pickle"},
      {"a list as a dict key", bytesOf("\x80\x02}]K\x01s."s), "unhashable"},
      {"a 5 MiB text where a value may take 4 MiB",
       bytesOf("\x80\x02X\x00\x00\x50\x00"s) + std::string(0x500000, 'a') + "."s, "larger than the codec accepts",
       Limits{4 << 20}},
      {"a 1 KiB text in 8192 places where a value may take 4 MiB",
       bytesOf("\x80\x02]q\x00(X\x00\x04\x00\x00"s) + std::string(1024, 't') + "q\x01"s + repeated("h\x01"s, 8191) +
           "e."s,
       "larger than the codec accepts", Limits{4 << 20}},
  };
  for (const Case& c : cases) {
    try {
      const Value v = loads(c.pickle.data(), c.pickle.size(), c.limits);
      ADD_FAILURE() << c.name << " was read";
    } catch (const PickleError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // Up to the limits a value is read.
  EXPECT_EQ(loads(bytesOf("\x80\x02)"s) + std::string(kMaxDepth - 1, '\x85') + "."s).as<Tuple>().items.size(), 1u);
}

// Whatever we write we read back: texts and byte strings as large as a value can honestly be
// (the pickle's own length), beyond any fixed bound.
TEST(Pickle, LargeTextsAndByteStringsComeBackAsWritten) {
  for (std::size_t mib : {4, 16, 32}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    std::string text(mib << 20, 'x');
    for (std::size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('a' + i % 26);
    const Bytes bytes(text.begin(), text.end());
    for (const Value& v : {Value(text), Value(bytes), Value(List{Value(text), Value(1)})}) {
      const auto pickle = dumps(v);
      EXPECT_EQ(loads(pickle), v);
    }
  }
}

// A value nested far deeper than any stack is freed, printed, written and compared in loops.
TEST(Pickle, DeepValuesAreHandledWithoutRecursion) {
  constexpr int kLevels = 1000000;
  auto deep = [] {
    Value v = List{};
    for (int i = 0; i < kLevels; ++i) v = i % 2 ? Value(tuple({std::move(v)})) : Value(List{std::move(v)});
    return v;
  };
  const Value a = deep();
  const Value b = deep();
  EXPECT_EQ(a, b);
  const std::string text = repr(a);
  EXPECT_EQ(text.size(), 5u * kLevels / 2 + 2);
  EXPECT_EQ(text.substr(0, 4), "([([");
  const auto pickle = dumps(a);
  EXPECT_THROW(loads(pickle), PickleError);
}

}  // namespace
