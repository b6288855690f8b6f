/*
 * Gives the size of a type code and holds the memory side of the parse tree. The header and root
 * records are built inside a monotonic pool, whose chunks come from a heap resource that counts
 * them against one limit. Charge and Release book other memory against the same count. The pool
 * draws on the budget, so the budget is made first and must outlive it.
 */
#include "zpr/trc/trc_tree.h"

#include <new>

namespace zpr::trc {

// Pointer codes such as 7 for INT* give the size of the value pointed at, here 4, not of the
// pointer; an unknown code gives 0.
int TrcTypeSize(int type_code) {
  switch (type_code) {
    case 4:
    case 5:
    case 12:
    case 13:
    case 20:
    case 21: return 8;
    case 8:
    case 9:
    case 14:
    case 15: return 1;
    case 10:
    case 11:
    case 16:
    case 17: return 2;
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 18:
    case 19: return 4;
    default: return 0;
  }
}

// Takes the pool's chunks from the heap up to a limit, so that a hostile file ends its parse
// as out of memory instead of exhausting the process.
class TrcTree::BudgetResource : public std::pmr::memory_resource {
 public:
  explicit BudgetResource(std::size_t limit) : limit_(limit) {}

  void Charge(std::size_t bytes) {
    // Written as a subtraction because used_ + bytes could wrap around: with limit 100 and 90
    // used, 10 passes and 11 throws.
    if (bytes > limit_ - used_) throw std::bad_alloc();
    used_ += bytes;
  }
  void Release(std::size_t bytes) noexcept { used_ -= bytes; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    Charge(bytes);
    try {
      return ::operator new (bytes, std::align_val_t{alignment});
    } catch (...) {
      Release(bytes);
      throw;
    }
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    ::operator delete (p, std::align_val_t{alignment});
    Release(bytes);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::size_t limit_;
  std::size_t used_ = 0;
};

TrcTree::TrcTree(std::size_t memory_limit)
    : budget_(std::make_unique<BudgetResource>(memory_limit)),
      pool_(std::make_unique<std::pmr::monotonic_buffer_resource>(budget_.get())) {
  header_ = new (pool_->allocate(sizeof(TrcHeaderRecord), alignof(TrcHeaderRecord))) TrcHeaderRecord(pool_.get());
  root_ = new (pool_->allocate(sizeof(TrcGroupRecord), alignof(TrcGroupRecord))) TrcGroupRecord(pool_.get());
}

TrcTree::~TrcTree() = default;

void TrcTree::Charge(std::size_t bytes) { budget_->Charge(bytes); }

void TrcTree::Release(std::size_t bytes) noexcept { budget_->Release(bytes); }

}  // namespace zpr::trc
