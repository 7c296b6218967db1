// queueTunsafe::Queue: an unsynchronised first-in first-out list.
//
// No operation takes a lock: the owner serialises every call (the worker pool
// touches its pending list only under its own lock; the recall daemon keeps
// the reads queued on one file in one).
//
//   queueTunsafe::Queue<Req> q;
//   q.EnqueueTUnsafe(r);
//   for (auto [v, c] = q.NextItem(); !c.AtEnd(); std::tie(v, c) = q.NextItem(c)) Use(*v);
//   while (auto r = q.DequeueTUnsafe()) Serve(*r);
#pragma once

#include <optional>
#include <utility>

namespace queueTunsafe {

template <class T>
class Queue {
  struct elementT {
    T value;
    elementT* next = nullptr;
  };

 public:
  // Position of one element, handed out by NextItem. A default cursor stands
  // both for "no cursor" (start at the head) and for the end of the list.
  class Cursor {
   public:
    Cursor() = default;
    bool AtEnd() const { return e_ == nullptr; }

   private:
    friend class Queue;
    explicit Cursor(elementT* e) : e_(e) {}
    elementT* e_ = nullptr;
  };

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  Queue(Queue&& o) noexcept { Steal(o); }
  Queue& operator=(Queue&& o) noexcept {
    if (this != &o) {
      Init();
      Steal(o);
    }
    return *this;
  }
  ~Queue() { Init(); }

  // Empties the list.
  void Init() {
    while (head_ != nullptr) {
      elementT* e = head_;
      head_ = e->next;
      delete e;
    }
    tail_ = nullptr;
    size_ = 0;
  }

  int Len() const { return size_; }

  // Appends at the tail.
  void EnqueueTUnsafe(T value) {
    auto* e = new elementT{std::move(value), nullptr};
    if (tail_ == nullptr) {
      head_ = e;
    } else {
      tail_->next = e;
    }
    tail_ = e;
    ++size_;
  }

  // Unlinks and returns the head; empty when the list is empty.
  std::optional<T> DequeueTUnsafe() {
    if (head_ == nullptr) return std::nullopt;
    elementT* e = head_;
    head_ = e->next;
    if (head_ == nullptr) tail_ = nullptr;  // the last element left
    --size_;
    std::optional<T> v(std::move(e->value));
    delete e;
    return v;
  }

  // The element after `cursor` (the head for a default cursor) and a cursor to
  // it; past the end no value (nullptr) and the end cursor. Changes nothing.
  std::pair<T*, Cursor> NextItem(Cursor cursor = {}) {
    elementT* e = cursor.e_ == nullptr ? head_ : cursor.e_->next;
    return {e == nullptr ? nullptr : &e->value, Cursor(e)};
  }

 private:
  void Steal(Queue& o) {
    size_ = std::exchange(o.size_, 0);
    head_ = std::exchange(o.head_, nullptr);
    tail_ = std::exchange(o.tail_, nullptr);
  }

  int size_ = 0;              // the number of elements
  elementT* head_ = nullptr;  // head_ and tail_ are both null exactly when size_ is 0
  elementT* tail_ = nullptr;
};

}  // namespace queueTunsafe
