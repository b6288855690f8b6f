// Lists and queues over the background heap: random operations against std::list with the
// consistency check after every step, corrupted links and their check codes, queues of 1
// and 3 items with and without overwriting against a model, and item copies of 0 to 9
// bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <random>
#include <vector>

#include "dlmalloc.h"
#include "ktest_boot.h"
#include "vtlist.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Lists : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so all tests of the fixture share
  // one booted kernel and one background heap; a block leaked by one test stays in use for the
  // next.
  static void SetUpTestSuite() { ktest_boot(); }
};

// Items compare by their first byte (items of 0 bytes compare as 0).
int first_byte_cmp(const void* key, const void* item) {
  uint8_t k = *static_cast<const uint8_t*>(key), i = item ? *static_cast<const uint8_t*>(item) : 0;
  return k == i ? 0 : 1;
}
// Sorted insertion walks while the compare says "not yet": stop at the first item >= key.
int below_cmp(const void* key, const void* item) {
  uint8_t k = *static_cast<const uint8_t*>(key), i = item ? *static_cast<const uint8_t*>(item) : 0;
  // With key 5 and items starting 2, 4, 7 the results are 1, 1, 0, so the new item goes before the
  // 7. An equal item also stops the walk, which puts a new item in front of its equals.
  return i < k ? 1 : 0;
}

Bytes item_of(const vtlist_node_struct* n) {
  const uint8_t* p = static_cast<const uint8_t*>(n->item_data);
  // An item of 0 bytes gives an empty vector whatever p is, since p is then not read.
  return Bytes(p, p + n->item_size);
}

// The list's items from the head end, and the cursor's index (size for the tail end node).
std::vector<Bytes> contents(const vtlist_struct* l, size_t* cursor_index) {
  std::vector<Bytes> out;
  *cursor_index = static_cast<size_t>(-1);
  // The end nodes first and last carry no items, so the walk begins after one and stops at the
  // other. It follows only the next links; the prev links are left to vtlist_check.
  for (const vtlist_node_struct* n = l->first->next; n != l->last; n = n->next) {
    // The index starts at -1, so a cursor on a node the walk does not reach gives a value that
    // cannot match the model.
    if (n == l->cursor) *cursor_index = out.size();
    out.push_back(item_of(n));
  }
  // In an empty list the cursor rests on the tail end node and the index is 0, the same as the
  // distance from begin() to end() in the model.
  if (l->cursor == l->last) *cursor_index = out.size();
  return out;
}

// Each step draws one of 15 operations, applies it to the list and to a std::list with an iterator
// as cursor, and then compares links, contents, cursor place and count. An operation that changes
// one side must therefore change the other within the same case, before the compare after the
// switch.
TEST_F(Lists, RandomOperationsAgreeWithStdListAndKeepTheListConsistent) {
  // A fixed seed gives the same sequence of operations on every run, so the step number in a
  // failure message is enough to reproduce it.
  std::mt19937 rng(20261219);
  vtlist_struct* l = vtlist_init(0x85);  // mode bit 7 is masked off for lists
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->list_kind, 5u);
  // The init above left kind 5 from the mode bits. The kind is set by hand because vtlist_check
  // reports kinds it does not know, as the kind 2 case of the corruption test shows.
  l->list_kind = VTLIST_KIND_LIST;
  EXPECT_EQ(l->no_overwrite, 1u);
  std::list<Bytes> model;
  // The model cursor is end() exactly while the model is empty, which stands for the list cursor
  // on the tail end node. std::list iterators survive insertions and the erasing of other items,
  // so this one can be kept from step to step.
  auto cursor = model.end();
  std::vector<vtlist_node_struct*> loose;  // nodes taken off the list, relinked later

  auto random_item = [&] {
    Bytes b(rng() % 10);
    // Values stay within 0 to 7, the same range as the search keys, so that searches both hit and
    // miss and equal first bytes turn up often.
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 8);
    return b;
  };
  auto first_of = [](const Bytes& b) -> uint8_t { return b.empty() ? 0 : b[0]; };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    int op = static_cast<int>(rng() % 15);
    Bytes item = random_item();
    bool was_empty = model.empty();
    switch (op) {
      case 0:
        ASSERT_EQ(vtlist_item_append_from(l, item.data(), item.size()), 0);
        model.push_back(item);
        // Appending leaves the cursor alone unless the list was empty; then the new item becomes
        // the current one. end() stays end() after push_back, so the second test also holds in
        // that case.
        if (was_empty || cursor == model.end()) cursor = std::prev(model.end());
        break;
      case 1:
        ASSERT_EQ(vtlist_item_prepend_from(l, item.data(), item.size()), 0);
        model.push_front(item);
        if (cursor == model.end()) cursor = model.begin();
        break;
      case 2:
        ASSERT_EQ(vtlist_item_insert_from(l, item.data(), item.size()), 0);
        // Insertion puts the item before the cursor and moves the cursor onto it. On an empty
        // model the cursor is end(), so the item becomes the only one.
        cursor = model.insert(cursor, item);
        break;
      case 3: {
        uint8_t key = static_cast<uint8_t>(rng() % 8);
        // below_cmp reads the first byte of the key, so an empty item is replaced by a single
        // random byte.
        Bytes k = item.empty() ? Bytes{key} : item;
        ASSERT_EQ(vtlist_item_insert_from_sorted(l, k.data(), k.size(), below_cmp), 0);
        // The list is not kept sorted by the other operations, so the place is simply before the
        // first item that is not below the key: first bytes 3, 1, 6 with key 5 pass 3 and 1 and
        // stop at 6.
        auto at = model.begin();
        while (at != model.end() && first_of(*at) < k[0]) ++at;
        if (at != model.end()) {
          // An insertion in the middle moves the cursor to the new item, while one that runs off
          // the end behaves like an append and leaves the cursor where it was.
          cursor = model.insert(at, k);
        } else {
          model.push_back(k);
          if (was_empty || cursor == model.end()) cursor = std::prev(model.end());
        }
        break;
      }
      case 4:
      case 5: {
        uint8_t key = static_cast<uint8_t>(rng() % 8);
        // The plain search starts at the head; find_next starts at the cursor's own item, so a
        // match already under the cursor is found again instead of skipped.
        int r = op == 4 ? vtlist_item_find(l, &key, first_byte_cmp) : vtlist_item_find_next(l, &key, first_byte_cmp);
        if (model.empty()) {
          EXPECT_EQ(r, 1);
          break;
        }
        auto at = op == 4 ? model.begin() : cursor;
        while (std::next(at) != model.end() && first_of(*at) != key) ++at;
        // The walk stops at the last item even without a match, so a failed search still moves the
        // cursor. With first bytes 2, 5, 7 and the cursor on 5, find_next for 2 returns 1 and
        // leaves the cursor on 7.
        cursor = at;
        EXPECT_EQ(r, first_of(*at) == key ? 0 : 1);
        break;
      }
      case 6:
        EXPECT_EQ(vtlist_item_delete(l), model.empty() ? 1 : 0);
        if (!model.empty()) {
          auto next = model.erase(cursor);
          // After a deletion the cursor goes to the following item, or to the one before when the
          // last item went, or to end() when nothing is left. erase returned end() in the last two
          // cases, and comparing it with begin() tells them apart.
          cursor = next != model.end() ? next : next == model.begin() ? model.end() : std::prev(next);
        }
        break;
      case 7: {
        vtlist_node_struct* n = vtlist_node_take(l);
        ASSERT_EQ(n == nullptr, model.empty());
        if (!n) break;
        EXPECT_EQ(item_of(n), *cursor);
        EXPECT_EQ(n->next, nullptr);
        EXPECT_EQ(n->prev, nullptr);
        // A taken node belongs to the test until it is linked again; its links are cleared, while
        // its item stays readable for case 8.
        loose.push_back(n);
        auto next = model.erase(cursor);
        cursor = next != model.end() ? next : next == model.begin() ? model.end() : std::prev(next);
        break;
      }
      case 8: {  // relink a loose node by one of the three ways
        if (loose.empty()) break;
        vtlist_node_struct* n = loose.back();
        // Once linked, the node belongs to the list again. It has to leave the loose vector here,
        // or the loop at the end would free it a second time.
        loose.pop_back();
        Bytes b = item_of(n);
        switch (rng() % 3) {
          case 0:
            ASSERT_EQ(vtlist_node_append_from(l, n), 0);
            model.push_back(b);
            if (was_empty || cursor == model.end()) cursor = std::prev(model.end());
            break;
          case 1:
            ASSERT_EQ(vtlist_node_prepend_from(l, n), 0);
            model.push_front(b);
            if (cursor == model.end()) cursor = model.begin();
            break;
          default:
            ASSERT_EQ(vtlist_node_insert_from(l, n), 0);
            cursor = model.insert(cursor, b);
            break;
        }
        // A linked node is refused by all three.
        EXPECT_EQ(vtlist_node_append_from(l, n), 1);
        // The refusals must also leave the list unchanged; a node linked twice would show in the
        // compare after the switch.
        EXPECT_EQ(vtlist_node_prepend_from(l, n), 1);
        EXPECT_EQ(vtlist_node_insert_from(l, n), 1);
        break;
      }
      case 9: {  // remove a node that is not under the cursor, when there is one
        // In a list of one item that item is under the cursor, so there is nothing this case could
        // remove.
        if (model.size() < 2) break;
        size_t at = rng() % model.size();
        vtlist_node_struct* n = l->first->next;
        for (size_t i = 0; i < at; ++i) n = n->next;
        auto it = std::next(model.begin(), static_cast<long>(at));
        // Erasing the cursor's item would leave the model with an invalid iterator; cases 6 and 7
        // cover removal under the cursor.
        if (it == cursor) break;
        ASSERT_EQ(vtlist_node_remove(l, n), 0);
        model.erase(it);
        // Removing only unlinks the node, so the test has to free it.
        vtlist_node_free(n);
        break;
      }
      case 10:
        EXPECT_EQ(vtlist_first(l), model.empty() ? 1 : 0);
        if (!model.empty()) cursor = model.begin();
        break;
      case 11:
        EXPECT_EQ(vtlist_last(l), model.empty() ? 1 : 0);
        if (!model.empty()) cursor = std::prev(model.end());
        break;
      case 12: {
        bool end = model.empty() || std::next(cursor) == model.end();
        // On the last item the step is refused with 1 and the cursor stays there; it does not go
        // on to the tail end node. vtlist_prev does the same at the first item.
        EXPECT_EQ(vtlist_next(l), end ? 1 : 0);
        if (!end) ++cursor;
        break;
      }
      case 13: {
        bool end = model.empty() || cursor == model.begin();
        EXPECT_EQ(vtlist_prev(l), end ? 1 : 0);
        if (!end) --cursor;
        break;
      }
      default: {  // read and write the cursor's item
        uint8_t buf[16];
        std::memset(buf, 0xEE, sizeof buf);
        uint32_t n = vtlist_read(l, buf);
        if (model.empty()) {
          EXPECT_EQ(n, 0u);
          EXPECT_EQ(vtlist_current_get(l), nullptr);
          break;
        }
        ASSERT_EQ(n, cursor->size());
        EXPECT_EQ(Bytes(buf, buf + n), *cursor);
        EXPECT_EQ(vtlist_item_size(l), n);
        // Writing replaces the item's bytes without changing its size, so the new data must hold
        // exactly n bytes.
        Bytes fresh(n);
        for (auto& x : fresh) x = static_cast<uint8_t>(rng() % 8);
        EXPECT_EQ(vtlist_write(l, fresh.data()), n);
        *cursor = fresh;
        EXPECT_EQ(vtlist_current_get(l), l->cursor);
        // For an item of 0 bytes vtlist_read_ptr gives null, so there is nothing to compare.
        if (n) { EXPECT_EQ(std::memcmp(vtlist_read_ptr(l), fresh.data(), n), 0); }
        break;
      }
    }
    // This check has to come before contents(), whose walk has no bound: with a loop in the next
    // links it would not end. ASSERT leaves the test before that can happen.
    ASSERT_EQ(vtlist_check(l), 0) << "operation " << op;
    size_t at;
    std::vector<Bytes> have = contents(l, &at);
    ASSERT_EQ(have, std::vector<Bytes>(model.begin(), model.end())) << "operation " << op;
    ASSERT_EQ(at, static_cast<size_t>(std::distance(model.begin(), cursor))) << "operation " << op;
    ASSERT_EQ(vtlist_size(l), model.size());
    ASSERT_EQ(l->item_count, model.size());
  }
  // Nodes still loose are not reachable from the handle, so freeing the list would not free them.
  for (vtlist_node_struct* n : loose) vtlist_node_free(n);
  // Clearing the data zeroes the item bytes and the count but leaves the nodes linked, which is
  // why the loop below can still walk them while item_count is 0.
  vtlist_clear_data(l);
  EXPECT_EQ(l->item_count, 0u);
  for (const vtlist_node_struct* n = l->first->next; n != l->last; n = n->next)
    for (uint32_t i = 0; i < n->item_size; ++i) ASSERT_EQ(static_cast<const uint8_t*>(n->item_data)[i], 0);
  vtlist_free(l);
}

TEST_F(Lists, ClearFreesItemsEndNodesAndHandle) {
  // The allocator's count of bytes in use must return to this value. Equality shows that items,
  // end nodes and handle are all gone, so l must not be used after vtlist_clear until it is
  // assigned again.
  size_t before = dlmallinfo().uordblks;
  vtlist_struct* l = vtlist_init(0);
  for (uint8_t i = 0; i < 5; ++i) vtlist_item_append_from(l, &i, 1);
  vtlist_clear(l);
  EXPECT_EQ(dlmallinfo().uordblks, before);
  l = vtlist_queue_init(VTLIST_MODE_OVERWRITE, 3, 8);
  vtlist_clear(l);
  EXPECT_EQ(dlmallinfo().uordblks, before);
}

// Every node reachable from the handle, to put its links back after a case.
struct Snapshot {
  vtlist_struct handle;
  std::vector<std::pair<vtlist_node_struct*, vtlist_node_struct>> nodes;
  explicit Snapshot(vtlist_struct* l) : handle(*l) {
    vtlist_node_struct* n = l->first;
    // A list ends at the null after its tail, but a queue is a ring, where only the count ends the
    // walk. A node may then be saved twice, with the same contents both times, so restoring it
    // twice does no harm.
    for (size_t i = 0; n && i < l->capacity + 2; ++i, n = n->next) nodes.emplace_back(n, *n);
  }
  // Both handle and nodes are put back as shallow copies. That works only because the cases change
  // links, counts and kinds and do not free or allocate nodes.
  void restore(vtlist_struct* l) const {
    *l = handle;
    for (auto& [p, v] : nodes) *p = v;
  }
};

TEST_F(Lists, CorruptedLinksGiveTheirCheckCodes) {
  vtlist_struct* list = vtlist_init(0);
  for (uint8_t i = 1; i <= 3; ++i) vtlist_item_append_from(list, &i, 1);
  // The cursor was on item 1, set by the first append. On item 2 it has an item on either side, so
  // links can be broken before it (code 15) and after it (code 13) in separate cases.
  vtlist_next(list);  // cursor on item 2
  vtlist_struct* empty = vtlist_init(0);
  vtlist_struct* queue = vtlist_queue_init(0, 3, 4);
  ASSERT_EQ(vtlist_check(list), 0);
  ASSERT_EQ(vtlist_check(empty), 0);
  ASSERT_EQ(vtlist_check(queue), 0);
  // The cases capture these pointers by value. They stay valid through the whole table because no
  // case frees a node.
  vtlist_node_struct *item1 = list->first->next, *item2 = item1->next, *item3 = item2->next;

  struct Case {
    const char* what;
    vtlist_struct* target;
    std::function<void(vtlist_struct*)> corrupt;
    int code;
  };
  // Different damage may share a code, as a code stands for a failed group of checks: a wrong back
  // link, a cut chain and a loop after the cursor all give 13. Each change must trip its own check
  // before the others do.
  const Case cases[] = {
      {"item count above the items", list, [](vtlist_struct* l) { l->item_count = 4; }, 22},
      {"no cursor", list, [](vtlist_struct* l) { l->cursor = nullptr; }, 21},
      {"kind 2", list, [](vtlist_struct* l) { l->list_kind = 2; }, 20},
      {"queue without write position", queue, [](vtlist_struct* q) { q->first = nullptr; }, 19},
      {"queue without read position", queue, [](vtlist_struct* q) { q->last = nullptr; }, 19},
      {"queue back link", queue, [](vtlist_struct* q) { q->first->next->prev = q->first->next; }, 18},
      {"queue cursor off the ring", queue, [item1](vtlist_struct* q) { q->cursor = item1; }, 18},
      {"head with predecessor", list, [item3](vtlist_struct* l) { l->first->prev = item3; }, 17},
      {"no head", list, [](vtlist_struct* l) { l->first = nullptr; }, 17},
      {"head without successor", list, [](vtlist_struct* l) { l->first->next = nullptr; }, 17},
      {"cursor on the tail of a list with items", list, [](vtlist_struct* l) { l->cursor = l->last; }, 16},
      {"broken back link before the cursor", list, [item1](vtlist_struct*) { item1->prev = nullptr; }, 15},
      {"cursor not after the head", list, [](vtlist_struct* l) { l->cursor = l->first; }, 15},
      {"no tail", list, [](vtlist_struct* l) { l->last = nullptr; }, 14},
      {"broken back link after the cursor", list, [item1](vtlist_struct* l) { l->last->prev = item1; }, 13},
      {"chain cut after the cursor", list, [item3](vtlist_struct*) { item3->next = nullptr; }, 13},
      {"loop after the cursor", list, [item3](vtlist_struct*) { item3->next = item3; }, 13},
      {"tail with successor", list, [item1](vtlist_struct* l) { l->last->next = item1; }, 12},
      {"empty, cursor on the head", empty, [](vtlist_struct* l) { l->cursor = l->first; }, 11},
      {"empty, tail points elsewhere", empty, [item2](vtlist_struct* l) { l->last->prev = item2; }, 10},
      {"empty, head passes the tail", empty, [item2](vtlist_struct* l) { l->first->next = item2; }, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot before(c.target);
    c.corrupt(c.target);
    EXPECT_EQ(vtlist_check(c.target), c.code);
    before.restore(c.target);
    // The next case needs an undamaged structure, so a failed restore ends the test here instead
    // of giving misleading codes in later cases.
    ASSERT_EQ(vtlist_check(c.target), 0);
  }
  EXPECT_EQ(vtlist_check(nullptr), 23);
  vtlist_free(list);
  vtlist_free(empty);
  vtlist_queue_free(queue);
}

// A deque holds what the queue should contain, oldest item at the front. With one item each
// successful write fills the queue and each read empties it; three items also let the positions
// wrap round partly filled.
TEST_F(Lists, QueuesAgreeWithABoundedModel) {
  std::mt19937 rng(7);
  for (uint32_t n : {1u, 3u}) {
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << (overwrite ? " overwriting" : " refusing"));
      vtlist_struct* q = vtlist_queue_init(overwrite ? VTLIST_MODE_OVERWRITE : 0, n, sizeof(uint32_t));
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(q->no_overwrite, overwrite ? 0u : 1u);
      EXPECT_EQ(vtlist_queue_level(q), 0u);
      std::deque<uint32_t> model;
      uint32_t next_value = 1;

      // The scripted start: n + 1 writes, then reads until empty.
      for (uint32_t i = 0; i <= n; ++i) {
        uint32_t v = next_value++;
        // A write to a full queue returns 1 in both modes. When overwriting, that 1 means the item
        // was stored at the cost of the oldest one, not that it was refused.
        int expected = model.size() < n ? 0 : 1;
        if (model.size() < n) model.push_back(v);
        else if (overwrite) model.pop_front(), model.push_back(v);
        EXPECT_EQ(vtlist_queue_write(q, &v), expected);
        EXPECT_EQ(vtlist_queue_level(q), model.size());
      }
      // For n = 3 the values 1 to 4 were written: the refusing queue keeps 1, 2, 3 and the
      // overwriting one 2, 3, 4. For n = 1 the value kept is 1 or 2.
      EXPECT_EQ(model.front(), overwrite ? 2u : 1u);  // the oldest item went, or the last write
      for (int step = 0; step < 400; ++step) {
        ASSERT_EQ(vtlist_check(q), 0);
        if (rng() % 2) {
          uint32_t v = next_value++;
          int expected = model.size() < n ? 0 : 1;
          if (model.size() < n) model.push_back(v);
          else if (overwrite) model.pop_front(), model.push_back(v);
          ASSERT_EQ(vtlist_queue_write(q, &v), expected);
        } else {
          // The written values count up from 1 and stay far below this pattern, so any store by a
          // failed read would be seen.
          uint32_t target = 0xDEADBEEFu;
          if (model.empty()) {
            ASSERT_EQ(vtlist_queue_read(q, &target), 1);
            ASSERT_EQ(target, 0xDEADBEEFu);  // untouched
            ASSERT_EQ(vtlist_queue_read_ptr(q), nullptr);
          } else if (rng() % 2) {
            ASSERT_EQ(vtlist_queue_read(q, &target), 0);
            ASSERT_EQ(target, model.front());
            model.pop_front();
          } else {
            // This read also takes the item off the queue, so the value is compared before any
            // further queue call and the model drops its front just as for a copying read.
            const void* p = vtlist_queue_read_ptr(q);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(*static_cast<const uint32_t*>(p), model.front());
            model.pop_front();
          }
        }
        ASSERT_EQ(vtlist_queue_level(q), model.size());
      }
      // Clearing a queue, unlike draining it, must work from whatever positions the random steps
      // left, and the links must still pass the check.
      vtlist_clear_data(q);
      EXPECT_EQ(vtlist_queue_level(q), 0u);
      EXPECT_EQ(vtlist_check(q), 0);
      vtlist_queue_free(q);
    }
  }
  uint32_t v = 1;
  // Without a queue a write returns 0, the same value as a successful write, while a read returns
  // 1 as for an empty queue.
  EXPECT_EQ(vtlist_queue_write(nullptr, &v), 0);
  EXPECT_EQ(vtlist_queue_read(nullptr, &v), 1);
  EXPECT_EQ(vtlist_queue_level(nullptr), 0u);
  EXPECT_EQ(vtlist_queue_init(0, 0, 4), nullptr);
}

TEST_F(Lists, ItemCopiesOfZeroToNineBytesTouchOnlyTheirBytes) {
  const uint8_t source[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  // The largest copy starts at offset 2 and takes 9 bytes, ending at byte 11, within the 12 source
  // bytes and the 16 target bytes.
  for (uint32_t size = 0; size <= 9; ++size) {
    SCOPED_TRACE(size);
    for (size_t offset = 0; offset < 3; ++offset) {  // unaligned targets and sources too
      uint8_t target[16];
      std::memset(target, 0xEE, sizeof target);
      vtlist_item_copy(target + offset, source + offset, size);
      for (size_t i = 0; i < sizeof target; ++i) {
        bool inside = i >= offset && i < offset + size;
        // Target and source are shifted by the same offset, so a copied byte keeps its index:
        // offset 2 with size 3 changes bytes 2 to 4 and leaves 0xEE everywhere else.
        ASSERT_EQ(target[i], inside ? source[i] : 0xEE) << "byte " << i;
      }
    }
    // The same sizes go through a whole list as well: append copies the bytes in, and read copies
    // them out of the only item, on which the cursor rests.
    vtlist_struct* l = vtlist_init(0);
    ASSERT_EQ(vtlist_item_append_from(l, source, size), 0);
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(vtlist_read(l, out), size);
    for (size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(out[i], i < size ? source[i] : 0xEE);
    EXPECT_EQ(size == 0, vtlist_read_ptr(l) == nullptr);
    vtlist_free(l);
  }
}

}  // namespace
