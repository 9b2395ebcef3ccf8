#include "agent/uploader/entry_ledger.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <utility>

namespace kelo::uploader {

void EntryLedger::Add(std::shared_ptr<const EntryRecord> entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

void EntryLedger::CompleteAll(const std::vector<const EntryRecord*>& entries) {
  if (entries.empty()) return;
  std::lock_guard lock(mu_);
  for (const EntryRecord* entry : entries) CompleteLocked(entry);
  if (head_ == entries_.size()) {
    entries_.clear();
    head_ = 0;
  } else if (head_ > entries_.size() / 2) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void EntryLedger::CompleteLocked(const EntryRecord* entry) {
  if (head_ < entries_.size() && entries_[head_].get() == entry) {
    entries_[head_++].reset();
    return;
  }
  auto it = std::find_if(entries_.begin() + static_cast<std::ptrdiff_t>(head_), entries_.end(),
                         [entry](const auto& e) { return e.get() == entry; });
  if (it == entries_.end()) return;
  entries_.erase(it);
}

uint64_t EntryLedger::OldestRealtimeUsec() const {
  std::lock_guard lock(mu_);
  return head_ == entries_.size() ? 0 : entries_[head_]->RealtimeUsec;
}

// A record with room for the control block its shared_ptr needs, so that
// making one takes nothing from the allocator. The record stays built from
// one use to the next (its cursor keeps its buffer).
struct EntryRecordPool::Slot {
  static constexpr size_t kBlockBytes = 64;
  EntryRecord record;
  alignas(std::max_align_t) unsigned char block[kBlockBytes];
  Slot* next = nullptr;
};

// Where released records wait for the pool: a stack that any thread pushes
// onto and the pool takes whole (so no node is ever popped alone, and a
// node seen at the top cannot have left and come back meanwhile). Counted:
// the pool holds one reference and every record out one; the last to let
// go frees what is left.
struct EntryRecordPool::Returns {
  std::atomic<Slot*> top{nullptr};
  std::atomic<size_t> refs{1};

  void Push(Slot* s) {
    Slot* old = top.load(std::memory_order_relaxed);
    do {
      s->next = old;
    } while (!top.compare_exchange_weak(old, s, std::memory_order_release, std::memory_order_relaxed));
  }
  Slot* TakeAll() { return top.exchange(nullptr, std::memory_order_acquire); }
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    FreeList(TakeAll());
    delete this;
  }
  static void FreeList(Slot* s) {
    while (s != nullptr) delete std::exchange(s, s->next);
  }
};

namespace {

// A record's shared_ptr leaves the record built: it goes back whole.
struct KeepRecord {
  void operator()(const EntryRecord*) const {}
};

// Hands the shared_ptr its slot's block for the control block, and once
// the control block is gone (after the last holder let go) gives the slot
// back to the pool.
template <class T>
struct SlotAllocator {
  using value_type = T;
  EntryRecordPool::Slot* slot;
  EntryRecordPool::Returns* returns;

  SlotAllocator(EntryRecordPool::Slot* s, EntryRecordPool::Returns* r) : slot(s), returns(r) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& o) : slot(o.slot), returns(o.returns) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= EntryRecordPool::Slot::kBlockBytes && alignof(T) <= alignof(std::max_align_t),
                  "a record's control block must fit its slot");
    if (n != 1) std::abort();  // a shared_ptr asks for its one control block
    return reinterpret_cast<T*>(slot->block);
  }
  void deallocate(T*, size_t) {
    returns->Push(slot);
    returns->Unref();
  }
  template <class U>
  bool operator==(const SlotAllocator<U>& o) const {
    return slot == o.slot;
  }
};

}  // namespace

EntryRecordPool::EntryRecordPool() : returns_(new Returns) {}

EntryRecordPool::~EntryRecordPool() {
  Returns::FreeList(spare_);
  Returns::FreeList(returns_->TakeAll());
  returns_->Unref();
}

std::shared_ptr<const EntryRecord> EntryRecordPool::Make(std::string_view cursor, uint64_t realtime_usec) {
  if (spare_ == nullptr) {
    // Every record released so far, kept up to the bound.
    for (Slot* s = returns_->TakeAll(); s != nullptr;) {
      Slot* next = s->next;
      if (spare_count_ < kKeptRecords) {
        s->next = spare_;
        spare_ = s;
        ++spare_count_;
      } else {
        delete s;
      }
      s = next;
    }
  }
  Slot* slot = spare_;
  if (slot != nullptr) {
    spare_ = slot->next;
    --spare_count_;
  } else {
    slot = new Slot;
  }
  slot->record.Cursor.assign(cursor);
  slot->record.RealtimeUsec = realtime_usec;
  returns_->refs.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const EntryRecord>(&slot->record, KeepRecord{},
                                            SlotAllocator<EntryRecord>(slot, returns_));
}

}  // namespace kelo::uploader
