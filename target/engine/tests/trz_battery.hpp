// Every question the reader can be asked of an image, as one comparable result: used by
// the reader tests (prefixes and corruption of a valid image) and by the fuzz target.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vtzprtrz.h"

namespace trz_test {

// The constants of zprlib.variablemanager_const (the board test checks that the module
// reads the same).
inline vtzpr_trz_constants constants() {
  // The braces zero the structure first, so a member not assigned below is 0 and not whatever was
  // on the stack.
  vtzpr_trz_constants k{};
  k.elements = 0x1;
  k.groups = 0x2;
  k.flag_mask = 0x1;
  k.node_type_mask = 0xFF;
  k.group_length_mask = 0x7FFFFF;
  k.header_size = 24;
  k.info_size = 20;
  k.magic = 0x315A5254;
  k.version = 0x01010002;
  return k;
}

// The text function is called twice: with no buffer it returns the length, then it fills the
// string. The size given is one larger than the string's to make room for the terminator. Both
// calls must get the same path, or the length would not fit the text.
inline std::string error_text(const vtzpr_trz_error& e, const std::string& path) {
  std::string s(vtzpr_trz_error_text(&e, path.data(), path.size(), nullptr, 0), '\0');
  vtzpr_trz_error_text(&e, path.data(), path.size(), s.data(), s.size() + 1);
  return s;
}

// Where the names of one listing are gathered. The limit bounds how many a damaged image can make
// the caller store.
struct Listed {
  std::vector<std::string> names;
  size_t limit = 1000;
};

// Called once for each name. A result of 1 asks the reader to stop, which happens on the call
// after the limit is reached: with a limit of 64, the 65th name is refused. The name is copied by
// its length, so no terminator is needed.
inline int collect(void* ctx, const char* name, size_t len) {
  auto* l = static_cast<Listed*>(ctx);
  if (l->names.size() >= l->limit) return 1;
  l->names.emplace_back(name, len);
  return 0;
}

// "ok: ..." or "error: <text>".
inline std::string lookup(const vtzpr_trz& t, const std::string& path, unsigned mode = 0) {
  // info and err are not initialised: info is read only after success in mode 0, err only after a
  // failure.
  vtzpr_trz_info info;
  vtzpr_trz_error err;
  Listed listed;
  if (vtzpr_trz_lookup(&t, path.data(), path.size(), mode, &info, mode ? collect : nullptr, &listed, &err) < 0)
    return "error: " + error_text(err, path);
  std::string out = "ok:";
  // A listing returns here without looking at info. The semicolon after each name keeps names with
  // blanks apart.
  if (mode) {
    for (const auto& n : listed.names) out += " " + n + ";";
    return out;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, " type %u address %#x offset %u flags %#x", info.data_type, info.address, info.offset,
                info.flags);
  out += buf;
  // The bounds are printed only when the reader says it has set them.
  if (info.has_bounds) {
    std::snprintf(buf, sizeof buf, " bounds %u %u %u %u", info.bounds[0], info.bounds[1], info.bounds[2],
                  info.bounds[3]);
    out += buf;
  }
  return out;
}

inline int add_period(void* ctx, const char* name, size_t len, int32_t id, double period) {
  char buf[64];
  // 17 significant digits are enough to tell any two doubles apart, so a period that differs in
  // its last bit gives a different answer.
  std::snprintf(buf, sizeof buf, "=%d,%.17g;", id, period);
  *static_cast<std::string*>(ctx) += std::string(name, len) + buf;
  return 0;
}

// On an error the periods already collected are dropped and only the error text is returned.
inline std::string sampling(const vtzpr_trz& t) {
  std::string out;
  vtzpr_trz_error err;
  if (vtzpr_trz_sampling_periods(&t, add_period, &out, &err) < 0) return "error: " + error_text(err, "");
  return "ok: " + out;
}

// The paths the golden image answers, and whatever a walk of the tree finds.
inline const std::vector<std::string>& golden_paths() {
  // A slash within a name is written twice, so "a//b/c" means the name "a/b" followed by "c". The
  // empty path is asked as well.
  static const std::vector<std::string> paths = {"Model Root/Sine/Amplitude",
                                                 "Model Root/a//b/c",
                                                 "Model Root/X/y",
                                                 "Model Root/X",
                                                 "Model Root/m",
                                                 "Model Root/m[2,3]",
                                                 "Model Root/m[4,5]",
                                                 "Model Root/m[5,1]",
                                                 "Model Root/v",
                                                 "Model Root/v[1,6]",
                                                 "Model Root/m3",
                                                 "Model Root/m3[1,1]",
                                                 "Model Root/s",
                                                 "Model Root/s[1,1]",
                                                 "Model Root/p",
                                                 "Model Root/m[2]",
                                                 "Model Root/high",
                                                 "Model Root/Sine",
                                                 "Model Root",
                                                 "Labels/Top",
                                                 "Model Root/G1/b",
                                                 "Model Root/G2/c",
                                                 "Model Root/Empty/x",
                                                 "Model Root/Température",
                                                 "Model Root/X/y/z",
                                                 ""};
  return paths;
}

using Answers = std::vector<std::pair<std::string, std::string>>;  // question, answer

// Walks the tree from the root's members (depth and breadth bounded) and asks every
// question of every path found.
inline Answers battery(const vtzpr_trz& t) {
  // The questions are added in a fixed order, so two runs on the same image can be compared entry
  // by entry.
  Answers out;
  for (const auto& p : golden_paths()) out.emplace_back(p, lookup(t, p));
  // Mode 3 combines the bits of 1 and 2, which are the values of elements and groups in the
  // constants above.
  for (unsigned mode : {1u, 2u, 3u}) out.emplace_back("list " + std::to_string(mode), lookup(t, "Model Root", mode));
  out.emplace_back("sampling", sampling(t));
  std::vector<std::string> frontier = {"Model Root", "Labels"};
  // Depth, names per listing and paths per level are all limited, so the walk ends even if a
  // damaged image has groups that lead back to themselves. A level has at most 256 paths with 64
  // names each, or 16384 children.
  for (int depth = 0; depth < 4 && !frontier.empty(); ++depth) {
    std::vector<std::string> next;
    for (const auto& path : frontier) {
      vtzpr_trz_info info;
      vtzpr_trz_error err;
      Listed listed;
      listed.limit = 64;
      // A path that cannot be listed is skipped, and the failure itself is not recorded as an
      // answer.
      if (vtzpr_trz_lookup(&t, path.data(), path.size(), 3, &info, collect, &listed, &err) < 0) continue;
      for (const auto& n : listed.names) {
        std::string escaped;
        // Names come back unescaped, so their slashes are doubled before they go into a path:
        // "a/b" below "Model Root" becomes "Model Root/a//b".
        for (char c : n) escaped += c == '/' ? std::string("//") : std::string(1, c);
        std::string child = path + "/" + escaped;
        out.emplace_back(child, lookup(t, child));
        // Asked of every child whether or not it can be indexed, since a refusal is an answer to
        // compare too.
        out.emplace_back(child + "[1,2]", lookup(t, child + "[1,2]"));
        // Beyond 256 the children are still questioned but no longer descended into.
        if (next.size() < 256) next.push_back(child);
      }
    }
    frontier = std::move(next);
  }
  return out;
}

}  // namespace trz_test
